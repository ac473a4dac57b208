/*
 * Plays one prepared stream through an opened codec on the calling thread, with no other thread
 * needed. It first puts the stream, output and processing records in a known state, then
 * alternates one decode step with emptying whichever buffer that step wrote to. Both paths append
 * to the same sample vector, from whose growth each step's frame count is derived.
 */
#include "support/codec_drive.h"

#include <algorithm>
#include <cstring>

#include "core/ring.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "stream/stream_api.h"

DriveResult drive_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, const DriveOptions &opts) {
    DriveResult d;
    // The spare 8 bytes and the 2 MiB minimum keep the ring larger than the input, as the one
    // memcpy below neither splits nor wraps: 3,000,000 bytes get a ring of 3,000,008.
    ring_init(streambuf, std::max<uint32_t>(static_cast<uint32_t>(input.size()) + 8, 2 * 1024 * 1024));
    ring_init(outputbuf, 8 * 1024 * 1024);
    // Two samples per frame; the extra pair keeps the vector non-empty when in_frames is 0.
    std::vector<int32_t> inbuf(static_cast<size_t>(opts.in_frames) * 2 + 2);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        // Assigning a fresh StreamStatus would lose the header pointer, so it is carried across
        // the reset.
        char *header = stream_status.header;
        stream_status = StreamStatus{};
        stream_status.header = header;
        if (!input.empty()) std::memcpy(streambuf.write_pos, input.data(), input.size());
        ring_advance_write(streambuf, static_cast<uint32_t>(input.size()));
        stream_status.bytes = input.size();
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_NORMAL;
        stream_status.meta_interval = opts.meta_interval;
    }
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_status = OutputStatus{};
        output_status.supported_rates[0] = 44100;
    }
    process_status = ProcessStatus{};
    process_status.inbuf = reinterpret_cast<uint8_t *>(inbuf.data());
    process_status.max_in_frames = opts.in_frames;

    std::lock_guard<std::mutex> g(decode_status.mutex);
    decode_status.state = DECODE_ACTIVE;
    decode_status.new_stream = true;
    decode_status.direct = !opts.processing;
    decode_status.process = false;
    for (int step = 0; step < opts.max_steps && d.result == DECODE_ACTIVE; step++) {
        // All input is there and the stream has ended: the step never waits.
        decode_run_step(codec, StepWait{}, &d.result);
        size_t before = d.samples.size();
        if (opts.processing) {
            // in_frames is the count left by the step; zeroing it afterwards gives the next step
            // the full capacity again.
            d.samples.insert(d.samples.end(), inbuf.begin(), inbuf.begin() + process_status.in_frames * 2);
            process_status.in_frames = 0;
        } else {
            std::lock_guard<std::mutex> og(outputbuf.lock);
            // ring_cont_read covers just the contiguous part, so wrapped data takes a second pass.
            while (ring_used(outputbuf)) {
                uint32_t n = ring_cont_read(outputbuf);
                const int32_t *p = reinterpret_cast<const int32_t *>(outputbuf.read_pos);
                d.samples.insert(d.samples.end(), p, p + n / 4);
                ring_advance_read(outputbuf, n);
            }
        }
        // Stereo samples halve to frames: 2304 new samples are 1152 frames, and a step that wrote
        // nothing records 0.
        d.step_frames.push_back(static_cast<uint32_t>((d.samples.size() - before) / 2));
    }
    decode_status.state = DECODE_IDLE;
    {
        std::lock_guard<std::mutex> og(outputbuf.lock);
        d.track_rate = output_status.rate_next;
    }
    // inbuf dies on return, so the global record must not keep pointing at it.
    process_status = ProcessStatus{};
    return d;
}
