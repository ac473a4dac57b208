/*
 * Runs codecs and the stream reader on fuzz input and aborts when one breaks a rule. For a codec,
 * the entry is wrapped so that each decode step passes through a timing check, while the shared
 * harness feeds the data. For a stream, the wire bytes go through a socket pair, and one loop
 * plays server, control loop and consumer in turn. Everything works on the process-wide rings and
 * stream_status, so inputs must run one after another, and fuzz_setup has to come before any use
 * of the rings.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "decode/codec_io.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream.h"
#include "stream/stream_api.h"
#include "support/codec_harness.h"

namespace {

// stream_status holds just a pointer to this buffer, so code that resets the struct must put the
// pointer back.
char header_storage[STREAM_HEADER_SIZE];

// Generous: a step under the sanitizers on a loaded machine, not a speed
// figure. A step beyond it is a hang.
constexpr uint32_t STEP_LIMIT_MS = 5000;

// The codec behind TIMED_OPS. Its callbacks are plain function pointers without captures, so they
// reach the codec through this global, which fuzz_codec sets before each run.
const CodecEntry *real_codec = nullptr;
uint64_t steps_after_end = 0;

// Runs one step of the real codec and checks its duration and result. Whether the stream has ended
// is sampled before the step, so steps_after_end counts just those steps that began after the end.
DecodePhase timed_decode(void *) {
    bool ended;
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        // Relies on the order of StreamPhase: the phases up to STREAM_DISCONNECTED count as ended.
        ended = stream_status.state <= STREAM_DISCONNECTED;
    }
    uint32_t start = clock_ms();
    // Without a wait: a read of an empty streambuf returns at once.
    DecodePhase r = DECODE_ACTIVE;
    decode_run_step(real_codec, StepWait{}, &r);
    // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to 10
    // gives 16.
    uint32_t spent = clock_ms() - start;
    FUZZ_CHECK(spent <= STEP_LIMIT_MS, "decode step of '%c' took %u ms", real_codec->id, spent);
    FUZZ_CHECK(r == DECODE_ACTIVE || r == DECODE_DONE || r == DECODE_FAILED, "decode step returned %d",
               static_cast<int>(r));
    if (ended) steps_after_end++;
    return r;
}

// The real codec's open and close, its decode step timed.
constexpr CodecOps TIMED_OPS = {
    [](void *, uint8_t size, uint8_t rate, uint8_t channels, uint8_t endianness) {
        real_codec->open(size, rate, channels, endianness);
    },
    [](void *) { real_codec->close(); },
    timed_decode,
    nullptr,
};

}  // namespace

// The first call decides: later ones return at once, including those made by fuzz_codec and
// fuzz_stream. A target that wants another ring size must therefore call this first, as
// control_fuzz does with 65536 bytes.
void fuzz_setup(uint32_t streambuf_bytes) {
    static bool done = false;
    if (done) return;
    done = true;
    // QUORVEL_FUZZ_LOG=debug keeps the program's log for looking into a finding.
    const char *log = std::getenv("QUORVEL_FUZZ_LOG");
    LogLevel level = log && !std::strcmp(log, "debug") ? LOG_DEBUG : LOG_ERROR;
    loglevel_plexo = loglevel_stream = loglevel_decode = loglevel_output = level;
    ring_init(streambuf, streambuf_bytes);
    ring_init(outputbuf, 1u << 20);
    stream_status = StreamStatus{};
    stream_status.header = header_storage;
}

// Doesn't return: the abort is what makes the fuzzer record the input. Text beyond 511 characters
// is cut, and with the 19 of the prefix it fits in line.
void fuzz_fail(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The sanitizer's report descriptor stays open when the fuzzer closes
    // stderr to silence the program's log.
    char line[560];
    std::snprintf(line, sizeof line, "fuzz check failed: %s", text);
    __sanitizer_report_error_summary(line);
    std::abort();
}

// Empties the ring, moves its start to the given offset and stores the data there, so that a read
// can meet the wrap at any place. Returns the bytes stored, fewer than size when the ring fills
// up.
uint32_t fuzz_fill_streambuf(const uint8_t *data, size_t size, uint32_t offset) {
    ring_flush(streambuf);
    std::lock_guard<std::mutex> g(streambuf.lock);
    // Also keeps the modulo below from dividing by zero.
    if (streambuf.size < 2) return 0;
    offset %= streambuf.size;
    // Equal positions mean an empty ring, so both have to move together.
    streambuf.read_pos = streambuf.write_pos = streambuf.data + offset;
    uint32_t total = 0;
    while (total < size) {
        // Capped while still a size_t; a plain cast would cut off the high bits of a large
        // remainder.
        uint32_t left = static_cast<uint32_t>(std::min<size_t>(size - total, UINT32_MAX));
        uint32_t n = std::min({ring_space(streambuf), ring_cont_write(streambuf), left});
        if (n == 0) break;
        std::memcpy(streambuf.write_pos, data + total, n);
        ring_advance_write(streambuf, n);
        total += n;
    }
    return total;
}

// Input that doesn't parse is passed over without a finding.
void fuzz_codec(const CodecEntry *entry, const uint8_t *data, size_t size) {
    CodecFuzzInput in;
    if (!entry || !parse_codec_fuzz_input(data, size, &in)) return;
    fuzz_setup();
    // Keeps the codec's id and its read and space limits, so the harness treats the wrapper like
    // the original; just the operations differ.
    CodecEntry wrapped{entry->id, entry->types, entry->min_read_bytes, entry->min_space, &TIMED_OPS, nullptr};
    real_codec = entry;
    steps_after_end = 0;
    CodecRun run = run_codec_fuzz_input(&wrapped, in);
    FUZZ_CHECK(run.result != DECODE_ACTIVE, "codec '%c' still active after %llu steps past the end of the stream",
               entry->id, static_cast<unsigned long long>(steps_after_end));
    // Samples come in stereo pairs, so an odd count means half a frame was written.
    FUZZ_CHECK(run.samples.size() % 2 == 0, "odd sample count %zu", run.samples.size());
}

// Returns what came out: response head, metadata blocks, audio bytes, final phase and reason. A
// write_chunk of 0 offers all the remaining bytes in one send.
StreamFeed fuzz_stream(const uint8_t *wire, size_t size, StreamPhase start, bool cont_wait, uint32_t meta_interval,
                       size_t write_chunk) {
    fuzz_setup();
    StreamFeed out;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fuzz_fail("socketpair failed");
    set_nonblocking(pair[0]);
    set_nonblocking(pair[1]);
    ring_flush(streambuf);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_private::Fetch &cur = stream_private::fetch();
        cur.fd = pair[0];
        cur.ssl = nullptr;
        cur.endtok = 0;
        char *header = stream_status.header;
        stream_status = StreamStatus{};
        stream_status.header = header;
        stream_status.state = start;
        stream_status.cont_wait = cont_wait;
        // A stream that starts with its headers gets the interval later, when the loop below
        // answers STREAM_AWAIT_CONT.
        if (start != STREAM_READ_HEADERS) stream_status.meta_interval = stream_status.meta_next = meta_interval;
    }

    size_t written = 0;
    bool shut = false;
    bool ended = false;
    // Each pass moves at least one byte once all is written; the slack
    // covers passes that find nothing to read yet.
    const size_t max_passes = 2 * size + 20000;
    for (size_t pass = 0; pass < max_passes && !ended; pass++) {
        if (written < size) {
            size_t n = std::min(size - written, write_chunk ? write_chunk : size);
            // This thread is also the reader, so a full socket must not block it; what wasn't
            // taken is sent in a later pass. MSG_NOSIGNAL turns a write to a descriptor the reader
            // has closed into an error instead of SIGPIPE.
            ssize_t w = send(pair[1], wire + written, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) written += static_cast<size_t>(w);
        }
        if (written == size && !shut) {
            // Tells the reader that the stream is over, once the last byte is written; with an
            // empty input that is in the first pass.
            shutdown(pair[1], SHUT_WR);
            shut = true;
        }

        std::unique_lock<std::mutex> lk(streambuf.lock);
        StreamStatus &st = stream_status;
        // The control loop's share: cont, the RESP and META reports.
        if (st.state == STREAM_AWAIT_CONT) {
            st.state = STREAM_BUFFERING;
            st.meta_interval = st.meta_next = meta_interval;
        }
        if (st.headers_complete && !st.sent_headers) {
            FUZZ_CHECK(!out.head_complete, "a second response head");
            out.head_complete = true;
            out.head.assign(st.header, st.header_len);
            st.sent_headers = true;
        }
        // Metadata arrives in the same buffer as the response head, so it is copied out before the
        // next read_available can overwrite it.
        if (st.meta_send) {
            out.metas.emplace_back(st.header, st.header_len);
            st.meta_send = false;
        }
        // Comes before the descriptor check, so bytes delivered by the last read are still
        // collected.
        while (ring_used(streambuf) > 0) {
            uint32_t n = ring_cont_read(streambuf);
            out.body.insert(out.body.end(), streambuf.read_pos, streambuf.read_pos + n);
            ring_advance_read(streambuf, n);
        }
        if (stream_private::fetch().fd < 0) {
            ended = true;
            out.end_state = st.state;
            out.reason = st.disconnect;
            break;
        }
        // STREAM_AWAIT_CONT was answered above, so an open stream must be in a later phase here.
        FUZZ_CHECK(st.state > STREAM_AWAIT_CONT, "stream phase %d with an open descriptor", st.state);

        lk.unlock();
        pollfd p{pair[0], POLLIN, 0};
        // Doesn't wait while there are bytes left to send, since this thread has to send them.
        int r = poll_one(&p, 1, written < size ? 0 : 10);
        lk.lock();
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        stream_private::read_available(lk);
        FUZZ_CHECK(st.header_len < STREAM_HEADER_SIZE, "header length %u", st.header_len);
        // The length byte counts units of 16 bytes, so a block has at most 255 x 16 = 4080.
        FUZZ_CHECK(st.meta_left <= 255 * 16, "metadata left %u", st.meta_left);
    }
    closesocket(pair[1]);
    std::lock_guard<std::mutex> g(streambuf.lock);
    if (!ended) {
        stream_private::close_current();
        fuzz_fail("stream of %zu bytes did not end within %zu passes", size, max_passes);
    }
    // The counter covers audio alone; metadata and its length bytes must not show up in it.
    FUZZ_CHECK(stream_status.bytes == out.body.size(), "bytes counted %llu, delivered %zu",
               static_cast<unsigned long long>(stream_status.bytes), out.body.size());
    return out;
}

// Splits a body in one straight pass, with no ring or socket. With interval 4, a body of 4 audio
// bytes, a length byte of 2 and 32 bytes of text gives 4 bytes of audio and one block; then audio
// goes on. Interval 0 means audio throughout.
void icy_split(const uint8_t *body, size_t size, uint32_t interval, std::vector<uint8_t> *audio,
               std::vector<std::string> *metas) {
    size_t pos = 0;
    while (pos < size) {
        size_t n = interval ? std::min<size_t>(interval, size - pos) : size - pos;
        audio->insert(audio->end(), body + pos, body + pos + n);
        pos += n;
        // Audio that ends right at the interval has no length byte behind it to read.
        if (!interval || pos >= size) break;
        size_t meta = body[pos++] * 16u;
        // A zero length means no block here, and the next audio follows directly.
        if (meta == 0) continue;
        if (size - pos < meta) break;  // cut short: never forwarded
        metas->emplace_back(reinterpret_cast<const char *>(body + pos), meta);
        pos += meta;
    }
}
