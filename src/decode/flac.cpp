// FLAC and Ogg FLAC decoding with libFLAC's stream decoder, which pulls its
// input through codec_read and hands each decoded block to write_cb.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "decode/dsd_convert.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

// FLAC blocks hold at most 65535 frames.
constexpr uint32_t FLAC_MAX_BLOCK = 65535;

struct FlacDelete {
    void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
};

struct FlacState {
    std::unique_ptr<FLAC__StreamDecoder, FlacDelete> decoder;
    // The part of a block that found no room; written before the next block
    // is decoded, so blocks always reach the output whole and in order.
    std::unique_ptr<int32_t[]> pending;
    uint32_t pending_frames = 0;
    uint32_t pending_done = 0;
    bool ogg = false;          // the container the decoder was initialised for
    uint32_t since_frame = 0;  // bytes read outside metadata since the last frame
};

// libFLAC cannot be told "no input yet": given 0 bytes it takes the end of
// the stream. codec_read waits instead while the stream is open.
static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *want,
                                             void *client) {
    FlacState &flac = *static_cast<FlacState *>(client);
    *want = codec_read(buffer, *want);
    // Metadata blocks carry their length; anything else that long without
    // a frame is garbage.
    if (FLAC__stream_decoder_get_state(flac.decoder.get()) != FLAC__STREAM_DECODER_READ_METADATA) {
        flac.since_frame += static_cast<uint32_t>(*want);
        if (flac.since_frame > CODEC_NO_FRAME_LIMIT) {
            LOGW("no frame in %u bytes - giving up", flac.since_frame);
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
    }
    if (*want) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return codec_cancelled() ? FLAC__STREAM_DECODER_READ_STATUS_ABORT : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// Left-justifies `n` frames of the block from frame `from` into `dst`.
static void convert_frames(int32_t *dst, const FLAC__int32 *left, const FLAC__int32 *right, uint32_t from, uint32_t n,
                           uint32_t bits) {
    if (bits < 4 || bits > 32) {
        std::memset(dst, 0, static_cast<size_t>(n) * FRAME_BYTES);
        return;
    }
    // Unsigned shift: the library delivers sign-extended values.
    uint32_t shift = 32 - bits;
    for (uint32_t i = 0; i < n; i++) {
        *dst++ = static_cast<int32_t>(static_cast<uint32_t>(left[from + i]) << shift);
        *dst++ = static_cast<int32_t>(static_cast<uint32_t>(right[from + i]) << shift);
    }
}

// Writes what fits of the held-back frames. Returns true when none remain.
static bool write_pending(FlacState &flac) {
    flac.pending_done += codec_write(flac.pending.get() + static_cast<size_t>(flac.pending_done) * 2,
                                     flac.pending_frames - flac.pending_done);
    if (flac.pending_done < flac.pending_frames) return false;
    flac.pending_frames = flac.pending_done = 0;
    return true;
}

static void start_track(const FLAC__Frame *frame, const FLAC__int32 *left, const FLAC__int32 *right) {
    uint32_t rate = frame->header.sample_rate;
    LOGI("setting track_start");
    // The marker byte is the top byte of the 24-bit value, byte 2 of the
    // little-endian 32-bit sample.
    if (frame->header.bits_per_sample == 24 &&
        dop_detect(reinterpret_cast<const uint8_t *>(left) + 2, reinterpret_cast<const uint8_t *>(right) + 2, 4,
                   frame->header.blocksize)) {
        LOGI("file contains DOP");
        codec_start_dop_track(rate);
        return;
    }
    codec_start_track(rate);
}

static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                               const FLAC__int32 *const buffer[], void *client) {
    FlacState &flac = *static_cast<FlacState *>(client);
    uint32_t frames = frame->header.blocksize;
    uint32_t bits = frame->header.bits_per_sample;
    const FLAC__int32 *left = buffer[0];
    const FLAC__int32 *right = frame->header.channels >= 2 ? buffer[1] : buffer[0];

    flac.since_frame = 0;
    if (codec_new_stream()) start_track(frame, left, right);
    if (bits < 4 || bits > 32) LOGE("unsupported bits per sample: %u", bits);

    uint32_t done = 0;
    // Frames held back from an earlier block go first.
    if (write_pending(flac)) {
        while (done < frames) {
            CodecSpan span = codec_span();
            uint32_t n = std::min(span.frames, frames - done);
            if (n == 0) break;
            convert_frames(span.at, left, right, done, n, bits);
            codec_commit(n);
            done += n;
        }
    }
    if (done < frames) {
        uint32_t keep = frames - done;
        int32_t *dst = flac.pending.get() + static_cast<size_t>(flac.pending_frames) * 2;
        if (flac.pending_frames + keep <= FLAC_MAX_BLOCK) {
            convert_frames(dst, left, right, done, keep, bits);
            flac.pending_frames += keep;
        } else {
            LOGE("no room for block - dropping %u frames", keep);
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

static void error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *) {
    LOGI("flac error: %s", FLAC__StreamDecoderErrorStatusString[status]);
}

static void flac_open(FlacState &flac, uint8_t size, uint8_t, uint8_t, uint8_t) {
    if (!flac.pending) {
        flac.pending.reset(new (std::nothrow) int32_t[static_cast<size_t>(FLAC_MAX_BLOCK) * 2]);
    }
    flac.pending_frames = flac.pending_done = 0;
    // A reset decoder keeps the container of its first initialisation:
    // another container needs a new one.
    bool ogg = size == 'o';
    if (flac.decoder && flac.ogg != ogg) flac.decoder.reset();
    flac.ogg = ogg;
    flac.since_frame = 0;
    if (flac.decoder)
        FLAC__stream_decoder_reset(flac.decoder.get());
    else
        flac.decoder.reset(FLAC__stream_decoder_new());
    if (!flac.decoder || !flac.pending) {
        LOGE("unable to create flac decoder");
        return;
    }
    // A reset object keeps its first initialisation (ALREADY_INITIALIZED).
    if (ogg) {
        LOGD("ogg/flac container - using init_ogg_stream");
        FLAC__stream_decoder_init_ogg_stream(flac.decoder.get(), read_cb, nullptr, nullptr, nullptr, nullptr, write_cb,
                                             nullptr, error_cb, &flac);
    } else {
        FLAC__stream_decoder_init_stream(flac.decoder.get(), read_cb, nullptr, nullptr, nullptr, nullptr, write_cb,
                                         nullptr, error_cb, &flac);
    }
}

static void flac_close(FlacState &flac) {
    flac.decoder.reset();
    flac.pending_frames = flac.pending_done = 0;
}

static DecodePhase flac_decode(FlacState &flac) {
    if (!flac.decoder || !flac.pending) return DECODE_FAILED;

    // The rest of a block that did not fit; the library's state is looked
    // at again once it is out.
    if (flac.pending_frames) {
        write_pending(flac);
        return DECODE_ACTIVE;
    }

    FLAC__bool ok = FLAC__stream_decoder_process_single(flac.decoder.get());
    if (codec_cancelled()) return DECODE_ACTIVE;
    FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac.decoder.get());
    if (!ok && state != FLAC__STREAM_DECODER_END_OF_STREAM) {
        LOGI("flac error: %s", FLAC__StreamDecoderStateString[state]);
    }
    if (flac.pending_frames) return DECODE_ACTIVE;
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return DECODE_DONE;
    if (state > FLAC__STREAM_DECODER_END_OF_STREAM) return DECODE_FAILED;
    return DECODE_ACTIVE;
}

CodecPtr register_flac() {
    CodecPtr c =
        codec_make<FlacState>('f', "ogf,flc", 16384, 204800, CODEC_OPS<FlacState, flac_open, flac_close, flac_decode>);
    if (c) LOGI("using flac to decode ogf,flc");
    return c;
}
