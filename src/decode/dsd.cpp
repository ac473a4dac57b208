// DSF and DSDIFF files, played as native DSD, as DSD over PCM or converted to
// PCM through the decimator, as the -D setting and the device's rates allow.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/util.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/dsd.h"
#include "decode/dsd_convert.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

constexpr uint32_t CONVERT_FRAMES = 4096;  // size of the float buffers
constexpr int MAX_CHUNKS_PER_STEP = 512;

enum : uint32_t { TYPE_UNKNOWN = 0, TYPE_DSF = 1, TYPE_DSDIFF = 2 };

struct DsdState {
    DsdFormat track_format = PCM;  // what the frames are written as
    uint32_t type = TYPE_UNKNOWN;
    uint32_t consume = 0;  // stream bytes to skip before anything else
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint64_t sample_bytes = 0;  // DSF: per channel; DSDIFF: over all channels
    int32_t block_size = 0;
    bool lsb_first = false;
    DsdDecimator converter_l{};  // a few bytes each: no allocation
    DsdDecimator converter_r{};
    std::unique_ptr<float[]> buffer_l;
    std::unique_ptr<float[]> buffer_r;
    // A DSF block set cut short by the output room goes on from here.
    uint32_t block_pos = 0;        // bytes of the first channel's block already used
    uint32_t block_trim = 0;       // zero padding found at the end of this set
    std::vector<uint8_t> scratch;  // one DSDIFF frame across the wrap point
};

static const char *format_name(DsdFormat f) {
    switch (f) {
    case DOP: return "DOP";
    case DSD_U8: return "DSD_U8";
    case DSD_U16_LE: return "DSD_U16_LE";
    case DSD_U32_LE: return "DSD_U32_LE";
    case DSD_U16_BE: return "DSD_U16_BE";
    case DSD_U32_BE: return "DSD_U32_BE";
    case DOP_S24_LE: return "DOP_S24_LE";
    case DOP_S24_3LE: return "DOP_S24_3LE";
    default: return "PCM";
    }
}

// DSD bytes per channel in one frame.
static uint32_t frame_bytes(DsdFormat f) {
    switch (f) {
    case PCM:
    case DSD_U8: return 1;
    case DSD_U32_LE:
    case DSD_U32_BE: return 4;
    default: return 2;
    }
}

// The output rate of a native or DoP track.
static uint32_t native_rate(DsdFormat f, uint32_t sample_rate) {
    switch (frame_bytes(f)) {
    case 1: return sample_rate >> 3;
    case 4: return sample_rate >> 5;
    default: return sample_rate >> 4;
    }
}

static inline uint64_t be64(const uint8_t *p) { return (static_cast<uint64_t>(get_be32(p)) << 32) | get_be32(p + 4); }

// One 32-bit half from the channel's b bytes (s[0], s[step], ...).
static inline int32_t pack_half(const uint8_t *s, uint32_t step, DsdFormat f, bool lsb) {
    auto at = [&](uint32_t j) -> uint32_t { return lsb ? BIT_REVERSE[s[j * step]] : s[j * step]; };
    switch (f) {
    case DSD_U8: return static_cast<int32_t>(at(0) << 24);
    case DSD_U16_LE:
    case DSD_U16_BE: return static_cast<int32_t>(at(0) << 24 | at(1) << 16);
    case DSD_U32_LE:
    case DSD_U32_BE: return static_cast<int32_t>(at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3));
    default: return static_cast<int32_t>(at(0) << 16 | at(1) << 8);  // DoP: the output adds the marker
    }
}

// Builds `frames` frames at `dst`. Byte j of a frame's channel lies at
// j * step from its start; frames are b * step apart.
static void build_frames(DsdState &dsd, int32_t *dst, const uint8_t *l, const uint8_t *r, uint32_t step,
                         uint32_t frames) {
    DsdFormat f = dsd.track_format;
    bool lsb = dsd.lsb_first && dsd.type == TYPE_DSF;
    if (f == PCM) {
        decimator_translate(&dsd.converter_l, frames, l, step, lsb, dsd.buffer_l.get(), 1);
        decimator_translate(&dsd.converter_r, frames, r, step, lsb, dsd.buffer_r.get(), 1);
        for (uint32_t i = 0; i < frames; i++) {
            *dst++ = float_to_s32(dsd.buffer_l[i]);
            *dst++ = float_to_s32(dsd.buffer_r[i]);
        }
        return;
    }
    uint32_t advance = frame_bytes(f) * step;
    for (uint32_t i = 0; i < frames; i++, l += advance, r += advance) {
        *dst++ = pack_half(l, step, f, lsb);
        *dst++ = pack_half(r, step, f, lsb);
    }
}

static void dsd_open(DsdState &dsd, uint8_t, uint8_t, uint8_t, uint8_t) {
    dsd.type = TYPE_UNKNOWN;
    // Nothing of an interrupted track may reach the next one, nor the last
    // file's format reach a header that lacks a chunk.
    dsd.consume = 0;
    dsd.sample_rate = dsd.channels = 0;
    dsd.block_size = 0;
    dsd.lsb_first = false;
    dsd.sample_bytes = 0;
    dsd.block_pos = dsd.block_trim = 0;
    decimator_reset(&dsd.converter_l);
    decimator_reset(&dsd.converter_r);
    if (!dsd.buffer_l) {
        dsd.buffer_l.reset(new (std::nothrow) float[CONVERT_FRAMES]);
        dsd.buffer_r.reset(new (std::nothrow) float[CONVERT_FRAMES]);
    }
}

static void dsd_close(DsdState &dsd) {
    dsd.buffer_l.reset();
    dsd.buffer_r.reset();
}

// Reads header chunks: 1 at the sample data, 0 for more bytes, -1 on error.
// Input lock held.
static int read_header(DsdState &dsd) {
    uint32_t avail = codec_input_used();
    if (dsd.type == TYPE_UNKNOWN && avail >= 4) {
        uint8_t id[4];
        codec_gather(0, id, 4);
        if (!std::memcmp(id, "FRM8", 4)) {
            dsd.type = TYPE_DSDIFF;
        } else if (!std::memcmp(id, "DSD ", 4)) {
            dsd.type = TYPE_DSF;
        } else {
            LOGW("bad type");
            return -1;
        }
    }

    // A step walks a bounded number of chunks: endless small ones would hold
    // the input lock for a whole buffer at a time.
    for (int chunks = 0; avail >= 16 && chunks < MAX_CHUNKS_PER_STEP; chunks++) {
        uint8_t head[16];
        codec_gather(0, head, 16);
        char id[5] = {static_cast<char>(head[0]), static_cast<char>(head[1]), static_cast<char>(head[2]),
                      static_cast<char>(head[3]), 0};
        bool dff = dsd.type == TYPE_DSDIFF;
        uint64_t len = dff ? be64(head + 4) : get_le64(head + 4);
        bool set = false;
        uint32_t consume = 0;

        if (dff) {
            if (!std::strcmp(id, "FRM8")) {
                if (std::memcmp(head + 12, "DSD ", 4)) {
                    LOGW("bad dsdiff FRM8");
                    return -1;
                }
                consume = 16;
                set = true;
            } else if (!std::strcmp(id, "PROP")) {
                if (!std::memcmp(head + 12, "SND ", 4)) {
                    consume = 16;
                    set = true;
                }
            } else if (!std::strcmp(id, "FVER")) {
                LOGI("DSDIFF version: %u.%u.%u.%u", head[12], head[13], head[14], head[15]);
            } else if (!std::strcmp(id, "FS  ")) {
                dsd.sample_rate = get_be32(head + 12);
                LOGI("sample rate: %u", dsd.sample_rate);
            } else if (!std::strcmp(id, "CHNL")) {
                dsd.channels = get_be16(head + 12);
                LOGI("channels: %u", dsd.channels);
            } else if (!std::strcmp(id, "DSD ")) {
                LOGI("found dsd len: %llu", static_cast<unsigned long long>(len));
                if (dsd.channels == 0) {
                    LOGW("no channels");
                    return -1;
                }
                dsd.sample_bytes = len;
                codec_consume(12);
                return 1;
            }
            if (!set) {
                consume = static_cast<uint32_t>(len + 12);
                // A length that wraps to nothing would repeat this chunk for ever.
                if (consume == 0) {
                    LOGW("bad chunk length: %s", id);
                    return -1;
                }
            }
        } else {
            if (!std::strcmp(id, "fmt ")) {
                if (len > avail || avail < 52) return 0;  // wait for the whole chunk
                uint8_t fmt[52];
                codec_gather(0, fmt, 52);
                LOGI("DSF version: %u format: %u", get_le32(fmt + 12), get_le32(fmt + 16));
                if (get_le32(fmt + 16) != 0) {
                    LOGW("only support DSD raw format");
                    return -1;
                }
                dsd.channels = get_le32(fmt + 24);
                dsd.sample_rate = get_le32(fmt + 28);
                dsd.lsb_first = get_le32(fmt + 32) == 1;
                dsd.sample_bytes = get_le64(fmt + 36) / 8;
                dsd.block_size = static_cast<int32_t>(get_le32(fmt + 44));
                LOGI("channels: %u", dsd.channels);
                LOGI("sample rate: %u", dsd.sample_rate);
                LOGI("lsb first: %u", dsd.lsb_first ? 1u : 0u);
                LOGI("sample bytes: %llu", static_cast<unsigned long long>(dsd.sample_bytes));
                LOGI("block size: %u", static_cast<uint32_t>(dsd.block_size));
                // A block set must fit the ring, or no set could ever be converted.
                uint64_t set_bytes = static_cast<uint64_t>(static_cast<uint32_t>(dsd.block_size)) * dsd.channels;
                if (dsd.block_size <= 0 || dsd.channels == 0 || set_bytes > codec_input_capacity()) {
                    LOGW("bad block size: %u channels: %u", static_cast<uint32_t>(dsd.block_size), dsd.channels);
                    return -1;
                }
            } else if (!std::strcmp(id, "data")) {
                LOGI("found dsd len: %llu", static_cast<unsigned long long>(len));
                if (dsd.block_size <= 0) {
                    LOGW("data before fmt");
                    return -1;
                }
                codec_consume(12);
                return 1;
            }
            consume = static_cast<uint32_t>(len);
            if (consume == 0) {
                LOGW("bad chunk length: %s", id);
                return -1;
            }
        }

        if (avail >= consume) {
            LOGD("id: %s len: %llu consume: %d", id, static_cast<unsigned long long>(len), static_cast<int>(consume));
            codec_consume(consume);
            avail -= consume;
        } else {
            LOGD("id: %s len: %llu consume: %d - partial consume: %u", id, static_cast<unsigned long long>(len),
                 static_cast<int>(consume), avail);
            codec_consume(avail);
            dsd.consume = consume - avail;
            return 0;
        }
    }
    return 0;
}

// Counts the trailing zero byte pairs of the last block set's first two
// blocks (indices block_size - 1 down to 1). Input lock held.
static uint32_t zero_padding(uint32_t bs, bool stereo) {
    uint32_t count = 0;
    for (uint32_t i = bs - 1; i >= 1; i--) {
        uint8_t a = *codec_input_at(i);
        uint8_t b = stereo ? *codec_input_at(bs + i) : 0;
        if (a || b) break;
        count++;
    }
    return count;
}

// Writes through `fill` (frames written into the span it gets). Native and
// DoP frames are only repacked bytes, cheaper than a second pass through
// outputbuf's lock; the decimator's work is not done under that lock.
template <typename F>
static uint32_t write_frames(const DsdState &dsd, F &fill) {
    if (dsd.track_format == PCM) {
        uint32_t n = fill(codec_span());
        codec_commit(n);
        return n;
    }
    return codec_fill([](void *f, CodecSpan span) { return (*static_cast<F *>(f))(span); }, &fill);
}

namespace {
// One DSF block set (or the rest of one). Input lock held.
DecodePhase decode_dsf(DsdState &dsd) {
    uint32_t bs = static_cast<uint32_t>(dsd.block_size);
    uint32_t ch = dsd.channels;
    bool stereo = ch > 1;
    uint32_t used = codec_input_used();
    uint32_t set_left = bs - dsd.block_pos + bs * (ch - 1);
    if (used < set_left) {
        // More of the set may still arrive.
        if (!codec_input_ended()) return DECODE_ACTIVE;
        LOGI("stream too short");
        return DECODE_DONE;
    }

    uint32_t b = frame_bytes(dsd.track_format);
    if (dsd.block_pos == 0) {
        dsd.block_trim = 0;
        if (used == bs * ch && dsd.sample_bytes > used) dsd.block_trim = zero_padding(bs, stereo);
    }
    uint32_t remaining = bs - dsd.block_pos - dsd.block_trim;

    while (remaining) {
        uint32_t r_at = stereo ? bs : 0;  // the right channel's block, from the read position
        const uint8_t *l = codec_input_at();
        const uint8_t *r = codec_input_at(r_at);
        uint32_t usable = std::min({remaining, codec_input_cont_from(l), codec_input_cont_from(r)});
        uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(usable, dsd.sample_bytes) / b);
        uint32_t real = 0;
        uint8_t fl[4], fr[4];
        if (frames == 0) {
            real = static_cast<uint32_t>(std::min<uint64_t>(remaining, dsd.sample_bytes));
            if (real == 0) {
                LOGI("frames got to zero");
                return DECODE_DONE;
            }
            // One frame across the wrap point, or the track's last short
            // frame completed with DSD silence.
            for (uint32_t j = 0; j < b; j++) {
                fl[j] = j < real ? *codec_input_at(j) : 0x69;
                fr[j] = j < real ? *codec_input_at(r_at + j) : 0x69;
            }
            // Silence is stored most significant bit first; undo the reversal to come.
            if (dsd.lsb_first)
                for (uint32_t j = real; j < b; j++) fl[j] = fr[j] = BIT_REVERSE[0x69];
        }
        auto fill = [&](CodecSpan span) -> uint32_t {
            if (span.frames == 0) return 0;
            if (frames == 0) {
                build_frames(dsd, span.at, fl, fr, 1, 1);
                return 1;
            }
            uint32_t n = std::min({frames, span.frames, CONVERT_FRAMES});
            build_frames(dsd, span.at, l, r, 1, n);
            return n;
        };
        uint32_t written = write_frames(dsd, fill);
        if (written == 0) {
            // No room: go on from here on the next call.
            dsd.block_pos = bs - dsd.block_trim - remaining;
            return DECODE_ACTIVE;
        }
        uint32_t used_bytes = frames == 0 ? std::min(real, b) : written * b;
        frames = written;
        codec_consume(used_bytes);
        remaining -= used_bytes;
        if (dsd.sample_bytes <= used_bytes) {
            LOGI("end of track samples");
            dsd.sample_bytes = 0;
            remaining = 0;
        } else {
            dsd.sample_bytes -= used_bytes;
        }
        LOGSD("write %u frames", frames);
    }

    if (dsd.block_trim) {
        codec_consume(dsd.block_trim);
        LOGI("Zero padding removed: %u bytes", dsd.block_trim);
    }
    if (ch > 1) codec_consume(bs);
    if (ch > 2) dsd.consume = (ch - 2) * bs;
    dsd.block_pos = dsd.block_trim = 0;
    return DECODE_ACTIVE;
}

// One batch of DSDIFF frames. Input lock held.
DecodePhase decode_dsdiff(DsdState &dsd) {
    uint32_t ch = dsd.channels;
    uint32_t bpf = frame_bytes(dsd.track_format) * ch;  // bytes of one frame over all channels
    CodecSpan span = codec_span();
    uint32_t room = span.frames;
    if (dsd.track_format == PCM || dsd.track_format == DSD_U8) room = std::min(room, CONVERT_FRAMES);
    uint32_t used = codec_input_used();
    uint32_t window = std::min(used, codec_input_cont());
    uint32_t frames =
        static_cast<uint32_t>(std::min<uint64_t>(room, std::min<uint64_t>(window, dsd.sample_bytes) / bpf));
    uint32_t used_bytes = frames * bpf;
    int32_t *dst = span.at;
    const uint8_t *src = codec_input_at();
    uint32_t step = ch;
    uint32_t right = ch > 1 ? 1 : 0;

    if (frames == 0) {
        if (room == 0) return DECODE_ACTIVE;
        if (dsd.sample_bytes < bpf && window >= bpf) {
            // What is left of the sample data is not a whole frame.
            LOGI("end of track samples");
            dsd.sample_bytes = 0;
            return DECODE_ACTIVE;
        }
        // A frame across the wrap point, or the stream ends inside one:
        // gather it, completed with DSD silence.
        uint32_t real = static_cast<uint32_t>(std::min<uint64_t>({used, dsd.sample_bytes, bpf}));
        if (real == 0) return DECODE_ACTIVE;
        dsd.scratch.assign(bpf, 0x69);
        codec_gather(0, dsd.scratch.data(), real);
        src = dsd.scratch.data();
        frames = 1;
        used_bytes = real;
    }

    build_frames(dsd, dst, src, src + right, step, frames);
    codec_consume(used_bytes);
    if (dsd.sample_bytes <= used_bytes) {
        LOGI("end of track samples");
        dsd.sample_bytes = 0;
    } else {
        dsd.sample_bytes -= used_bytes;
    }
    codec_commit(frames);
    LOGSD("write %u frames", frames);
    return DECODE_ACTIVE;
}
}  // namespace

// Sets the track up in the output. Input lock held.
static void start_track(DsdState &dsd) {
    LOGI("setting track_start");
    dsd.track_format = codec_start_dsd_track(dsd.sample_rate, native_rate);
    if (dsd.track_format == PCM)
        LOGI("DSD to PCM output");
    else
        LOGI("DSD%u stream, format: %s, rate: %uHz\n", dsd.sample_rate / 44100, format_name(dsd.track_format),
             native_rate(dsd.track_format, dsd.sample_rate));
}

static DecodePhase dsd_decode(DsdState &dsd) {
    auto g = codec_input_lock();
    if (!dsd.buffer_l || !dsd.buffer_r) return DECODE_FAILED;
    bool ended = codec_input_ended();
    if ((ended && codec_input_used() == 0) || (!codec_new_stream() && dsd.sample_bytes == 0)) return DECODE_DONE;

    if (dsd.consume) {
        uint32_t n = std::min(dsd.consume, codec_input_used());
        LOGD("consume: %u of %u", n, dsd.consume);
        codec_consume(n);
        dsd.consume -= n;
        if (dsd.consume) return DECODE_ACTIVE;
    }

    if (codec_new_stream()) {
        uint32_t before = codec_input_used();
        int r = read_header(dsd);
        if (r < 0) return DECODE_FAILED;
        if (r == 0) {
            // A header that can no longer complete holds no audio.
            if (ended && !dsd.consume && codec_input_used() == before) {
                LOGI("no dsd data in stream");
                return DECODE_DONE;
            }
            return DECODE_ACTIVE;
        }
        start_track(dsd);
    }

    if (dsd.type == TYPE_DSF) return decode_dsf(dsd);
    if (dsd.type == TYPE_DSDIFF) return decode_dsdiff(dsd);
    return DECODE_FAILED;
}

constexpr const CodecOps &DSD_OPS = CODEC_OPS<DsdState, dsd_open, dsd_close, dsd_decode>;

int read_header(const CodecEntry &codec) {
    return codec.ops == &DSD_OPS ? read_header(*static_cast<DsdState *>(codec.state)) : -1;
}

CodecPtr register_dsd() {
    CodecPtr c = codec_make<DsdState>('d', "dsf,dff", 8192, 32768, DSD_OPS);
    if (!c) return nullptr;
    LOGI("using dsd to decode dsf,dff");
    return c;
}
