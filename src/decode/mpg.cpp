// MP3 decoding with libmpg123 in feed mode: the library parses frames and
// tags itself; the codec pushes bytes in and takes stereo samples out.
#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/mpeg.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

constexpr uint32_t MAX_FEED = 512;
constexpr uint32_t MAX_OUT = 32768;

struct MpgDelete {
    void operator()(mpg123_handle *h) const { mpg123_delete(h); }
};

struct MpgState {
    std::unique_ptr<mpg123_handle, MpgDelete> handle;
    bool short_samples = false;
    uint32_t since_frame = 0;  // bytes fed since the library last gave samples
    uint32_t tag_bytes = 0;    // the leading ID3v2 tag, skipped by the library itself
    bool tag_checked = false;
    bool force_short = false;  // 16-bit output even where 32-bit is offered (tests)
};

void mpg_widen(uint8_t *buf, uint32_t samples) {
    // Last to first: each 32-bit result covers only samples already widened.
    for (uint32_t i = samples; i-- > 0;) {
        int16_t v;
        std::memcpy(&v, buf + static_cast<size_t>(i) * 2, sizeof v);
        int32_t w = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
        std::memcpy(buf + static_cast<size_t>(i) * 4, &w, sizeof w);
    }
}

static void mpg_open(MpgState &mpg, uint8_t, uint8_t, uint8_t, uint8_t) {
    mpg.handle.reset();
    mpg.short_samples = mpg.force_short || !mpg123_feature(MPG123_FEATURE_OUTPUT_32BIT);
    mpg.since_frame = 0;
    mpg.tag_checked = false;
    mpg.tag_bytes = 0;

    int err = MPG123_OK;
    mpg.handle.reset(mpg123_new(nullptr, &err));
    if (!mpg.handle) {
        LOGW("new error: %s", mpg123_plain_strerror(err));
        return;
    }

    // Stereo only: the library spreads mono to both channels.
    mpg123_format_none(mpg.handle.get());
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    int enc = mpg.short_samples ? MPG123_ENC_SIGNED_16 : MPG123_ENC_SIGNED_32;
    for (size_t i = 0; i < count; i++) mpg123_format(mpg.handle.get(), rates[i], MPG123_STEREO, enc);

    err = mpg123_open_feed(mpg.handle.get());
    if (err != MPG123_OK) LOGW("open feed error: %s", mpg123_plain_strerror(err));
}

static void mpg_codec_close(MpgState &mpg) { mpg.handle.reset(); }

static DecodePhase mpg_decode(MpgState &mpg) {
    auto sg = codec_input_lock();

    uint32_t bytes = codec_input_window();
    if (!mpg.tag_checked && bytes > 10) {
        mpg.tag_bytes = check_id3_tag(bytes);
        mpg.tag_checked = true;
    }
    // The library decodes straight into the destination.
    CodecSpan span = codec_span();
    uint32_t space = span.frames * FRAME_BYTES;
    auto *out = reinterpret_cast<uint8_t *>(span.at);
    bytes = std::min(bytes, MAX_FEED);
    // Whole frames only: the library copies out any byte count asked for.
    space = std::min(space, MAX_OUT) / FRAME_BYTES * FRAME_BYTES;
    if (mpg.short_samples) space = space / 2;
    // Until the library knows the format, only feed it.
    if (codec_new_stream()) space = 0;

    size_t done = 0;
    // Without a handle the input is only used up.
    int ret = MPG123_BAD_HANDLE;
    if (mpg.handle) ret = mpg123_decode(mpg.handle.get(), codec_input_at(), bytes, out, space, &done);

    if (ret == MPG123_NEW_FORMAT) {
        if (codec_new_stream()) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mpg.handle.get(), &rate, &channels, &encoding);
            LOGI("setting track_start");
            codec_start_track(static_cast<uint32_t>(rate));
        } else {
            LOGW("format change mid stream - not supported");
        }
    }

    if (mpg.short_samples) {
        mpg_widen(out, static_cast<uint32_t>(done / 2));
        done *= 2;
    }

    codec_consume(bytes);
    codec_commit(static_cast<uint32_t>(done / FRAME_BYTES));

    LOGSD("write %u frames", static_cast<uint32_t>(done / FRAME_BYTES));

    if (ret == MPG123_DONE || (bytes == 0 && done == 0 && codec_input_ended())) {
        LOGI("stream complete");
        return DECODE_DONE;
    }
    if (done || ret == MPG123_NEW_FORMAT) {
        mpg.since_frame = 0;
        mpg.tag_bytes = 0;
    } else {
        mpg.since_frame += bytes;
    }
    if (mpg.since_frame > static_cast<uint64_t>(CODEC_NO_FRAME_LIMIT) + mpg.tag_bytes) {
        LOGW("no frame in %u bytes - giving up", mpg.since_frame);
        return DECODE_FAILED;
    }
    if (ret == MPG123_ERR) {
        LOGW("Error");
        return DECODE_DONE;
    }
    return DECODE_ACTIVE;
}

constexpr const CodecOps &MPG_OPS = CODEC_OPS<MpgState, mpg_open, mpg_codec_close, mpg_decode>;

void mpg_force_short_samples(const CodecEntry &codec, bool on) {
    if (codec.ops == &MPG_OPS) static_cast<MpgState *>(codec.state)->force_short = on;
}

CodecPtr register_mpg() {
    // The library's tables, once per process.
    [[maybe_unused]] static const int initialised = mpg123_init();
    MpgState *mpg = nullptr;
    CodecPtr c = codec_make<MpgState>('m', "mp3", 512, 32768, MPG_OPS, &mpg);
    if (!c) return nullptr;
    mpg->short_samples = !mpg123_feature(MPG123_FEATURE_OUTPUT_32BIT);
    LOGI("using mpg to decode mp3");
    return c;
}
