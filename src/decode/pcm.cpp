// Uncompressed integer PCM: raw samples in the format the server names, or
// WAV / AIFF files whose header gives the format.
#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/util.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/dsd_convert.h"
#include "decode/pcm.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

bool pcm_check_header = false;

static const uint32_t SAMPLE_RATES[] = {11025, 22050, 32000,  44100,  48000,  8000,   12000,  16000, 24000,
                                        96000, 88200, 176400, 192000, 352800, 384000, 705600, 768000};
constexpr uint32_t RATE_CODES = sizeof SAMPLE_RATES / sizeof SAMPLE_RATES[0];
constexpr uint32_t MAX_FRAMES_PER_STEP = 4096;

// The codec's state; the decode thread's alone.
struct PcmState {
    uint32_t sample_size = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    bool bigendian = false;
    bool limit = false;
    uint32_t audio_left = 0;
    uint32_t bytes_per_frame = 0;
    uint32_t skip_left = 0;  // bytes before the audio that had not arrived when the header was read
    // WAV headers can say more than the raw format: samples padded into wider
    // containers (taken from the low bytes), unsigned 8-bit data, float data.
    uint32_t container = 0;
    bool unsigned8 = false;
    bool float_data = false;
    bool header_on_network = false;  // network streams too are read for a WAV/AIFF header (-W at registration)
};

static bool format_valid(const PcmState &pcm) {
    return pcm.sample_size >= 1 && pcm.sample_size <= 4 && pcm.container >= pcm.sample_size && pcm.container <= 4 &&
           pcm.channels >= 1 && pcm.sample_rate > 0 && !pcm.float_data;
}

static void log_format(const PcmState &pcm) {
    LOGI("pcm size: %u rate: %u chan: %u bigendian: %u", pcm.sample_size, pcm.sample_rate, pcm.channels,
         pcm.bigendian ? 1u : 0u);
}

// Reads a WAV or AIFF header from the contiguous bytes at the read position
// of the input and leaves the read position at the first audio byte.
// Input lock held.
static void check_header(PcmState &pcm) {
    const uint8_t *start = codec_input_at();
    const uint8_t *ptr = start;
    uint32_t bytes = codec_input_window();
    bool wav;
    if (bytes > 12 && !std::memcmp(ptr, "RIFF", 4) && !std::memcmp(ptr + 8, "WAVE", 4)) {
        LOGI("WAVE");
        wav = true;
    } else if (bytes > 12 && !std::memcmp(ptr, "FORM", 4) &&
               (!std::memcmp(ptr + 8, "AIFF", 4) || !std::memcmp(ptr + 8, "AIFC", 4))) {
        LOGI("AIFF");
        wav = false;
    } else {
        LOGW("unknown format - can't parse header");
        return;
    }
    ptr += 12;
    bytes -= 12;

    while (bytes >= 8) {
        char id[5];
        std::memcpy(id, ptr, 4);
        id[4] = '\0';
        uint32_t len = wav ? get_le32(ptr + 4) : get_be32(ptr + 4);
        LOGI("header: %s len: %d", id, static_cast<int>(len));

        if (wav && !std::strcmp(id, "data")) {
            codec_consume(static_cast<uint32_t>(ptr - start) + 8);
            pcm.audio_left = len;
            if (len == 0xFFFFFFFF || len == 0x7FFFEFFC) {
                LOGI("wav audio size unknown: %u", len);
                pcm.limit = false;
            } else {
                LOGI("wav audio size: %u", len);
                pcm.limit = true;
            }
            return;
        }
        if (!wav && !std::strcmp(id, "SSND") && bytes >= 16) {
            uint32_t offset = get_be32(ptr + 8);
            // An offset past the bytes at hand is skipped as the rest arrives,
            // so the read position never leaves the filled part of the ring.
            uint64_t skip = static_cast<uint64_t>(ptr - start) + 16 + offset;
            uint32_t now = static_cast<uint32_t>(std::min<uint64_t>(skip, static_cast<uint64_t>(ptr - start) + bytes));
            codec_consume(now);
            pcm.skip_left = static_cast<uint32_t>(std::min<uint64_t>(skip - now, UINT32_MAX));
            if (codec_input_is_file()) {
                uint64_t head = static_cast<uint64_t>(offset) + 8;
                pcm.audio_left = len > head ? static_cast<uint32_t>(len - head) : 0;
                LOGI("aif audio size: %u", pcm.audio_left);
                pcm.limit = true;
            }
            return;
        }
        if (wav && !std::strcmp(id, "fmt ") && bytes >= 24) {
            uint32_t tag = get_le16(ptr + 8);
            pcm.channels = get_le16(ptr + 10);
            pcm.sample_rate = get_le32(ptr + 12);
            uint32_t align = get_le16(ptr + 20);
            uint32_t bits = get_le16(ptr + 22);
            // An extensible header names the valid bits and the real format.
            if (tag == 0xFFFE && len >= 40 && bytes >= 8 + 40) {
                uint32_t valid = get_le16(ptr + 26);
                if (valid && valid < bits) bits = valid;
                tag = get_le16(ptr + 32);
            }
            pcm.sample_size = bits / 8;
            pcm.container =
                pcm.channels && align / pcm.channels > pcm.sample_size ? align / pcm.channels : pcm.sample_size;
            pcm.unsigned8 = pcm.sample_size == 1;
            pcm.float_data = tag == 3;
            pcm.bigendian = false;
            log_format(pcm);
            if (pcm.float_data) LOGW("float wav data is not supported");
        }
        if (!wav && !std::strcmp(id, "COMM") && bytes >= 26) {
            pcm.channels = get_be16(ptr + 8);
            pcm.sample_size = get_be16(ptr + 14) / 8;
            pcm.container = pcm.sample_size;
            pcm.unsigned8 = pcm.float_data = false;
            pcm.bigendian = true;
            // 80-bit extended: scale the top 32 mantissa bits by the exponent.
            int exponent = static_cast<int>(get_be16(ptr + 16) & 0x7FFF) - 16414;
            uint32_t rate = get_be32(ptr + 18);
            for (; exponent < 0 && rate; exponent++) rate >>= 1;
            for (; exponent > 0 && rate; exponent--) rate <<= 1;
            pcm.sample_rate = rate;
            log_format(pcm);
        }
        // 64-bit sum: a length near 2^32 must not wrap into a tiny step.
        if (bytes >= static_cast<uint64_t>(len) + 8) {
            ptr += static_cast<uint64_t>(len) + 8;
            bytes -= len + 8;
        } else {
            LOGW("run out of data");
            return;
        }
    }
}

// A WAV or AIFF file sent as raw PCM: its header is passed over so that it
// is not played as a click, and the format stays the one the server named.
static void skip_file_header(PcmState &pcm) {
    const uint8_t *p = codec_input_at();
    uint32_t bytes = codec_input_window();
    if (bytes <= 12 ||
        !((!std::memcmp(p, "RIFF", 4) && !std::memcmp(p + 8, "WAVE", 4)) ||
          (!std::memcmp(p, "FORM", 4) && (!std::memcmp(p + 8, "AIFF", 4) || !std::memcmp(p + 8, "AIFC", 4)))))
        return;
    const uint32_t size = pcm.sample_size, rate = pcm.sample_rate, chans = pcm.channels, wide = pcm.container;
    const bool be = pcm.bigendian, u8 = pcm.unsigned8, fl = pcm.float_data;
    check_header(pcm);
    pcm.sample_size = size;
    pcm.sample_rate = rate;
    pcm.channels = chans;
    pcm.container = wide;
    pcm.bigendian = be;
    pcm.unsigned8 = u8;
    pcm.float_data = fl;
    LOGI("file header skipped; the server's format kept");
}

template <uint32_t SIZE, bool BE>
static inline int32_t read_sample(const uint8_t *p) {
    uint32_t v;
    if constexpr (SIZE == 1) {
        v = static_cast<uint32_t>(p[0]) << 24;
    } else if constexpr (SIZE == 2) {
        v = BE ? (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16) : (static_cast<uint32_t>(p[1]) << 24 | p[0] << 16);
    } else if constexpr (SIZE == 3) {
        v = BE ? (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8)
               : (static_cast<uint32_t>(p[2]) << 24 | p[1] << 16 | p[0] << 8);
    } else {
        v = BE ? (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
               : (static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
    }
    return static_cast<int32_t>(v);
}

template <uint32_t SIZE, bool BE, uint32_t CHANNELS>
static void convert(const uint8_t *src, uint8_t *dst, uint32_t frames) {
    for (uint32_t f = 0; f < frames; f++) {
        int32_t pair[2];
        pair[0] = read_sample<SIZE, BE>(src);
        pair[1] = CHANNELS == 2 ? read_sample<SIZE, BE>(src + SIZE) : pair[0];
        std::memcpy(dst, pair, sizeof pair);
        src += SIZE * CHANNELS;
        dst += FRAME_BYTES;
    }
}

template <uint32_t SIZE, bool BE>
static void convert_channels(const uint8_t *src, uint8_t *dst, uint32_t frames, uint32_t chans) {
    if (chans == 2)
        convert<SIZE, BE, 2>(src, dst, frames);
    else
        convert<SIZE, BE, 1>(src, dst, frames);
}

template <uint32_t SIZE>
static void convert_endian(const uint8_t *src, uint8_t *dst, uint32_t frames, uint32_t chans, bool be) {
    if (be)
        convert_channels<SIZE, true>(src, dst, frames, chans);
    else
        convert_channels<SIZE, false>(src, dst, frames, chans);
}

// Little-endian samples in the low bytes of wider containers: rare, so a
// plain loop.
static void convert_padded(const PcmState &pcm, const uint8_t *src, uint8_t *dst, uint32_t frames) {
    for (uint32_t f = 0; f < frames; f++) {
        int32_t pair[2];
        for (uint32_t c = 0; c < 2; c++) {
            const uint8_t *p = src + (pcm.channels == 2 ? c : 0) * pcm.container;
            uint32_t v = 0;
            for (uint32_t b = 0; b < pcm.sample_size; b++)
                v |= static_cast<uint32_t>(p[b]) << (8 * (4 - pcm.sample_size + b));
            pair[c] = static_cast<int32_t>(v);
        }
        std::memcpy(dst, pair, sizeof pair);
        src += pcm.container * pcm.channels;
        dst += FRAME_BYTES;
    }
}

// Mono or stereo only.
static void convert_frames(const PcmState &pcm, const uint8_t *src, uint8_t *dst, uint32_t frames) {
    if (pcm.container != pcm.sample_size) {
        convert_padded(pcm, src, dst, frames);
    } else {
        switch (pcm.sample_size) {
        case 1: convert_endian<1>(src, dst, frames, pcm.channels, pcm.bigendian); break;
        case 2: convert_endian<2>(src, dst, frames, pcm.channels, pcm.bigendian); break;
        case 3: convert_endian<3>(src, dst, frames, pcm.channels, pcm.bigendian); break;
        default: convert_endian<4>(src, dst, frames, pcm.channels, pcm.bigendian); break;
        }
    }
    if (pcm.unsigned8) {
        // 8-bit WAV is unsigned: move its midpoint to zero.
        auto *s = reinterpret_cast<uint32_t *>(dst);
        for (uint32_t i = 0; i < frames * 2; i++) s[i] ^= 0x80000000u;
    }
}

// Sets up the coming track in the output.
static void start_track(const PcmState &pcm, const uint8_t *src, uint32_t in) {
    bool dop = false;
    if (pcm.sample_size == 3 && pcm.container == 3) {
        uint32_t step = 3 * pcm.channels;
        uint32_t left = pcm.bigendian ? 0 : 2;
        uint32_t right = left + 3;
        // Whole frames only, and only those whose right marker lies inside the
        // input (mono: the next sample).
        uint32_t inside = in > right ? (in - right - 1) / step + 1 : 0;
        uint32_t count = std::min(in / step, inside);
        dop = dop_detect(src + left, src + right, step, count);
    }
    if (dop) {
        LOGI("file contains DOP");
        codec_start_dop_track(pcm.sample_rate);
    } else {
        codec_start_track(pcm.sample_rate);
    }
}

static DecodePhase pcm_decode(PcmState &pcm) {
    auto sl = codec_input_lock();
    if (codec_new_stream() && (codec_input_is_file() || pcm.header_on_network))
        check_header(pcm);
    else if (codec_new_stream())
        skip_file_header(pcm);

    uint32_t in = codec_input_window();
    bool ended = codec_input_ended();

    if ((ended && in == 0) || (pcm.limit && pcm.audio_left == 0)) return DECODE_DONE;

    if (codec_new_stream()) {
        LOGI("setting track_start");
        if (!format_valid(pcm)) {
            LOGE("unsupported pcm format size: %u rate: %u chan: %u", pcm.sample_size, pcm.sample_rate, pcm.channels);
            return DECODE_FAILED;
        }
        start_track(pcm, codec_input_at(), in);
        pcm.bytes_per_frame = pcm.container * pcm.channels;
    }

    if (pcm.skip_left) {
        uint32_t n = std::min(pcm.skip_left, in);
        codec_consume(n);
        pcm.skip_left -= n;
        return DECODE_ACTIVE;
    }

    const uint8_t *src = codec_input_at();
    uint32_t frames = in / pcm.bytes_per_frame;
    uint8_t straddle[8];
    if (frames == 0 && in > 0) {
        if (codec_input_used() >= pcm.bytes_per_frame) {
            // The frame continues at the start of the ring.
            if (pcm.channels <= 2) {
                codec_gather(0, straddle, pcm.bytes_per_frame);
                src = straddle;
            }
            frames = 1;
        } else if (ended) {
            // A partial frame at the end of the stream can never be completed.
            LOGW("dropping %u bytes of an incomplete frame", in);
            codec_consume(in);
            return DECODE_DONE;
        }
    }

    frames = std::min(frames, MAX_FRAMES_PER_STEP);

    if (pcm.limit && static_cast<uint64_t>(frames) * pcm.bytes_per_frame > pcm.audio_left) {
        LOGI("reached end of audio");
        frames = pcm.audio_left / pcm.bytes_per_frame;
        // Less than one frame left of the audio: nothing more can be played.
        if (frames == 0) return DECODE_DONE;
    }
    bool supported = pcm.channels == 1 || pcm.channels == 2;
    if (!supported) LOGE("unsupported channels");

    // Converting is cheaper than a second pass through outputbuf's lock.
    auto fill = [&](CodecSpan span) {
        uint32_t n = std::min(frames, span.frames);
        auto *dst = reinterpret_cast<uint8_t *>(span.at);
        if (supported)
            convert_frames(pcm, src, dst, n);
        else
            std::memset(dst, 0, static_cast<size_t>(n) * FRAME_BYTES);
        return n;
    };
    frames = codec_fill([](void *f, CodecSpan span) { return (*static_cast<decltype(fill) *>(f))(span); }, &fill);

    LOGSD("decoded %u frames", frames);
    codec_consume(frames * pcm.bytes_per_frame);
    if (pcm.limit) pcm.audio_left -= frames * pcm.bytes_per_frame;
    return DECODE_ACTIVE;
}

static void pcm_open(PcmState &pcm, uint8_t size, uint8_t rate, uint8_t chans, uint8_t endianness) {
    int s = static_cast<int>(size) - '/';
    int r = static_cast<int>(rate) - '0';
    int c = static_cast<int>(chans) - '0';
    pcm.sample_size = s > 0 ? static_cast<uint32_t>(s) : 0;
    pcm.channels = c > 0 ? static_cast<uint32_t>(c) : 0;
    if (r >= 0 && static_cast<uint32_t>(r) < RATE_CODES) {
        pcm.sample_rate = SAMPLE_RATES[r];
    } else {
        // Refused at the first step unless a header supplies the rate.
        LOGE("unknown sample rate code: 0x%02x", rate);
        pcm.sample_rate = 0;
    }
    pcm.bigendian = endianness == '0';
    pcm.container = pcm.sample_size;
    pcm.unsigned8 = pcm.float_data = false;
    pcm.limit = false;
    pcm.audio_left = 0;
    pcm.skip_left = 0;
    log_format(pcm);
    uint32_t modulus = pcm.sample_size <= 4 && pcm.channels ? pcm.sample_size * pcm.channels : 1;
    codec_input_align(modulus);
}

static void pcm_close(PcmState &) { codec_input_align(1); }

constexpr const CodecOps &PCM_OPS = CODEC_OPS<PcmState, pcm_open, pcm_close, pcm_decode>;

void check_header(const CodecEntry &codec) {
    if (codec.ops == &PCM_OPS) check_header(*static_cast<PcmState *>(codec.state));
}

CodecPtr register_pcm() {
    const char *types = pcm_check_header ? "wav,aif,pcm" : "aif,pcm";
    PcmState *pcm = nullptr;
    CodecPtr c = codec_make<PcmState>('p', types, 4096, 102400, PCM_OPS, &pcm);
    if (!c) return nullptr;
    pcm->header_on_network = pcm_check_header;
    LOGI("using pcm to decode %s", types);
    return c;
}
