// The index fetcher: reads the end of the current stream's resource for a
// decoder that met the audio before the index. One worker thread does it on
// a connection of its own (or from the local file), so neither the decoder
// nor the control loop waits and no lock is held while it does.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"
#include "stream/stream.h"
#include "stream/stream_api.h"

using namespace stream_private;

static LogLevel &loglevel = loglevel_stream;

// The whole fetch, from the connect to the last byte (the main connection's
// connect and handshake limits are as long each).
constexpr uint32_t INDEX_TIME_LIMIT_MS = 10000;
// The first suffix request when the resource's length is unknown.
constexpr uint32_t FIRST_SUFFIX = 64 * 1024;
// Longest single poll. A release, a newer request or the shutdown is noticed between polls, so
// within about this time while waiting on a socket.
constexpr uint32_t WAIT_STEP_MS = 100;
// range_request keeps its head buffer of HEAD_LIMIT + 1 bytes on this stack, so the two sizes have
// to be considered together.
constexpr size_t INDEX_STACK = 64 * 1024;
constexpr size_t HEAD_LIMIT = STREAM_HEADER_SIZE;

namespace {
// Copied out under the lock, so that the worker can run without it. An empty origin.request means
// no job.
struct Job {
    StreamOrigin origin;
    uint64_t offset = 0;
};

// The fetcher's state: guarded by `lock`, except what only the worker touches.
struct IndexFetcher {
    std::mutex lock;
    // False tells the worker to exit and makes new requests fail at once.
    bool running = false;
    // There is one slot: a newer request overwrites one that the worker has not yet taken.
    bool job_waiting = false;
    Job job;
    IndexPhase phase = INDEX_NONE;
    std::unique_ptr<uint8_t[]> data;
    uint32_t data_len = 0;
    char why[192] = "";
    // Bumped by every request and release; the worker drops a result of an older one.
    std::atomic<uint32_t> current{0};
    // Atomic, like `current`, because abandoned() reads it in the middle of a fetch without taking
    // the lock.
    std::atomic<bool> stopping{false};
    Thread worker;
    WakeEvent wake;
    uint32_t worker_job = 0;  // worker only: the generation it works for
};
IndexFetcher ix;

// For the worker thread only, since worker_job is not guarded. If the worker took generation 5 and
// a release raises `current` to 6, the fetch counts as given up.
bool abandoned() { return ix.stopping.load() || ix.current.load() != ix.worker_job || told_stopping(); }

// What one fetch produced.
struct Outcome {
    // Failure is the default, and a fetch sets INDEX_READY as its last step, so no early return
    // can pass for a success.
    IndexPhase phase = INDEX_FAILED;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t len = 0;
    char why[192] = "";
};

// The attribute lets the compiler check the arguments against the format. Text longer than `why`
// is cut off by vsnprintf and still terminated.
void fail(Outcome &o, IndexPhase p, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(Outcome &o, IndexPhase p, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(o.why, sizeof o.why, fmt, args);
    va_end(args);
    o.phase = p;
}

// --- one HTTP exchange ------------------------------------------------------

struct Connection {
    socket_t sock = INVALID_SOCK;
    SSL *ssl = nullptr;
    TlsPeerWatch tls_peer;   // written by the session's callbacks while it lives
    uint32_t deadline = 0;   // clock_ms() at the start plus the limit
    const char *error = "";  // why the last read failed
    Connection() = default;
    // A copy would shut down the same session and close the same socket a second time.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        // The session goes before the socket, because SSL_shutdown may still send its closing
        // message over it. It also goes before tls_peer, whose lifetime ends after this body and
        // which the callbacks write to.
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (sock_valid(sock)) closesocket(sock);
    }
    // The signed difference survives a wrap of the 32-bit clock: at 0xFFFFFFF0 with a deadline of
    // 0x10 it is -32, so not late yet.
    bool late() const { return static_cast<int32_t>(clock_ms() - deadline) >= 0; }
};

// Waits for the socket in short steps; false when the time is up or the
// fetch was given up.
bool wait_for(Connection &c, short events) {
    for (;;) {
        if (abandoned() || c.late()) return false;
        pollfd p{};
        p.fd = c.sock;
        p.events = events;
        // Bytes that the session has already decrypted no longer make the socket readable, and a
        // poll would wait for them in vain.
        if (c.ssl && (events & POLLIN) && SSL_pending(c.ssl) > 0) return true;
        // Errors and hang-ups also count as ready; the read or write that follows then reports
        // them.
        if (poll_one(&p, 1, static_cast<int>(WAIT_STEP_MS)) > 0) return true;
    }
}

// Negative, so that they cannot be confused with a byte count or with 0 for a closed connection.
constexpr int READ_TIMED_OUT = -1;
constexpr int READ_FAILED = -2;  // the cause in c.error

// >0 bytes, 0 closed, READ_TIMED_OUT (or given up) or READ_FAILED.
int read_some(Connection &c, void *buf, size_t len) {
    for (;;) {
        // Each retry comes back through here, so the deadline and a given-up fetch are checked
        // before every read.
        if (!wait_for(c, POLLIN)) return READ_TIMED_OUT;
        int n;
        if (c.ssl) {
            // SSL_get_error also looks at the thread's error queue, where an entry left by an
            // earlier call would be taken for a failure of this one.
            ERR_clear_error();
            n = SSL_read(c.ssl, buf, static_cast<int>(len));
            if (n > 0) return n;
            int e = SSL_get_error(c.ssl, n);
            // The peer closed the session properly, which is reported as 0 just as a plain socket
            // does.
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            c.error = e == SSL_ERROR_SYSCALL ? error_text(last_error()) : "TLS error";
            return READ_FAILED;
        }
        n = sock_recv(c.sock, buf, len);
        if (n >= 0) return n;
        int err = last_error();
        if (error_would_block(err)) continue;
        c.error = error_text(err);
        return READ_FAILED;
    }
}

bool write_all(Connection &c, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        if (!wait_for(c, POLLOUT)) return false;
        int n;
        if (c.ssl) {
            ERR_clear_error();
            n = SSL_write(c.ssl, text.data() + done, static_cast<int>(text.size() - done));
            if (n <= 0) {
                int e = SSL_get_error(c.ssl, n);
                // `done` has not moved, so the retry passes the same data and length again, as
                // OpenSSL expects of a repeated write.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
        } else {
            n = sock_send(c.sock, text.data() + done, text.size() - done);
            if (n < 0) {
                if (error_would_block(last_error())) continue;
                return false;
            }
        }
        // A send may take only part of the text; the next turn continues after it.
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

static bool starts_caseless(const char *text, const char *word) {
    // A text shorter than the word fails at its terminating zero, so nothing beyond it is read.
    for (; *word; text++, word++)
        if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*word)))
            return false;
    return true;
}

// The server's request with its Range line (if any) replaced by `range`.
std::string stream_private::index_with_range(const std::string &request, const char *range) {
    size_t end = request.find("\r\n\r\n");
    // Keeps the line end of the last header but not the blank line, so that the new Range line can
    // be added behind it.
    std::string head = end == std::string::npos ? request : request.substr(0, end + 2);
    if (end == std::string::npos && (head.size() < 2 || head.compare(head.size() - 2, 2, "\r\n") != 0)) head += "\r\n";
    std::string out;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        size_t next = eol == std::string::npos ? head.size() : eol + 2;
        std::string line = head.substr(pos, next - pos);
        // The first line is the request line and is kept whatever it says. "GET /a HTTP/1.0",
        // "Range: bytes=100-" with a `range` of "bytes=-65536" becomes "GET /a HTTP/1.0", "Range:
        // bytes=-65536".
        if (!(pos > 0 && line.size() >= 6 && starts_caseless(line.c_str(), "Range:"))) out += line;
        pos = next;
    }
    out += "Range: ";
    out += range;
    out += "\r\n\r\n";
    return out;
}

// Content-Range "bytes first-last/total" of a response head; false when
// absent or malformed. A total of "*" gives -1.
bool stream_private::index_content_range(const char *head, uint64_t *first, uint64_t *last, int64_t *total) {
    const char *p = find_caseless(head, "Content-Range:");
    if (!p) return false;
    p += 14;
    while (*p == ' ' || *p == '\t') p++;
    if (!starts_caseless(p, "bytes")) return false;
    p += 5;
    while (*p == ' ' || *p == '\t') p++;
    char *e;
    // strtoull would accept leading spaces and signs, turning "-5" into a huge number, so a digit
    // is required before each conversion.
    if (*p < '0' || *p > '9') return false;
    *first = std::strtoull(p, &e, 10);
    if (*e != '-' || e[1] < '0' || e[1] > '9') return false;
    *last = std::strtoull(e + 1, &e, 10);
    // With last at least as large as first, the caller can compute the length as last - first + 1.
    if (*e != '/' || *last < *first) return false;
    if (e[1] == '*') {
        *total = -1;
        return true;
    }
    if (e[1] < '0' || e[1] > '9') return false;
    *total = static_cast<int64_t>(std::strtoull(e + 1, nullptr, 10));
    // Positions count from 0, so the total has to exceed the last one: 900-999/1000 passes and
    // 900-999/999 does not. A total that turns negative in the conversion counts as unknown, like
    // "*".
    return *total < 0 || static_cast<uint64_t>(*total) > *last;
}

namespace {

// Connects as the main stream did, with its TLS session when it had one.
bool open_connection(const Job &j, Connection &c, Outcome &o) {
    const char *why = "";  // logged by the connect; the outcome says the rest
    c.sock = stream_connect_start(j.origin.addr, j.origin.port_net, &why);
    if (!sock_valid(c.sock)) {
        fail(o, INDEX_FAILED, "could not connect for the index");
        return false;
    }
    // The socket becomes writable when the connect has finished, well or badly, and its error then
    // tells which. -1 stands for no answer in time or a fetch given up.
    int err = wait_for(c, POLLOUT) ? sock_connect_error(c.sock) : -1;
    if (err != 0) {
        fail(o, INDEX_FAILED, "could not connect for the index: %s", err > 0 ? error_text(err) : "no answer");
        return false;
    }
    if (!j.origin.tls) return true;
    c.ssl = stream_tls_begin(c.sock, j.origin.request.c_str(), j.origin.addr, &c.tls_peer);
    if (!c.ssl) {
        fail(o, INDEX_FAILED, "no TLS session for the index");
        return false;
    }
    for (;;) {
        ERR_clear_error();
        // The handshake takes several rounds; after each, the session names the direction it waits
        // for. A return of 0 is a handshake that was shut down and is not tried again.
        int r = SSL_connect(c.ssl);
        if (r == 1) return true;
        int e = r < 0 ? SSL_get_error(c.ssl, r) : 0;
        bool again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        if (!again || !wait_for(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
            // If the certificate was rejected, its reason goes into the message, as the handshake
            // error alone would not show it.
            long verify = SSL_get_verify_result(c.ssl);
            fail(o, INDEX_FAILED, "the TLS handshake for the index failed%s%s", verify != X509_V_OK ? ": " : "",
                 verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
            return false;
        }
    }
}

// One range request; on a 206 the body from the range's first byte, which
// *first and *total describe. False (o filled in) otherwise.
bool range_request(const Job &j, const char *range, Outcome &o, uint64_t *first, int64_t *total) {
    Connection c;
    // The limit starts anew with each request, so a fetch that needs a second suffix request may
    // take up to twice as long. The connection is local and closes on every return.
    c.deadline = clock_ms() + INDEX_TIME_LIMIT_MS;
    if (!open_connection(j, c, o)) return false;
    std::string request = index_with_range(j.origin.request, range);
    LOGI("index request: %s", request.c_str());
    if (!write_all(c, request)) {
        fail(o, INDEX_FAILED, "could not send the range request");
        return false;
    }

    // One byte more than is read, for the terminator that strstr needs.
    char head[HEAD_LIMIT + 1];
    size_t got = 0, head_len = 0;
    while (head_len == 0) {
        // Checked before reading, because a read of 0 bytes would look like a closed connection.
        if (got == HEAD_LIMIT) {
            fail(o, INDEX_FAILED, "range response head too long");
            return false;
        }
        int n = read_some(c, head + got, HEAD_LIMIT - got);
        if (n == READ_FAILED) {
            fail(o, INDEX_FAILED, "the range connection failed in its head: %s", c.error);
            return false;
        }
        if (n <= 0) {
            fail(o, INDEX_FAILED, n == 0 ? "range response ended in its head" : "no range response within %u ms",
                 INDEX_TIME_LIMIT_MS);
            return false;
        }
        got += static_cast<size_t>(n);
        head[got] = '\0';
        // Searches from the start of the head, so a blank line split between two reads is found as
        // well.
        const char *end = std::strstr(head, "\r\n\r\n");
        if (end) head_len = static_cast<size_t>(end - head) + 4;
    }
    // The byte after the head may already belong to the body. It is replaced by a terminator while
    // the head is logged and parsed, and put back below before the body is copied.
    char saved = head[head_len];
    head[head_len] = '\0';
    LOGI("index response: %s", head);
    int status = 0;
    if (std::sscanf(head, "HTTP/%*s %d", &status) != 1) status = 0;
    uint64_t last;
    // Any other status, such as a 200 with the whole resource, does not deliver the range. This
    // gets its own phase so that stream_index_explain can give different advice from that for a
    // failed connection.
    if (status != 206 || !index_content_range(head, first, &last, total)) {
        fail(o, INDEX_NO_RANGES, "the server answered a range request with status %d%s", status,
             status == 206 ? " without a usable Content-Range" : ", not 206");
        return false;
    }
    head[head_len] = saved;
    // Both ends are included: 900-999 is 100 bytes. The size comes from the server and is checked
    // before anything is allocated for it.
    uint64_t want = last - *first + 1;
    if (want > INDEX_LIMIT) {
        fail(o, INDEX_FAILED, "the index would take %llu bytes, more than %u", static_cast<unsigned long long>(want),
             INDEX_LIMIT);
        return false;
    }
    o.bytes.reset(new (std::nothrow) uint8_t[want ? want : 1]);
    if (!o.bytes) {
        fail(o, INDEX_FAILED, "no memory for %llu bytes of index", static_cast<unsigned long long>(want));
        return false;
    }
    // The reads for the head may have brought the start of the body along. Bytes beyond the range
    // are left out.
    size_t have = std::min<size_t>(got - head_len, want);
    std::memcpy(o.bytes.get(), head + head_len, have);
    while (have < want) {
        size_t ask = std::min<size_t>(want - have, 65536);
        int n = read_some(c, o.bytes.get() + have, ask);
        // A body that ends early is a failure; part of an index is not handed on.
        if (n <= 0) {
            if (n == READ_FAILED)
                fail(o, INDEX_FAILED, "the range connection failed after %llu of %llu bytes: %s",
                     static_cast<unsigned long long>(have), static_cast<unsigned long long>(want), c.error);
            else
                fail(o, INDEX_FAILED, "the range response %s after %llu of %llu bytes", n == 0 ? "ended" : "stalled",
                     static_cast<unsigned long long>(have), static_cast<unsigned long long>(want));
            return false;
        }
        have += static_cast<size_t>(n);
    }
    o.len = static_cast<uint32_t>(want);
    return true;
}

// Moves the bytes from `skip` on to the front.
void keep_from(Outcome &o, uint64_t skip) {
    // With 65536 bytes from 934464 and an index at 950000, skip is 15536 and the last 50000 bytes
    // move to the front. A skip past the end leaves 0 bytes.
    uint32_t n = skip < o.len ? o.len - static_cast<uint32_t>(skip) : 0;
    std::memmove(o.bytes.get(), o.bytes.get() + (o.len - n), n);
    o.len = n;
}

void fetch_http(const Job &j, Outcome &o) {
    char range[64];
    uint64_t first = 0;
    int64_t total = -1;
    if (j.origin.length > 0) {
        uint64_t length = static_cast<uint64_t>(j.origin.length);
        // Also keeps the subtraction below from wrapping.
        if (j.offset >= length) {
            fail(o, INDEX_FAILED, "the index would start at %llu, past the end at %llu",
                 static_cast<unsigned long long>(j.offset), static_cast<unsigned long long>(length));
            return;
        }
        if (length - j.offset > INDEX_LIMIT) {
            fail(o, INDEX_FAILED, "the index would take %llu bytes, more than %u",
                 static_cast<unsigned long long>(length - j.offset), INDEX_LIMIT);
            return;
        }
        // The last position is included, hence length - 1: an index at 950000 of 1000000 bytes
        // asks for bytes=950000-999999.
        std::snprintf(range, sizeof range, "bytes=%llu-%llu", static_cast<unsigned long long>(j.offset),
                      static_cast<unsigned long long>(length - 1));
        if (!range_request(j, range, o, &first, &total)) return;
    } else {
        // No length known: a suffix request tells it; a second, longer one
        // follows when the first did not reach back to the index.
        uint64_t suffix = FIRST_SUFFIX;
        for (int tries = 0;; tries++) {
            std::snprintf(range, sizeof range, "bytes=-%llu", static_cast<unsigned long long>(suffix));
            if (!range_request(j, range, o, &first, &total)) return;
            // Example: of 1000000 bytes the first request returns those from 934464. For an index
            // at 900000 that is too late, so the second asks for the last 100000 and starts
            // exactly there. There is no third request.
            if (first <= j.offset || tries == 1) break;
            // Without a total the distance to the index cannot be worked out; the check after the
            // loop then reports the failure.
            if (total < 0 || static_cast<uint64_t>(total) <= j.offset) break;
            uint64_t need = static_cast<uint64_t>(total) - j.offset;
            if (need > INDEX_LIMIT) {
                fail(o, INDEX_FAILED, "the index would take %llu bytes, more than %u",
                     static_cast<unsigned long long>(need), INDEX_LIMIT);
                return;
            }
            suffix = need;
        }
    }
    // The start of the index is missing. Past this check, the subtraction for keep_from cannot
    // wrap.
    if (first > j.offset) {
        fail(o, INDEX_FAILED, "the range response starts at %llu, after the index at %llu",
             static_cast<unsigned long long>(first), static_cast<unsigned long long>(j.offset));
        return;
    }
    keep_from(o, j.offset - first);
    o.phase = INDEX_READY;
}

void fetch_file(const Job &j, Outcome &o) {
    bool irregular = false;
    // For a local file, origin.request holds the name to open instead of an HTTP request.
    socket_t f = file_open_read(j.origin.request.c_str(), &irregular);
    if (!sock_valid(f) || !file_seek(f, j.offset)) {
        if (sock_valid(f)) file_close(f);
        fail(o, INDEX_FAILED, "could not read the file at %llu", static_cast<unsigned long long>(j.offset));
        return;
    }
    // The extra byte tells an index of exactly INDEX_LIMIT bytes, which is accepted, from a longer
    // one.
    o.bytes.reset(new (std::nothrow) uint8_t[INDEX_LIMIT + 1]);
    if (!o.bytes) {
        file_close(f);
        fail(o, INDEX_FAILED, "no memory for the index");
        return;
    }
    size_t have = 0;
    for (;;) {
        long n = file_read(f, o.bytes.get() + have, INDEX_LIMIT + 1 - have);
        // The end of the file and a fetch given up both leave without a reason in `why`.
        // index_thread drops the partial bytes if a newer request or a release was the cause.
        if (n <= 0 || abandoned()) {
            if (n < 0) fail(o, INDEX_FAILED, "could not read the file's index");
            break;
        }
        have += static_cast<size_t>(n);
        if (have > INDEX_LIMIT) {
            fail(o, INDEX_FAILED, "the index takes more than %u bytes", INDEX_LIMIT);
            break;
        }
    }
    file_close(f);
    // A reason in `why` marks the failures from the loop above.
    if (o.why[0]) return;
    o.len = static_cast<uint32_t>(have);
    o.phase = INDEX_READY;
}

void *index_thread(void *) {
    for (;;) {
        Job j;
        {
            // The job and its generation are taken under one lock, so a request arriving now
            // cannot pair the old job with the new number.
            std::lock_guard<std::mutex> g(ix.lock);
            if (!ix.running) break;
            if (ix.job_waiting) {
                j = ix.job;
                ix.job_waiting = false;
                ix.worker_job = ix.current.load();
            }
        }
        // No job was taken in this turn: stream_index_fetch refuses an empty request, so emptiness
        // is a reliable mark. The wait happens without the lock.
        if (j.origin.request.empty()) {
            event_wait(ix.wake, -1);  // a request and the close signal it
            continue;
        }
        Outcome o;
        if (j.origin.file)
            fetch_file(j, o);
        else
            fetch_http(j, o);
        std::lock_guard<std::mutex> g(ix.lock);
        // Requests and releases raise `current` under this same lock, so an outdated result cannot
        // slip in after the check. A job that arrived meanwhile is picked up in the next turn.
        if (ix.current.load() != ix.worker_job) continue;  // asked for again or released meanwhile
        if (o.phase == INDEX_READY) {
            ix.data = std::move(o.bytes);
            ix.data_len = o.len;
            LOGI("index: %u bytes from %llu", ix.data_len, static_cast<unsigned long long>(j.offset));
        } else {
            // Copies the whole array, so both `why` arrays have to keep the same size.
            std::memcpy(ix.why, o.why, sizeof ix.why);
            LOGI("index: %s", ix.why);
        }
        ix.phase = o.phase;
        // Called with ix.lock held, here and in stream_index_fetch, so tell_index_ready must not
        // call back into a function that takes it.
        tell_index_ready();
    }
    return nullptr;
}

}  // namespace

void stream_index_fetch(uint64_t offset) {
    std::lock_guard<std::mutex> g(ix.lock);
    // Makes a fetch in progress give up and its result be dropped. The reset below also ends the
    // life of bytes handed out by an earlier stream_index_result.
    ix.current.fetch_add(1);
    ix.data.reset();
    ix.data_len = 0;
    ix.why[0] = '\0';
    const StreamOrigin &origin = fetch().origin;
    if (origin.request.empty() || !ix.running) {
        ix.phase = INDEX_FAILED;
        std::snprintf(ix.why, sizeof ix.why, "%s", ix.running ? "no stream to read it from" : "no index thread");
        tell_index_ready();  // the asking step may already idle for the result
        return;
    }
    // A copy, so the worker does not depend on what happens to the stream's own origin later.
    ix.job.origin = origin;
    ix.job.offset = offset;
    ix.job_waiting = true;
    ix.phase = INDEX_PENDING;
    event_signal(ix.wake);
}

IndexResult stream_index_result() {
    std::lock_guard<std::mutex> g(ix.lock);
    IndexResult r;
    r.phase = ix.phase;
    // Points into the fetcher's own buffer, which lasts until the next stream_index_fetch or
    // stream_index_release; the caller must not free it.
    r.data = ix.data.get();
    r.len = ix.data_len;
    r.why = ix.why;
    return r;
}

void stream_index_release() {
    std::lock_guard<std::mutex> g(ix.lock);
    ix.current.fetch_add(1);
    // A job the worker has not taken yet is withdrawn; one in progress notices the new generation
    // and gives up.
    ix.job_waiting = false;
    ix.phase = INDEX_NONE;
    ix.data.reset();
    ix.data_len = 0;
    ix.why[0] = '\0';
}

void stream_index_explain(const IndexResult &r) {
    if (r.phase == INDEX_NO_RANGES)
        LOGW(
            "the mp4 index (moov) follows the audio (mdat) and %s: the track cannot play without it; "
            "a file with the index first (moov before mdat) plays from any server",
            r.why);
    else
        LOGW("the mp4 index (moov) follows the audio (mdat) and could not be fetched: %s", r.why);
}

void stream_private::index_init() {
    {
        std::lock_guard<std::mutex> g(ix.lock);
        // Set before the thread starts, because the worker exits as soon as it finds this false.
        ix.running = true;
    }
    ix.stopping.store(false);
    // The event outlives index_close and is used again by a later index_init.
    if (!event_valid(ix.wake)) event_create(ix.wake);
    if (!thread_start(ix.worker, index_thread, nullptr, INDEX_STACK, "index")) {
        LOGE("unable to start index thread");
        std::lock_guard<std::mutex> g(ix.lock);
        // Without a worker a request would stay pending for ever; this way stream_index_fetch
        // fails it at once.
        ix.running = false;
    }
}

void stream_private::index_close() {
    {
        std::lock_guard<std::mutex> g(ix.lock);
        // The lock is released before the join, since the worker needs it to see this and exit.
        ix.running = false;
    }
    // `stopping` breaks off a fetch in progress, and the signal below wakes a worker that is idle.
    // Both have to come before the join, which would otherwise wait for the fetch to finish or
    // without end.
    ix.stopping.store(true);
    event_signal(ix.wake);
    thread_join(ix.worker);
    ix.worker = Thread{};
    // After the join no worker can publish a result any more, so the state stays empty.
    stream_index_release();
}
