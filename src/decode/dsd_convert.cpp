// DSD on the decode side: DoP detection and the decimator to PCM.
#include "decode/dsd_convert.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "core/bytes.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DECIMATOR_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#define DECIMATOR_NEON 1
#include <arm_neon.h>
#endif

bool dop_detect(const uint8_t *left_marker, const uint8_t *right_marker, uint32_t stride, uint32_t frames) {
    uint8_t expected = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < frames; i++) {
        uint8_t a = *left_marker, b = *right_marker;
        if (a != b || (a != 0x05 && a != 0xFA)) return false;
        run = (a == expected) ? run + 1 : 1;
        expected = static_cast<uint8_t>(0xFF - a);
        if (run == 32) return true;
        left_marker += stride;
        right_marker += stride;
    }
    return false;
}

// --- decimator ---------------------------------------------------------------

constexpr double HALF_TAPS[48] = {
    0.09950731974056658,    0.09562845727714668,    0.08819647126516944,    0.07782552527068175,
    0.06534876523171299,    0.05172629311427257,    0.0379429484910187,     0.02490921351762261,
    0.0133774746265897,     0.003883043418804416,   -0.003284703416210726,  -0.008080250212687497,
    -0.01067241812471033,   -0.01139427235000863,   -0.0106813877974587,    -0.00900790507876605,
    -0.006828859761015335,  -0.004535184322001496,  -0.002425035959059578,  -0.0006922187080790708,
    0.0005700762133516592,  0.001353838005269448,   0.001713709169690937,   0.001742046839472948,
    0.001545601648013235,   0.001226696225277855,   0.0008704322683580222,  0.000538163620053565,
    0.000266446345425276,   7.002968738383528e-05,  -5.279407053811266e-05, -0.0001140625650874684,
    -0.0001304796361231895, -0.0001189970287491285, -9.396247155265073e-05, -6.577634378272832e-05,
    -4.07492895872535e-05,  -2.17407957554587e-05,  -9.163058931391722e-06, -2.017460145032201e-06,
    1.249721855219005e-06,  2.166655190537392e-06,  1.930520892991082e-06,  1.319400334374195e-06,
    7.410039764949091e-07,  3.423230509967409e-07,  1.244182214744588e-07,  3.130441005359396e-08,
};

// The conversion sums in fixed point: every TAP_TABLES entry is a multiple of
// 2^-55 and no sum of twelve of them reaches 2, so int64 sums are exact, their
// order is free, and one rounding to float gives the result.
static constexpr int FIXED_SHIFT = 55;
static constexpr uint32_t ROW = 12;  // bytes in one output's window

static constexpr uint8_t reverse_bits(unsigned v) {
    uint8_t r = 0;
    for (int b = 0; b < 8; b++)
        if (v & (1u << b)) r |= static_cast<uint8_t>(0x80 >> b);
    return r;
}

static constexpr std::array<uint8_t, 256> make_bit_reverse() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) t[i] = reverse_bits(i);
    return t;
}

static constexpr std::array<std::array<float, 256>, 6> make_tap_tables() {
    std::array<std::array<float, 256>, 6> t{};
    for (int k = 0; k < 6; k++) {
        for (int e = 0; e < 256; e++) {
            double sum = 0.0;
            for (int m = 0; m < 8; m++) sum += ((e >> (7 - m)) & 1 ? 1.0 : -1.0) * HALF_TAPS[8 * k + m];
            t[5 - k][e] = static_cast<float>(sum);
        }
    }
    return t;
}

// Built by the compiler: nothing to set up before the first conversion.
constexpr std::array<uint8_t, 256> BIT_REVERSE = make_bit_reverse();
constexpr std::array<std::array<float, 256>, 6> TAP_TABLES = make_tap_tables();

// BYTE_ROWS[e * ROW + p]: what byte e adds to the output whose newest byte
// is p bytes after it: T0..T5 for the newer half, then T5..T0 of the
// reversed byte. Scaling by a power of two is exact.
static constexpr std::array<int64_t, 256 * ROW> make_byte_rows() {
    std::array<int64_t, 256 * ROW> t{};
    constexpr double SCALE = static_cast<double>(1ull << FIXED_SHIFT);
    for (int e = 0; e < 256; e++) {
        for (uint32_t p = 0; p < ROW; p++) {
            float v = p < 6 ? TAP_TABLES[p][e] : TAP_TABLES[ROW - 1 - p][BIT_REVERSE[e]];
            t[e * ROW + p] = static_cast<int64_t>(static_cast<double>(v) * SCALE);
        }
    }
    return t;
}
alignas(64) static constexpr std::array<int64_t, 256 *ROW> BYTE_ROWS = make_byte_rows();

DsdDecimator *decimator_new() {
    auto *d = new (std::nothrow) DsdDecimator;
    if (d) decimator_reset(d);
    return d;
}

void decimator_reset(DsdDecimator *d) {
    // The older half of the window is kept bit-reversed (see decimator_translate);
    // slots 5..9 are already past the reversal point for the byte going to slot 0.
    std::memset(d->history, 0x69, sizeof d->history);
    for (int slot = 5; slot <= 9; slot++) d->history[slot] = reverse_bits(0x69);
    d->position = 0;
}

void decimator_free(DsdDecimator *d) { delete d; }

// The conversion works on a contiguous window: the ROW - 1 bytes before the
// call, then up to BLOCK new ones, each as the offset of its row in BYTE_ROWS.
static constexpr uint32_t BLOCK = 512;
static constexpr uint32_t KEEP = ROW - 1;

static inline float fixed_to_float(int64_t v) {
    return static_cast<float>(v) * (1.0f / static_cast<float>(1ull << FIXED_SHIFT));
}

// The output whose window starts at o[0].
static inline int64_t window_sum(const uint16_t *o) {
    const int64_t *rows = BYTE_ROWS.data();
    int64_t sum = 0;
    for (uint32_t p = 0; p < ROW; p++) sum += rows[o[KEEP - p] + p];
    return sum;
}

template <bool Reverse>
static void stage(uint16_t *off, const uint8_t *src, uint32_t step, uint32_t n) {
    auto row = [](uint8_t b) { return static_cast<uint16_t>((Reverse ? BIT_REVERSE[b] : b) * ROW); };
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4, src += 4 * step) {
        off[j] = row(src[0]);
        off[j + 1] = row(src[step]);
        off[j + 2] = row(src[2 * step]);
        off[j + 3] = row(src[3 * step]);
    }
    for (; j < n; j++, src += step) off[j] = row(*src);
}

// Outputs for the windows starting at off[j..n-1], one at a time.
[[gnu::always_inline]] static inline void convert_portable(const uint16_t *off, uint32_t j, uint32_t n, float *&dst,
                                                           uint32_t dst_step) {
    for (; j < n; j++, dst += dst_step) *dst = fixed_to_float(window_sum(off + j));
}

// Outputs for the first windows of off[0..n-1], four at a time where the
// processor has 64-bit vector adds; returns how many it made (0 elsewhere).
// Two per vector: a byte adds row entries p and p + 1 to two neighbouring
// outputs, so one load serves both.
[[gnu::always_inline]] static inline uint32_t convert_vector(const uint16_t *off, uint32_t n, float *&dst,
                                                             uint32_t dst_step) {
    uint32_t j = 0;
    const int64_t *rows = BYTE_ROWS.data();
#if defined(DECIMATOR_SSE2)
    auto pair = [rows](uint16_t o, uint32_t p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + o + p));
    };
    auto single = [rows](uint16_t o, uint32_t p) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rows + o + p));
    };
    for (; j + 4 <= n; j += 4) {
        const uint16_t *o = off + j;
        // The oldest byte of the first output and the newest of the second
        // touch only one of the two.
        __m128i a = _mm_unpacklo_epi64(single(o[0], KEEP), single(o[12], 0));
        __m128i b = _mm_unpacklo_epi64(single(o[2], KEEP), single(o[14], 0));
        // Unrolled at compile time: the loop would cost as much as the sums.
        // Always inlined: with two callers gcc would make it a function of its own.
        auto add_rows = [&]<uint32_t... P>(std::integer_sequence<uint32_t, P...>) __attribute__((always_inline)) {
            ((a = _mm_add_epi64(a, pair(o[KEEP - P], P)), b = _mm_add_epi64(b, pair(o[KEEP + 2 - P], P))), ...);
        };
        add_rows(std::make_integer_sequence<uint32_t, KEEP>{});
        alignas(16) int64_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(sums), a);
        _mm_store_si128(reinterpret_cast<__m128i *>(sums + 2), b);
        for (int q = 0; q < 4; q++, dst += dst_step) *dst = fixed_to_float(sums[q]);
    }
#elif defined(DECIMATOR_NEON)
    auto pair = [rows](uint16_t o, uint32_t p) { return vld1q_s64(rows + o + p); };
    auto single = [rows](uint16_t o, uint32_t p) { return vld1_s64(rows + o + p); };
    for (; j + 4 <= n; j += 4) {
        const uint16_t *o = off + j;
        int64x2_t a = vcombine_s64(single(o[0], KEEP), single(o[12], 0));
        int64x2_t b = vcombine_s64(single(o[2], KEEP), single(o[14], 0));
#pragma GCC unroll 11
        for (uint32_t p = 0; p < KEEP; p++) {
            a = vaddq_s64(a, pair(o[KEEP - p], p));
            b = vaddq_s64(b, pair(o[KEEP + 2 - p], p));
        }
        // Lane by lane, as fixed_to_float rounds from the exact sum.
        int64_t sums[4] = {vgetq_lane_s64(a, 0), vgetq_lane_s64(a, 1), vgetq_lane_s64(b, 0), vgetq_lane_s64(b, 1)};
        for (int q = 0; q < 4; q++, dst += dst_step) *dst = fixed_to_float(sums[q]);
    }
#else
    (void)off;
    (void)n;
    (void)dst;
    (void)dst_step;
    (void)rows;
#endif
    return j;
}

// Outputs for the n windows starting at off[0..n-1].
static void convert_block(const uint16_t *off, uint32_t n, float *&dst, uint32_t dst_step) {
    convert_portable(off, convert_vector(off, n, dst, dst_step), n, dst, dst_step);
}

uint32_t decimator_convert_kernel(bool vector, const uint16_t *off, uint32_t n, float *dst) {
    uint32_t done = vector ? convert_vector(off, n, dst, 1) : 0;
    convert_portable(off, done, n, dst, 1);
    return done;
}

uint16_t decimator_row_offset(uint8_t byte) { return static_cast<uint16_t>(byte * ROW); }

void decimator_translate(DsdDecimator *d, uint32_t count, const uint8_t *src, uint32_t src_step, bool lsb_first,
                         float *dst, uint32_t dst_step) {
    uint16_t off[KEEP + BLOCK];
    uint32_t pos = d->position;
    // The ring holds the 5 oldest of these reversed.
    for (uint32_t k = 0; k < KEEP; k++) {
        uint8_t b = d->history[(pos - KEEP + k) & 15];
        off[k] = static_cast<uint16_t>((k < 5 ? BIT_REVERSE[b] : b) * ROW);
    }
    while (count) {
        uint32_t n = count < BLOCK ? count : BLOCK;
        if (lsb_first)
            stage<true>(off + KEEP, src, src_step, n);
        else
            stage<false>(off + KEEP, src, src_step, n);
        src += static_cast<size_t>(n) * src_step;
        convert_block(off, n, dst, dst_step);
        std::memmove(off, off + n, KEEP * sizeof off[0]);
        pos = (pos + n) & 15;
        count -= n;
    }
    // Back into the ring, with everything more than six bytes old reversed.
    for (uint32_t k = 1; k <= KEEP; k++) {
        auto b = static_cast<uint8_t>(off[KEEP - k] / ROW);
        d->history[(pos - k) & 15] = k > 6 ? BIT_REVERSE[b] : b;
    }
    d->position = pos;
}
