// Ogg Opus through opusfile, fed from streambuf by a read callback only.
// Opus decodes at 48000 Hz whatever rate its header records.
#include <opus/opusfile.h>

#include <memory>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/ogg_common.h"
#include "stream/stream_api.h"

static LogLevel &loglevel = loglevel_decode;

constexpr uint32_t OPUS_RATE = 48000;

struct OpusFileFree {
    void operator()(OggOpusFile *f) const { op_free(f); }
};

struct OpusState {
    std::unique_ptr<OggOpusFile, OpusFileFree> file;
    int channels = 0;
};

static OpusState *opus;

static int opus_read(void *, unsigned char *ptr, int nbytes) {
    if (nbytes <= 0) return 0;
    return static_cast<int>(codec_read(ptr, static_cast<size_t>(nbytes)));
}

static void opus_open(uint8_t, uint8_t, uint8_t, uint8_t) { opus->file.reset(); }

static void opus_close() { opus->file.reset(); }

// Mixing down is not done: the widening knows one or two channels only.
static bool too_many_channels(int channels) {
    if (channels <= 2) return false;
    LOGW("too many channels: %d", channels);
    return true;
}

static DecodePhase opus_decompress() {
    bool ended;
    // Once open, the library holds input of its own: it says when it is done.
    if (decode_status.new_stream && codec_input_finished(&ended)) return DECODE_DONE;

    if (decode_status.new_stream) {
        OpusFileCallbacks cb = {opus_read, nullptr, nullptr, nullptr};
        int err = 0;
        opus->file.reset(op_open_callbacks(&streambuf, &cb, nullptr, 0, &err));
        if (codec_cancelled()) return DECODE_ACTIVE;
        if (!opus->file) {
            LOGW("open_callbacks error: %d", err);
            return DECODE_DONE;
        }
        const OpusHead *head = op_head(opus->file.get(), -1);
        LOGI("setting track_start");
        codec_start_track(OPUS_RATE);
        opus->channels = head->channel_count;
        if (too_many_channels(opus->channels)) return DECODE_FAILED;
    }

    OggTarget t = ogg_target();
    int link = -1;
    int r = op_read(opus->file.get(), t.samples, static_cast<int>(t.frames * opus->channels), &link);
    if (codec_cancelled()) return DECODE_ACTIVE;
    codec_input_finished(&ended);

    if (r > 0) {
        // A chained link may bring another channel count; the samples are
        // laid out by the link they came from.
        const OpusHead *head = op_head(opus->file.get(), link);
        if (head && head->channel_count != opus->channels) {
            LOGI("channels change: %d -> %d", opus->channels, head->channel_count);
            opus->channels = head->channel_count;
            if (too_many_channels(opus->channels)) return DECODE_FAILED;
        }
        ogg_write_frames(t, static_cast<uint32_t>(r), opus->channels);
    } else if (r == 0) {
        if (ended) {
            LOGI("partial decode");
            return DECODE_DONE;
        }
        LOGI("no frame decoded");
    } else if (r == OP_HOLE) {
        LOGD("hole in stream");
    } else {
        LOGI("op_read error: %d", r);
        return DECODE_DONE;
    }
    return DECODE_ACTIVE;
}

static CodecEntry opus_entry = {'u', "ops", 4096, 20480, opus_open, opus_close, opus_decompress};

CodecEntry *register_opus() {
    static OpusState state;
    opus = &state;
    LOGI("using opus to decode ops");
    return &opus_entry;
}
