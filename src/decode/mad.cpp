// MP3 decoding with libmad: drops a leading ID3v2 tag, plays LAME-encoded
// files gaplessly from their header and converts libmad's fixed point.
#include <mad.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/mpeg.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

constexpr uint32_t READ_SIZE = 2048;
constexpr uint32_t MAD_DELAY = 529;
constexpr uint32_t MPEG1_L3_FRAMES = 1152;
// The longest synth of one MPEG frame.
constexpr uint32_t MAX_SYNTH_FRAMES = 1152;
constexpr int MAX_RECOVERIES_PER_STEP = 64;

struct MadState {
    std::unique_ptr<uint8_t[]> read_buf;
    uint32_t read_len = 0;
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    bool lib_ready = false;
    mad_error last_error = MAD_ERROR_NONE;
    int tag_check = 0;
    uint32_t consume = 0;
    uint32_t skip = 0;
    uint64_t samples = 0;
    uint32_t padding = 0;
    // `samples` came from a LAME header: once it runs out, later frames are
    // padding too (the padding may span more than one frame).
    bool end_limit = false;
    // The zero guard is in read_buf already: it goes in once per stream.
    bool guard_added = false;
    uint32_t since_frame = 0;  // bytes taken in since the last frame that followed a frame
    // The sync was lost since the last frame (or none came yet): garbage
    // holds a frame header that decodes now and then, never two in a row.
    bool lost = true;

    MadState() = default;
    MadState(const MadState &) = delete;
    MadState &operator=(const MadState &) = delete;
    ~MadState();
};

int32_t mad_scale(int32_t fixed) {
    int64_t s = static_cast<int64_t>(fixed) + (1 << (MAD_F_FRACBITS - 24));
    if (s >= MAD_F_ONE)
        s = MAD_F_ONE - 1;
    else if (s < -MAD_F_ONE)
        s = -MAD_F_ONE;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(s) >> (MAD_F_FRACBITS + 1 - 24)) << 8);
}

static bool is_frame_start(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

bool parse_lame_header(const uint8_t *p, uint32_t bytes, LameTrims *trims) {
    if (bytes <= 180 || !is_frame_start(p)) return false;
    // Side information of a stereo MPEG-1 frame is 32 bytes, of a mono one 17.
    uint32_t tag;
    if (!std::memcmp(p + 36, "Xing", 4) || !std::memcmp(p + 36, "Info", 4))
        tag = 36;
    else if (!std::memcmp(p + 21, "Xing", 4) || !std::memcmp(p + 21, "Info", 4))
        tag = 21;
    else
        return false;

    uint8_t flags = p[tag + 7];
    uint32_t pos = tag + 8;
    uint32_t frame_count = 0;
    if (flags & 0x01) {
        frame_count = get_be32(p + pos);
        pos += 4;
    }
    if (flags & 0x02) pos += 4;
    if (flags & 0x04) pos += 100;
    if (flags & 0x08) pos += 4;
    // At most 36 + 8 + 112 + 4 + 24 bytes: within the 181 checked above.
    if (std::memcmp(p + pos, "LAME", 4)) return false;

    const uint8_t *d = p + pos + 21;
    uint32_t delay = d[0] * 16u + d[1] / 16u;
    uint32_t pad = (d[1] % 16u) * 256u + d[2];
    delay += MAD_DELAY;
    pad = pad > MAD_DELAY ? pad - MAD_DELAY : 0;

    trims->delay = delay;
    trims->skip = delay + MPEG1_L3_FRAMES;
    trims->samples = static_cast<uint32_t>(frame_count * MPEG1_L3_FRAMES - delay - pad);
    trims->padding = pad;
    return true;
}

namespace {
// Input lock held.
void check_lame_header(MadState &mad, uint32_t bytes) {
    LameTrims t;
    if (!parse_lame_header(codec_input_at(), bytes, &t)) return;
    mad.skip = t.skip;
    mad.samples = t.samples;
    mad.padding = t.padding;
    mad.end_limit = true;
    LOGI("gapless: skip: %u samples: %llu delay: %u padding: %u", mad.skip,
         static_cast<unsigned long long>(mad.samples), t.delay, mad.padding);
}
}  // namespace

static void finish_lib(MadState &mad) {
    if (!mad.lib_ready) return;
    mad_synth_finish(&mad.synth);
    mad_frame_finish(&mad.frame);
    mad_stream_finish(&mad.stream);
    mad.lib_ready = false;
}

MadState::~MadState() { finish_lib(*this); }

static void mad_codec_open(MadState &mad, uint8_t, uint8_t, uint8_t, uint8_t) {
    if (!mad.read_buf) mad.read_buf.reset(new (std::nothrow) uint8_t[READ_SIZE + MAD_BUFFER_GUARD]);
    mad.tag_check = 1;
    mad.consume = 0;
    mad.skip = MAD_DELAY;
    mad.samples = 0;
    mad.padding = 0;
    mad.end_limit = false;
    mad.read_len = 0;
    mad.last_error = MAD_ERROR_NONE;
    mad.guard_added = false;
    mad.since_frame = 0;
    mad.lost = true;
    // The stream keeps libmad's main-data buffer from the last track.
    finish_lib(mad);
    mad_stream_init(&mad.stream);
    mad_frame_init(&mad.frame);
    mad_synth_init(&mad.synth);
    mad.lib_ready = true;
}

static void mad_codec_close(MadState &mad) {
    finish_lib(mad);
    mad.read_buf.reset();
}

static void start_track(uint32_t rate) {
    LOGI("setting track_start");
    codec_start_track(rate);
}

// Writes `frames` frames of the synth from frame `from`.
static void write_synth(const MadState &mad, uint32_t from, uint32_t frames) {
    const mad_fixed_t *left = mad.synth.pcm.samples[0] + from;
    const mad_fixed_t *right = mad.synth.pcm.samples[mad.synth.pcm.channels - 1] + from;
    while (frames > 0) {
        CodecSpan span = codec_span();
        uint32_t n = std::min(frames, span.frames);
        if (n == 0) break;
        int32_t *dst = span.at;
        for (uint32_t i = 0; i < n; i++) {
            *dst++ = mad_scale(*left++);
            *dst++ = mad_scale(*right++);
        }
        frames -= n;
        codec_commit(n);
    }
}

static DecodePhase mad_decode(MadState &mad) {
    if (!mad.read_buf || !mad.lib_ready) return DECODE_FAILED;
    bool eos = false;
    {
        auto g = codec_input_lock();
        uint32_t bytes = codec_input_window();

        if (mad.tag_check) {
            if (mad.tag_check == 1) {
                mad.consume = check_id3_tag(bytes);
                mad.tag_check = 2;
            }
            if (mad.consume > 0) {
                uint32_t n = std::min(mad.consume, bytes);
                LOGD("consume: %u of %u", n, mad.consume);
                codec_consume(n);
                mad.consume -= n;
                // A stream that ends inside the tag has nothing to play.
                if (n == 0 && codec_input_ended()) return DECODE_DONE;
                return DECODE_ACTIVE;
            }
            if (mad.tag_check == 2) {
                // Radio streams interleave metadata; their first bytes say nothing of the track.
                if (!codec_input_has_metadata()) check_lame_header(mad, bytes);
                mad.tag_check = 0;
            }
        }

        if (mad.stream.next_frame && mad.read_len > 0) {
            uint32_t used = static_cast<uint32_t>(mad.stream.next_frame - mad.read_buf.get());
            mad.read_len -= used;
            std::memmove(mad.read_buf.get(), mad.stream.next_frame, mad.read_len);
        }

        bytes = std::min(bytes, READ_SIZE > mad.read_len ? READ_SIZE - mad.read_len : 0);
        std::memcpy(mad.read_buf.get() + mad.read_len, codec_input_at(), bytes);
        mad.read_len += bytes;
        codec_consume(bytes);
        mad.since_frame += bytes;
        if (mad.since_frame > CODEC_NO_FRAME_LIMIT) {
            LOGW("no frame in %u bytes - giving up", mad.since_frame);
            return DECODE_FAILED;
        }

        if (codec_input_ended() && codec_input_used() == 0) {
            eos = true;
            LOGD("end of stream");
            if (!mad.guard_added) {
                std::memset(mad.read_buf.get() + mad.read_len, 0, MAD_BUFFER_GUARD);
                mad.read_len += MAD_BUFFER_GUARD;
                mad.guard_added = true;
            }
        }
    }
    mad_stream_buffer(&mad.stream, mad.read_buf.get(), mad.read_len);

    // Recoverable errors (lost sync advances one byte) are passed over in
    // the same step, a bounded number of times: one byte per step made a
    // stream of garbage cost a step per byte.
    int recovered = 0;
    for (bool first = true;; first = false) {
        // Stop before a frame whose synth might not fit; it stays in read_buf.
        if (!first && codec_room() < MAX_SYNTH_FRAMES) return DECODE_ACTIVE;

        if (mad_frame_decode(&mad.frame, &mad.stream) == -1) {
            mad_error err = mad.stream.error;
            DecodePhase result;
            if (err == MAD_ERROR_BUFLEN && !eos) {
                // A frame longer than the whole read buffer can never be
                // completed: drop a byte so that libmad looks for the next sync.
                if (mad.read_len >= READ_SIZE && mad.stream.next_frame == mad.read_buf.get()) {
                    LOGD("frame longer than the read buffer - skipping a byte");
                    mad.stream.next_frame = mad.read_buf.get() + 1;
                }
                result = DECODE_ACTIVE;
            } else if (eos && (err == MAD_ERROR_BUFLEN || err == MAD_ERROR_LOSTSYNC || err == MAD_ERROR_BADBITRATE)) {
                result = DECODE_DONE;
            } else if (!MAD_RECOVERABLE(err)) {
                LOGI("mad_frame_decode error: %s - stopping decoder", mad_stream_errorstr(&mad.stream));
                result = DECODE_DONE;
            } else {
                if (err != mad.last_error) LOGD("mad_frame_decode error: %s", mad_stream_errorstr(&mad.stream));
                mad.last_error = err;
                mad.lost = true;
                if (++recovered < MAX_RECOVERIES_PER_STEP) continue;
                result = DECODE_ACTIVE;
            }
            mad.last_error = err;
            return result;
        }

        mad_synth_frame(&mad.synth, &mad.frame);
        if (!mad.lost) mad.since_frame = 0;
        mad.lost = false;

        if (codec_new_stream()) start_track(mad.synth.pcm.samplerate);

        uint32_t frames = mad.synth.pcm.length;
        uint32_t room = codec_room();
        if (frames > room) {
            LOGW("too many samples - dropping samples");
            frames = room;
        }

        uint32_t from = 0;
        if (mad.skip > 0) {
            uint32_t n = std::min(mad.skip, frames);
            LOGD("gapless: skipping %u frames at start", n);
            from = n;
            frames -= n;
            mad.skip -= n;
        }

        if (mad.end_limit) {
            if (mad.samples < frames) {
                LOGD("gapless: trimming %u frames from end", static_cast<uint32_t>(frames - mad.samples));
                frames = static_cast<uint32_t>(mad.samples);
            }
            mad.samples -= frames;
            const uint8_t *next = mad.stream.next_frame;
            bool frame_follows = next && next + 1 < mad.stream.bufend && is_frame_start(next);
            if (mad.samples > 0 && eos && !frame_follows) {
                LOGD("gapless: early end - trimming padding from end");
                frames = frames >= mad.padding ? frames - mad.padding : 0;
                mad.samples = 0;
            }
        }

        LOGSD("write %u frames", frames);
        write_synth(mad, from, frames);
    }
}

CodecPtr register_mad() {
    CodecPtr c = codec_make<MadState>('m', "mp3", 2048, 206800,
                                      CODEC_OPS<MadState, mad_codec_open, mad_codec_close, mad_decode>);
    if (c) LOGI("using mad to decode mp3");
    return c;
}
