// Ogg Vorbis through vorbisfile, fed from streambuf by a read callback only,
// so the library takes the stream as unseekable.
#include <vorbis/vorbisfile.h>

#include <memory>
#include <new>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/ogg_common.h"
#include "stream/stream_api.h"

static LogLevel &loglevel = loglevel_decode;

struct VorbisState {
    std::unique_ptr<OggVorbis_File> file;
    bool opened = false;
    std::unique_ptr<int16_t[]> scratch;
    int channels = 0;
};

static VorbisState *vorbis;

static size_t vorbis_read(void *ptr, size_t size, size_t nmemb, void *) {
    if (size == 0) return 0;
    return codec_read(ptr, size * nmemb) / size;
}

static void clear_stream() {
    if (vorbis->opened) {
        ov_clear(vorbis->file.get());
        vorbis->opened = false;
    }
}

static void vorbis_open(uint8_t, uint8_t, uint8_t, uint8_t) {
    if (!vorbis->file) {
        vorbis->file.reset(new (std::nothrow) OggVorbis_File());
        vorbis->scratch.reset(new (std::nothrow) int16_t[OGG_SCRATCH_BYTES / sizeof(int16_t)]);
    } else {
        clear_stream();
    }
}

static void vorbis_close() {
    clear_stream();
    vorbis->file.reset();
    vorbis->scratch.reset();
}

static bool too_many_channels(int channels) {
    if (channels <= 2) return false;
    LOGW("too many channels: %d", channels);
    return true;
}

static DecodePhase vorbis_decode() {
    if (!vorbis->file || !vorbis->scratch) return DECODE_FAILED;
    bool ended;
    // Once open, the library holds input of its own: it says when it is done.
    if (decode_status.new_stream && codec_input_finished(&ended)) return DECODE_DONE;

    if (decode_status.new_stream) {
        ov_callbacks cb = {vorbis_read, nullptr, nullptr, nullptr};
        int err = ov_open_callbacks(&streambuf, vorbis->file.get(), nullptr, 0, cb);
        vorbis->opened = err == 0;
        if (codec_cancelled()) return DECODE_ACTIVE;
        if (err < 0) {
            LOGW("open_callbacks error: %d", err);
            return DECODE_DONE;
        }
        vorbis_info *info = ov_info(vorbis->file.get(), -1);
        LOGI("setting track_start");
        ogg_start_track(static_cast<uint32_t>(info->rate));
        vorbis->channels = info->channels;
        if (too_many_channels(vorbis->channels)) return DECODE_FAILED;
    }

    bool direct = decode_status.direct;
    OggTarget t = ogg_target(vorbis->scratch.get(), direct);
    int bitstream = 0;
    long r = ov_read(vorbis->file.get(), reinterpret_cast<char *>(t.samples),
                     static_cast<int>(t.frames * vorbis->channels * 2), 0, 2, 1, &bitstream);
    if (codec_cancelled()) return DECODE_ACTIVE;
    // Before outputbuf.lock: streambuf.lock is never taken inside it.
    codec_input_finished(&ended);

    if (r > 0) {
        // A chained link may bring another channel count; the samples are
        // laid out by the link they came from.
        vorbis_info *info = ov_info(vorbis->file.get(), -1);
        if (info && info->channels != vorbis->channels) {
            LOGI("channels change: %d -> %d", vorbis->channels, info->channels);
            vorbis->channels = info->channels;
            if (too_many_channels(vorbis->channels)) return DECODE_FAILED;
        }
        uint32_t frames = static_cast<uint32_t>(r / 2 / vorbis->channels);
        ogg_write_frames(direct, t.samples, frames, vorbis->channels);
    } else if (r == 0) {
        if (ended) {
            LOGI("partial decode");
            return DECODE_DONE;
        }
        LOGI("no frame decoded");
    } else if (r == OV_HOLE) {
        LOGD("hole in stream");
    } else {
        LOGI("ov_read error: %d", static_cast<int>(r));
        return DECODE_DONE;
    }
    return DECODE_ACTIVE;
}

static CodecEntry vorbis_entry = {'o', "ogg", 4096, 20480, vorbis_open, vorbis_close, vorbis_decode};

CodecEntry *register_vorbis() {
    static VorbisState state;
    vorbis = &state;
    LOGI("using vorbis to decode ogg");
    return &vorbis_entry;
}
