// Sample arithmetic of the output path: 16.16 gains with saturation,
// crossfade mixing and packing of frames into the wire formats.
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "core/bytes.h"
#include "output/output_api.h"
#include "output/pack_kernels.h"

// Turns interleaved stereo frames of 32-bit samples into output bytes, scaling them by fixed-point
// gains on the way. Crossfading comes first and works in place: it mixes a second stretch of the
// ring buffer into the frames at the read position. Packing then picks a loop by format and by
// whether both gains are unity, so full-volume audio skips the multiplication. The byte order of
// words stored whole relies on the host being little-endian.
static_assert(std::endian::native == std::endian::little, "packing assumes a little-endian host");

// The product is clamped before the shift, so the result saturates at the 32-bit limits instead of
// wrapping: gain 0x20000 on sample 0x60000000 gives 0x7FFFFFFF. The shift rounds down, so gain
// 0x8000 on sample -1 stays -1.
int32_t gain_mul(int32_t gain, int32_t sample) {
    constexpr int64_t LIMIT = 0x7FFFFFFFFFFFLL;
    int64_t p = static_cast<int64_t>(gain) * sample;
    if (p > LIMIT) p = LIMIT;
    if (p < -LIMIT) p = -LIMIT;
    return static_cast<int32_t>(p >> 16);
}

// 1.0 becomes 0x10000, exactly the value pack_frames treats as unity; the cast drops any remainder
// toward zero.
int32_t gain_from_fraction(float f) { return static_cast<int32_t>(f * 65536.0); }

// Only the incoming side wraps; the caller must pass no more frames than lie contiguously after
// read_pos, which is not advanced here.
void mix_crossfade(uint32_t frames, int32_t cross_gain_in, int32_t cross_gain_out, uint8_t **cross_pos) {
    uint8_t *out = outputbuf.read_pos;
    uint8_t *in = *cross_pos;
    for (uint32_t i = 0; i < frames * 2; i++, out += 4, in += 4) {
        // Tested before each read, so a position left exactly at wrap by one call is folded back
        // by the next.
        if (in >= outputbuf.wrap) in -= outputbuf.size;
        // Stored unclipped; added as unsigned so an overshoot wraps instead of being undefined.
        uint32_t sum = static_cast<uint32_t>(gain_mul(cross_gain_out, load_s32(out))) +
                       static_cast<uint32_t>(gain_mul(cross_gain_in, load_s32(in)));
        store_s32(out, static_cast<int32_t>(sum));
    }
    *cross_pos = in;
}

// Keeps the top three bytes, lowest first, without rounding: 0x12345678 is stored as 56 34 12.
static inline void put24(uint8_t *d, int32_t s) {
    uint32_t u = static_cast<uint32_t>(s);
    d[0] = static_cast<uint8_t>(u >> 8);
    d[1] = static_cast<uint8_t>(u >> 16);
    d[2] = static_cast<uint8_t>(u >> 24);
}

static inline void put16(uint8_t *d, int32_t s) {
    uint32_t u = static_cast<uint32_t>(s);
    d[0] = static_cast<uint8_t>(u >> 16);
    d[1] = static_cast<uint8_t>(u >> 24);
}

// The top half of each sample. The common case of a 16-bit reader at full
// volume, so eight samples a step where the processor has the instructions;
// the portable loop does the rest and is the whole of it elsewhere.
static inline void pack_s16_unity_portable(uint8_t *dst, const uint8_t *src, uint32_t from, uint32_t samples) {
    for (uint32_t i = from; i < samples; i++)
        put16(dst + 2 * static_cast<size_t>(i), load_s32(src + 4 * static_cast<size_t>(i)));
}

// Samples packed by the vector instructions; 0 where there are none.
static inline uint32_t pack_s16_unity_vector(uint8_t *dst, const uint8_t *src, uint32_t samples) {
    // Counts samples, not frames, and stops short of a partial group: 10 frames are 20 samples, of
    // which 16 are packed here.
    uint32_t i = 0;
#ifdef __SSE2__
    for (; i + 8 <= samples; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * static_cast<size_t>(i)));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * static_cast<size_t>(i) + 16));
        // Shifted arithmetically, each fits 16 bits: the saturating pack is exact.
        __m128i packed = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * static_cast<size_t>(i)), packed);
    }
#elif defined(__ARM_NEON)
    for (; i + 8 <= samples; i += 8) {
        int32x4_t a = vld1q_s32(reinterpret_cast<const int32_t *>(src + 4 * static_cast<size_t>(i)));
        int32x4_t b = vld1q_s32(reinterpret_cast<const int32_t *>(src + 4 * static_cast<size_t>(i) + 16));
        // The narrowing shift keeps the top half of each sample as it is.
        int16x8_t packed = vcombine_s16(vshrn_n_s32(a, 16), vshrn_n_s32(b, 16));
        vst1q_s16(reinterpret_cast<int16_t *>(dst + 2 * static_cast<size_t>(i)), packed);
    }
#else
    (void)dst;
    (void)src;
    (void)samples;
#endif
    return i;
}

static void pack_s16_unity(uint8_t *dst, const uint8_t *src, uint32_t frames) {
    uint32_t samples = frames * 2;
    // The vector call is an argument, so it finishes first and its count is where the portable
    // loop takes over.
    pack_s16_unity_portable(dst, src, pack_s16_unity_vector(dst, src, samples), samples);
}

uint32_t pack_s16_unity_kernel(PackKernel kernel, uint8_t *dst, const uint8_t *src, uint32_t frames) {
    uint32_t samples = frames * 2, done = kernel == PackKernel::VECTOR ? pack_s16_unity_vector(dst, src, samples) : 0;
    pack_s16_unity_portable(dst, src, done, samples);
    return done;
}

template <bool gained>
static void pack_s24(uint8_t *dst, const uint8_t *src, uint32_t frames, int32_t gl, int32_t gr) {
    auto sample = [&](const uint8_t *p, int32_t g) { return gained ? gain_mul(g, load_s32(p)) : load_s32(p); };
    while (frames > 0) {
        // A frame is 6 bytes, so a destination 2 past a word boundary is aligned after one single
        // frame. An odd address never becomes aligned and goes frame by frame throughout, as does
        // a last odd frame.
        if (frames >= 2 && (reinterpret_cast<uintptr_t>(dst) & 3) == 0) {
            // Two frames make exactly three aligned words.
            uint32_t l0 = static_cast<uint32_t>(sample(src, gl));
            uint32_t r0 = static_cast<uint32_t>(sample(src + 4, gr));
            uint32_t l1 = static_cast<uint32_t>(sample(src + 8, gl));
            uint32_t r1 = static_cast<uint32_t>(sample(src + 12, gr));
            // The fourth byte is the lowest kept byte of the right sample: l0 0x11223344 and r0
            // 0x55667788 give 0x77112233, stored as 33 22 11 77, the same bytes put24 writes.
            uint32_t w0 = (l0 >> 8) | ((r0 >> 8) << 24);
            uint32_t w1 = (r0 >> 16) | ((l1 >> 8) << 16);
            uint32_t w2 = (l1 >> 24) | (r1 & 0xFFFFFF00u);
            std::memcpy(dst, &w0, 4);
            std::memcpy(dst + 4, &w1, 4);
            std::memcpy(dst + 8, &w2, 4);
            dst += 12;
            src += 16;
            frames -= 2;
        } else {
            put24(dst, sample(src, gl));
            put24(dst + 3, sample(src + 4, gr));
            dst += 6;
            src += 8;
            frames -= 1;
        }
    }
}

// Source frames are 8 bytes; the destination needs 6, 4 or 8 bytes a frame by format.
void pack_frames(uint8_t *dst, const uint8_t *src, uint32_t frames, int32_t gain_left, int32_t gain_right,
                 SampleFormat format) {
    if (frames == 0) return;
    // Both channels must be at unity; otherwise both are multiplied.
    bool unity = gain_left == 0x10000 && gain_right == 0x10000;
    switch (format) {
    case S24_3LE:
        if (unity)
            pack_s24<false>(dst, src, frames, gain_left, gain_right);
        else
            pack_s24<true>(dst, src, frames, gain_left, gain_right);
        return;
    case S16_LE:
        if (unity) {
            pack_s16_unity(dst, src, frames);
            return;
        }
        for (uint32_t i = 0; i < frames; i++, src += 8, dst += 4) {
            put16(dst, gain_mul(gain_left, load_s32(src)));
            put16(dst + 2, gain_mul(gain_right, load_s32(src + 4)));
        }
        return;
    case S32_LE:
    default:
        if (unity) {
            std::memcpy(dst, src, static_cast<size_t>(frames) * FRAME_BYTES);
            return;
        }
        for (uint32_t i = 0; i < frames; i++, src += 8, dst += 8) {
            store_s32(dst, gain_mul(gain_left, load_s32(src)));
            store_s32(dst + 4, gain_mul(gain_right, load_s32(src + 4)));
        }
        return;
    }
}
