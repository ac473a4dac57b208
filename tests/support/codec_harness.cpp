#include "support/codec_harness.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "core/platform.h"
#include "core/ring.h"
#include "decode/codec_io.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "stream/stream.h"
#include "stream/stream_api.h"

CodecEntry *test_codec(const char *name) {
    static std::map<std::string, CodecPtr> made;
    auto at = made.find(name);
    if (at == made.end()) at = made.emplace(name, codec_register(name)).first;
    return at->second.get();
}

// Copies up to `limit` bytes of `input` from `pos` into streambuf, in
// contiguous pieces as the stream thread does. streambuf.lock held.
static size_t feed_ring(const std::vector<uint8_t> &input, size_t pos, size_t limit) {
    size_t fed = 0;
    while (fed < limit && pos + fed < input.size()) {
        size_t want = std::min(limit - fed, input.size() - pos - fed);
        size_t n = std::min<size_t>({want, ring_space(streambuf), ring_cont_write(streambuf)});
        if (n == 0) break;
        std::memcpy(streambuf.write_pos, input.data() + pos + fed, n);
        ring_advance_write(streambuf, static_cast<uint32_t>(n));
        fed += n;
    }
    return fed;
}

// Moves everything in outputbuf into `pending`. outputbuf.lock held.
static void drain_output(std::vector<uint8_t> &pending) {
    while (ring_used(outputbuf) > 0) {
        uint32_t n = ring_cont_read(outputbuf);
        pending.insert(pending.end(), outputbuf.read_pos, outputbuf.read_pos + n);
        ring_advance_read(outputbuf, n);
    }
}

namespace {
// The input side of a run: what the stream thread would do.
struct Feeder {
    const std::vector<uint8_t> &input;
    const CodecRunOptions &opts;
    size_t fed = 0;
    int passes = 0;  // feeds so far, bounded by opts.max_steps
};

// One piece of input, and the stream's end after the last. streambuf.lock held.
void feed_once(Feeder &f) {
    if (stream_status.state <= STREAM_DISCONNECTED) return;
    size_t n = feed_ring(f.input, f.fed, f.opts.feed_chunk ? f.opts.feed_chunk : f.input.size());
    f.fed += n;
    stream_status.bytes += n;
    if (f.fed >= f.input.size()) {
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_NORMAL;
    }
}

// A step that waits for input gets the next piece at once; the wait counts
// as a pass, and once they are used up the step is cancelled.
bool feed_in_step(void *context, uint32_t) {
    auto &f = *static_cast<Feeder *>(context);
    if (++f.passes >= f.opts.max_steps) return false;
    std::lock_guard<std::mutex> g(streambuf.lock);
    feed_once(f);
    return true;
}
}  // namespace

static void reset_records(const CodecRunOptions &opts) {
    ring_init(streambuf, opts.streambuf_size);
    ring_init(outputbuf, opts.outputbuf_size);

    char *header = stream_status.header;
    stream_status = StreamStatus{};
    stream_status.header = header;
    stream_status.state = opts.network ? STREAM_HTTP : STREAM_FILE;
    stream_status.disconnect = DISCONNECT_NORMAL;
    stream_status.is_file = !opts.network;

    output_status = OutputStatus{};
    std::copy(std::begin(opts.supported_rates), std::end(opts.supported_rates), output_status.supported_rates);
    output_status.default_rate = opts.supported_rates[0];
    output_status.dsd_format_wanted = opts.dsd_wanted;

    std::lock_guard<std::mutex> g(decode_status.mutex);
    decode_status.state = DECODE_IDLE;
    decode_status.new_stream = true;
    decode_status.direct = true;
    decode_status.process = false;
}

CodecRun run_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, uint8_t size, uint8_t rate,
                   uint8_t channels, uint8_t endianness, const CodecRunOptions &opts) {
    CodecRun run;
    reset_records(opts);
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        codec->open(size, rate, channels, endianness);
        decode_status.state = DECODE_ACTIVE;
    }

    std::vector<uint8_t> pending;
    Feeder feeder{input, opts};
    for (; feeder.passes < opts.max_steps; feeder.passes++) {
        uint32_t bytes;
        bool ended;
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            feed_once(feeder);
            bytes = ring_used(streambuf);
            ended = stream_status.state <= STREAM_DISCONNECTED;
        }
        uint32_t space;
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            space = ring_space(outputbuf);
        }
        {
            std::lock_guard<std::mutex> g(decode_status.mutex);
            uint32_t needed = decode_status.direct ? codec->min_space : process_status.max_out_frames * FRAME_BYTES;
            if (decode_status.state == DECODE_ACTIVE && space > needed && (bytes > codec->min_read_bytes || ended)) {
                DecodePhase phase;
                if (!decode_run_step(codec, StepWait{feed_in_step, &feeder}, &phase)) {
                    run.steps++;
                    run.result = DECODE_ACTIVE;
                    break;  // the passes ran out inside the step
                }
                decode_status.state = phase;
                run.steps++;
            }
            run.result = decode_status.state;
        }
        // The step waits for something outside (the index fetcher): as the
        // decode thread would, give it time.
        if (decode_step_wait_taken()) sleep_ms(1);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            if (output_status.track_start) {
                run.track_rates.push_back(output_status.rate_next);
                output_status.track_start = nullptr;
            }
            drain_output(pending);
        }
        if (run.result != DECODE_ACTIVE) break;
    }

    size_t count = pending.size() / sizeof(int32_t);
    run.samples.resize(count);
    if (count) std::memcpy(run.samples.data(), pending.data(), count * sizeof(int32_t));
    run.dsd_format = output_status.dsd_format_next;

    std::lock_guard<std::mutex> g(decode_status.mutex);
    codec->close();
    decode_status.state = DECODE_IDLE;
    return run;
}

IndexFromFile::IndexFromFile(const std::string &path) {
    stream_private::index_init();
    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_private::StreamOrigin &origin = stream_private::fetch().origin;
    origin = stream_private::StreamOrigin{};
    origin.file = true;
    origin.request = path;
}

IndexFromFile::~IndexFromFile() {
    stream_private::index_close();
    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_private::fetch().origin = stream_private::StreamOrigin{};
}
