/*
 * Lends a decoder the output's own memory for its 16-bit samples, then widens them there to 32-bit
 * stereo and commits them, so no second buffer is needed; ogg_target comes first, ogg_write_frames
 * after the decode.
 */
#include "decode/ogg_common.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "decode/codec_io.h"
#include "output/output_api.h"

static LogLevel &loglevel = loglevel_decode;

OggTarget ogg_target() {
    CodecSpan span = codec_span();
    return {reinterpret_cast<int16_t *>(span.at), std::min(span.frames, OGG_MAX_FRAMES)};
}

// Last sample first, so that widening in place never overwrites a sample
// before it is read.
static void widen(const int16_t *src, int32_t *dst, uint32_t frames, int channels) {
    for (uint32_t i = frames; i-- > 0;) {
        if (channels == 2) {
            // The sample lands in the top 16 bits, so 0x4000 becomes 0x40000000; shifting as
            // unsigned keeps negative samples well defined.
            int32_t r = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(src[2 * i + 1])) << 16);
            int32_t l = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(src[2 * i])) << 16);
            dst[2 * i + 1] = r;
            dst[2 * i] = l;
        } else {
            int32_t s = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(src[i])) << 16);
            dst[2 * i + 1] = s;
            dst[2 * i] = s;
        }
    }
}

// `frames` must not exceed t.frames, as each frame grows to eight bytes.
void ogg_write_frames(const OggTarget &t, uint32_t frames, int channels) {
    widen(t.samples, reinterpret_cast<int32_t *>(t.samples), frames, channels);
    codec_commit(frames);
    LOGSD("wrote %u frames", frames);
}
