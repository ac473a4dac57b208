// Ogg Opus through opusfile, fed through codec_read by a read callback only.
// Opus decodes at 48000 Hz whatever rate its header records.
#include <opus/opusfile.h>

#include <algorithm>
#include <memory>

#include "core/bytes.h"
#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/ogg_common.h"

static LogLevel &loglevel = loglevel_decode;

constexpr uint32_t OPUS_RATE = 48000;

struct OpusFileFree {
    void operator()(OggOpusFile *f) const { op_free(f); }
};

struct OpusDecoderFree {
    void operator()(OpusDecoder *d) const { opus_decoder_destroy(d); }
};

struct OpusState {
    std::unique_ptr<OggOpusFile, OpusFileFree> file;
    int channels = 0;
    // The one-stream decoder of the link being played (see decode_packet).
    std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder;
    int decoder_channels = 0;
    opus_int32 decoder_serial = 0;
    bool decoder_ready = false;  // set up for the link of decoder_serial
};

static int opus_read(void *, unsigned char *ptr, int nbytes) {
    if (nbytes <= 0) return 0;
    return static_cast<int>(codec_read(ptr, static_cast<size_t>(nbytes)));
}

static void opus_open(OpusState &opus, uint8_t, uint8_t, uint8_t, uint8_t) {
    opus.file.reset();
    opus.decoder_ready = false;
}

static void opus_close(OpusState &opus) {
    opus.file.reset();
    opus.decoder.reset();
}

// The library decodes every stream as a multistream, and for each packet
// that path asks the processor for its features again (a trap into the
// hypervisor on a virtual machine: a third of the decoding's time). A stream
// of one or two channels in one Opus stream, which is what is played, is
// decoded here with a plain decoder of its own, sample for sample the same.
static int decode_packet(void *context, OpusMSDecoder *, void *pcm, const ogg_packet *op, int samples, int channels,
                         int format, int link) {
    OpusState &opus = *static_cast<OpusState *>(context);
    OggOpusFile *file = opus.file.get();
    const OpusHead *head = op_head(file, link);
    if (format != OP_DEC_FORMAT_FLOAT || !head || head->mapping_family != 0 || head->stream_count != 1 ||
        channels != head->channel_count || channels > 2) {
        return OP_DEC_USE_DEFAULT;
    }
    // Each link of a chain has a serial number of its own and starts afresh.
    opus_int32 serial = op_serialno(file, link);
    if (!opus.decoder || opus.decoder_channels != channels) {
        int err = 0;
        opus.decoder.reset(opus_decoder_create(static_cast<opus_int32>(OPUS_RATE), channels, &err));
        if (!opus.decoder) return err < 0 ? err : OPUS_ALLOC_FAIL;
        opus.decoder_channels = channels;
        opus.decoder_ready = false;
    } else if (!opus.decoder_ready || serial != opus.decoder_serial) {
        opus_decoder_ctl(opus.decoder.get(), OPUS_RESET_STATE);
        opus.decoder_ready = false;
    }
    if (!opus.decoder_ready) {
        // The header's gain, as the library applies it by default.
        opus_decoder_ctl(opus.decoder.get(), OPUS_SET_GAIN(head->output_gain));
        opus.decoder_serial = serial;
        opus.decoder_ready = true;
    }
    int r = opus_decode_float(opus.decoder.get(), op->packet, static_cast<opus_int32>(op->bytes),
                              static_cast<float *>(pcm), samples, 0);
    if (r < 0) return r;
    return r == samples ? 0 : OPUS_INTERNAL_ERROR;
}

// Mixing down is not done: the widening knows one or two channels only.
static bool too_many_channels(int channels) {
    if (channels <= 2) return false;
    LOGW("too many channels: %d", channels);
    return true;
}

// Turns `frames` frames of float samples at `samples` into output frames in
// place, last first so that a mono sample is read before its frame is
// written, and commits them.
static void write_float_frames(float *samples, uint32_t frames, int channels) {
    auto *out = reinterpret_cast<int32_t *>(samples);
    for (uint32_t i = frames; i-- > 0;) {
        if (channels == 2) {
            int32_t r = float_to_s32(samples[2 * i + 1]);
            int32_t l = float_to_s32(samples[2 * i]);
            out[2 * i + 1] = r;
            out[2 * i] = l;
        } else {
            int32_t v = float_to_s32(samples[i]);
            out[2 * i + 1] = v;
            out[2 * i] = v;
        }
    }
    codec_commit(frames);
}

static DecodePhase opus_decompress(OpusState &opus) {
    bool ended;
    // Once open, the library holds input of its own: it says when it is done.
    if (codec_new_stream() && codec_input_finished(&ended)) return DECODE_DONE;

    if (codec_new_stream()) {
        OpusFileCallbacks cb = {opus_read, nullptr, nullptr, nullptr};
        int err = 0;
        opus.file.reset(op_open_callbacks(&opus, &cb, nullptr, 0, &err));
        if (codec_cancelled()) return DECODE_ACTIVE;
        if (!opus.file) {
            // Not a stream of this codec: garbage, not a track that ended.
            LOGW("open_callbacks error: %d", err);
            return DECODE_FAILED;
        }
        op_set_decode_callback(opus.file.get(), decode_packet, &opus);
        const OpusHead *head = op_head(opus.file.get(), -1);
        LOGI("setting track_start");
        codec_start_track(OPUS_RATE);
        opus.channels = head->channel_count;
        if (too_many_channels(opus.channels)) return DECODE_FAILED;
    }

    // Float samples, as the library decodes them: its 16-bit output adds
    // dither and a soft clip, which cost more than the decoding's own
    // conversion and lose the bits below 16. A float takes a 32-bit
    // sample's room, so they are decoded in place.
    CodecSpan span = codec_span();
    auto *samples = reinterpret_cast<float *>(span.at);
    uint32_t frames = std::min(span.frames, OGG_MAX_FRAMES);
    int link = -1;
    int r = op_read_float(opus.file.get(), samples, static_cast<int>(frames * opus.channels), &link);
    if (codec_cancelled()) return DECODE_ACTIVE;
    codec_input_finished(&ended);

    if (r > 0) {
        // A chained link may bring another channel count; the samples are
        // laid out by the link they came from.
        const OpusHead *head = op_head(opus.file.get(), link);
        if (head && head->channel_count != opus.channels) {
            LOGI("channels change: %d -> %d", opus.channels, head->channel_count);
            opus.channels = head->channel_count;
            if (too_many_channels(opus.channels)) return DECODE_FAILED;
        }
        write_float_frames(samples, static_cast<uint32_t>(r), opus.channels);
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

CodecPtr register_opus() {
    CodecPtr c =
        codec_make<OpusState>('u', "ops", 4096, 20480, CODEC_OPS<OpusState, opus_open, opus_close, opus_decompress>);
    if (c) LOGI("using opus to decode ops");
    return c;
}
