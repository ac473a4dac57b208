#include "decode/ogg_common.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/ring.h"
#include "decode/codec_io.h"
#include "output/output_api.h"
#include "process/process_api.h"

static LogLevel &loglevel = loglevel_decode;

void ogg_start_track(uint32_t rate) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    codec_start_track(rate);
}

OggTarget ogg_target(int16_t *scratch, bool direct) {
    OggTarget t;
    if (direct) {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        t.frames = std::min(ring_space(outputbuf), ring_cont_write(outputbuf)) / FRAME_BYTES;
        t.samples = scratch;
    } else {
        t.frames = process_status.max_in_frames;
        t.samples = reinterpret_cast<int16_t *>(process_status.inbuf);
    }
    t.frames = std::min(t.frames, OGG_MAX_FRAMES);
    return t;
}

// Last sample first, so that widening in place never overwrites a sample
// before it is read.
static void widen(const int16_t *src, int32_t *dst, uint32_t frames, int channels) {
    for (uint32_t i = frames; i-- > 0;) {
        if (channels == 2) {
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

void ogg_write_frames(bool direct, const int16_t *src, uint32_t frames, int channels) {
    if (direct) {
        // Widened into the free part of the ring without the lock (only this
        // thread writes there, and a flush waits for the step); the lock only
        // publishes the frames.
        uint8_t *at;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            at = outputbuf.write_pos;
        }
        widen(src, reinterpret_cast<int32_t *>(at), frames, channels);
        std::lock_guard<std::mutex> g(outputbuf.lock);
        ring_advance_write(outputbuf, frames * FRAME_BYTES);
    } else {
        widen(src, reinterpret_cast<int32_t *>(process_status.inbuf), frames, channels);
        process_status.in_frames = frames;
    }
    LOGSD("wrote %u frames", frames);
}
