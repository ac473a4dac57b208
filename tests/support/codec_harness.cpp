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
    int pieces = 0;  // since the last stall
    uint32_t seed;
};

uint32_t next_random(uint32_t &seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// The next piece of input, and the stream's end after the last; a stall
// brings nothing. streambuf.lock held.
void feed_once(Feeder &f) {
    if (stream_status.state <= STREAM_DISCONNECTED) return;
    if (f.opts.stall_every && f.pieces >= f.opts.stall_every) {
        f.pieces = 0;
        return;
    }
    size_t piece = f.input.size();
    if (f.opts.feed_chunk)
        piece = f.opts.random_pieces ? 1 + next_random(f.seed) % f.opts.feed_chunk : f.opts.feed_chunk;
    size_t n = feed_ring(f.input, f.fed, piece);
    f.fed += n;
    f.pieces++;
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

void reset_records(const CodecRunOptions &opts) {
    ring_init(streambuf, opts.streambuf_size);
    ring_init(outputbuf, opts.outputbuf_size);

    char *header = stream_status.header;
    stream_status = StreamStatus{};
    stream_status.header = header;
    stream_status.state = opts.network ? STREAM_HTTP : STREAM_FILE;
    stream_status.disconnect = DISCONNECT_NORMAL;
    stream_status.is_file = !opts.network;
    stream_status.meta_interval = opts.meta_interval;

    output_status = OutputStatus{};
    std::copy(std::begin(opts.supported_rates), std::end(opts.supported_rates), output_status.supported_rates);
    output_status.default_rate = opts.supported_rates[0];
    output_status.dsd_format_wanted = opts.dsd_wanted;

    std::lock_guard<std::mutex> g(decode_status.mutex);
    decode_status.state = DECODE_ACTIVE;
    decode_status.new_stream = true;
    decode_status.direct = !opts.processing;
    decode_status.process = false;
}

// What the step wrote: out of the processing input buffer or outputbuf.
void collect(const CodecRunOptions &opts, const std::vector<int32_t> &inbuf, std::vector<uint8_t> &pending) {
    if (opts.processing) {
        const auto *p = reinterpret_cast<const uint8_t *>(inbuf.data());
        pending.insert(pending.end(), p, p + static_cast<size_t>(process_status.in_frames) * FRAME_BYTES);
        process_status.in_frames = 0;
        return;
    }
    std::lock_guard<std::mutex> g(outputbuf.lock);
    drain_output(pending);
}

// The loop of a run, the records set up and the codec open.
CodecRun run_steps(const CodecEntry *codec, const std::vector<uint8_t> &input, const CodecRunOptions &opts) {
    CodecRun run;
    std::vector<int32_t> inbuf(static_cast<size_t>(opts.in_frames) * 2 + 2);
    process_status = ProcessStatus{};
    process_status.inbuf = reinterpret_cast<uint8_t *>(inbuf.data());
    process_status.max_in_frames = opts.in_frames;

    std::vector<uint8_t> pending;
    Feeder feeder{input, opts, 0, 0, 0, opts.random_pieces};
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
        bool stepped = false;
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
                stepped = true;
            }
            run.result = decode_status.state;
        }
        // The step waits for something outside (the index fetcher): as the
        // decode thread would, give it time.
        if (decode_step_wait_taken()) sleep_ms(1);
        size_t before = pending.size();
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            if (output_status.track_start) {
                run.track_rates.push_back(output_status.rate_next);
                output_status.track_start = nullptr;
            }
        }
        collect(opts, inbuf, pending);
        if (stepped) run.step_frames.push_back(static_cast<uint32_t>((pending.size() - before) / FRAME_BYTES));
        if (run.result != DECODE_ACTIVE) break;
    }

    size_t count = pending.size() / sizeof(int32_t);
    run.samples.resize(count);
    if (count) std::memcpy(run.samples.data(), pending.data(), count * sizeof(int32_t));
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        run.dsd_format = output_status.dsd_format_next;
        run.track_rate = output_status.rate_next;
    }
    process_status = ProcessStatus{};
    std::lock_guard<std::mutex> g(decode_status.mutex);
    decode_status.state = DECODE_IDLE;
    return run;
}
}  // namespace

CodecRun run_opened_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, const CodecRunOptions &opts) {
    reset_records(opts);
    return run_steps(codec, input, opts);
}

CodecRun run_codec(const CodecEntry *codec, const std::vector<uint8_t> &input, uint8_t size, uint8_t rate,
                   uint8_t channels, uint8_t endianness, const CodecRunOptions &opts) {
    reset_records(opts);
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        codec->open(size, rate, channels, endianness);
    }
    CodecRun run = run_steps(codec, input, opts);
    std::lock_guard<std::mutex> g(decode_status.mutex);
    codec->close();
    return run;
}

bool parse_codec_fuzz_input(const uint8_t *data, size_t size, CodecFuzzInput *out) {
    if (size < 5) return false;
    static const size_t chunks[8] = {0, 1, 7, 64, 509, 2048, 4096, 16384};
    CodecRunOptions &o = out->opts;
    o = CodecRunOptions{};
    o.network = data[0] & 1;
    o.feed_chunk = chunks[(data[0] >> 1) & 7];
    o.random_pieces = data[0] & 0x20 ? static_cast<uint32_t>(size) : 0;
    o.stall_every = data[0] & 0x40 ? 3 : 0;
    o.streambuf_size = 1u << 20;
    o.outputbuf_size = 1u << 20;
    const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    std::copy(std::begin(rates), std::end(rates), o.supported_rates);
    std::copy(data + 1, data + 5, out->format);
    out->stream.assign(data + 5, data + size);

    // Passes that only feed (pieces of one byte at the least, a stall after
    // every third), then the steps allowed once all is fed: a step that
    // consumes nothing and does not end the track would repeat for ever.
    size_t n = out->stream.size();
    size_t feed_passes = o.feed_chunk ? (o.random_pieces ? n : n / o.feed_chunk) + 2 : 2;
    if (o.stall_every) feed_passes += feed_passes / 3 + 1;
    o.max_steps = static_cast<int>(feed_passes + 2 * n + 2000);
    return true;
}

CodecRun run_codec_fuzz_input(const CodecEntry *entry, const CodecFuzzInput &in) {
    return run_codec(entry, in.stream, in.format[0], in.format[1], in.format[2], in.format[3], in.opts);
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
