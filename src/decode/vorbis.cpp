// Ogg Vorbis through vorbisfile, fed through codec_read by a read callback only,
// so the library takes the stream as unseekable.
#include <vorbis/vorbisfile.h>

#include <memory>
#include <new>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/ogg_common.h"

static LogLevel &loglevel = loglevel_decode;

// An opened file: ov_clear frees what ov_open_callbacks made.
struct VorbisClear {
    void operator()(OggVorbis_File *f) const {
        ov_clear(f);
        delete f;
    }
};

struct VorbisState {
    std::unique_ptr<OggVorbis_File, VorbisClear> file;
    int channels = 0;
};

static size_t vorbis_read(void *ptr, size_t size, size_t nmemb, void *) {
    if (size == 0) return 0;
    return codec_read(ptr, size * nmemb) / size;
}

static void vorbis_open(VorbisState &vorbis, uint8_t, uint8_t, uint8_t, uint8_t) { vorbis.file.reset(); }

static void vorbis_close(VorbisState &vorbis) { vorbis.file.reset(); }

static bool too_many_channels(int channels) {
    if (channels <= 2) return false;
    LOGW("too many channels: %d", channels);
    return true;
}

static DecodePhase vorbis_decode(VorbisState &vorbis) {
    bool ended;
    // Once open, the library holds input of its own: it says when it is done.
    if (codec_new_stream() && codec_input_finished(&ended)) return DECODE_DONE;

    if (codec_new_stream()) {
        ov_callbacks cb = {vorbis_read, nullptr, nullptr, nullptr};
        std::unique_ptr<OggVorbis_File> file(new (std::nothrow) OggVorbis_File());
        if (!file) return DECODE_FAILED;
        // The source is never read through (vorbis_read knows its input), but
        // the library reads nothing from a null one.
        int err = ov_open_callbacks(&vorbis, file.get(), nullptr, 0, cb);
        // A failed open has freed what it made itself.
        if (err == 0) vorbis.file.reset(file.release());
        if (codec_cancelled()) return DECODE_ACTIVE;
        if (err < 0) {
            // Not a stream of this codec: garbage, not a track that ended.
            LOGW("open_callbacks error: %d", err);
            return DECODE_FAILED;
        }
        vorbis_info *info = ov_info(vorbis.file.get(), -1);
        LOGI("setting track_start");
        codec_start_track(static_cast<uint32_t>(info->rate));
        vorbis.channels = info->channels;
        if (too_many_channels(vorbis.channels)) return DECODE_FAILED;
    }

    if (!vorbis.file) return DECODE_FAILED;
    OggTarget t = ogg_target();
    int bitstream = 0;
    long r = ov_read(vorbis.file.get(), reinterpret_cast<char *>(t.samples),
                     static_cast<int>(t.frames * vorbis.channels * 2), 0, 2, 1, &bitstream);
    if (codec_cancelled()) return DECODE_ACTIVE;
    codec_input_finished(&ended);

    if (r > 0) {
        // A chained link may bring another channel count; the samples are
        // laid out by the link they came from.
        vorbis_info *info = ov_info(vorbis.file.get(), -1);
        if (info && info->channels != vorbis.channels) {
            LOGI("channels change: %d -> %d", vorbis.channels, info->channels);
            vorbis.channels = info->channels;
            if (too_many_channels(vorbis.channels)) return DECODE_FAILED;
        }
        uint32_t frames = static_cast<uint32_t>(r / 2 / vorbis.channels);
        ogg_write_frames(t, frames, vorbis.channels);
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

CodecPtr register_vorbis() {
    CodecPtr c = codec_make<VorbisState>('o', "ogg", 4096, 20480,
                                         CODEC_OPS<VorbisState, vorbis_open, vorbis_close, vorbis_decode>);
    if (c) LOGI("using vorbis to decode ogg");
    return c;
}
