// The stream fetcher: one thread moves the bytes of the current stream (a
// socket, a TLS session or a local file) into streambuf, reading the HTTP
// response head and ICY metadata on the way.
#include "stream/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "stream/stream_api.h"

using namespace stream_private;

static LogLevel &loglevel = loglevel_stream;

RingBuffer streambuf;
StreamStatus stream_status;

namespace {
// The most a body read takes at once.
constexpr uint32_t READ_PIECE = 64 * 1024;

// The fetcher's own state: the current stream and the thread that reads it.
struct Fetcher {
    Fetch current;  // streambuf.lock
    // A body read runs outside streambuf's lock: on loopback the kernel does
    // the peer's sending in the reader's call, milliseconds at a time, and
    // the control loop and the decoder must not wait that long for the lock.
    // The read holds io_lock instead, which close_current takes too, so a
    // descriptor is never closed (and its number reused) under a read.
    std::mutex io_lock;
    uint32_t io_closes = 0;       // close_current's count: changed under both locks
    uint8_t piece[READ_PIECE]{};  // where a body read lands; the thread's own
    // The shared client context, made by stream_tls_context.
    SSL_CTX *ssl_ctx = nullptr;
    std::mutex ssl_ctx_lock;
    StreamListener listener;
    bool running = false;  // streambuf.lock
    std::unique_ptr<char[]> header_storage;
    Thread thread;
    // Every wait of the thread ends on this event, with no time-out: a new
    // stream, cont, freed room, a taken header, a closed descriptor or close
    // signal it.
    WakeEvent wake;
    bool waiting_room = false;  // streambuf.lock: idle because streambuf is full
};
Fetcher fetcher;
}  // namespace

Fetch &stream_private::fetch() { return fetcher.current; }

void stream_set_listener(const StreamListener &l) { fetcher.listener = l; }

void stream_private::tell_changed() {
    if (fetcher.listener.changed) fetcher.listener.changed();
}

void stream_private::tell_input_arrived(uint32_t used) {
    if (fetcher.listener.input_arrived) fetcher.listener.input_arrived(used);
}

void stream_private::tell_index_ready() {
    if (fetcher.listener.index_ready) fetcher.listener.index_ready();
}

bool stream_private::told_stopping() { return fetcher.listener.stopping && fetcher.listener.stopping(); }

constexpr size_t STREAM_STACK = 64 * 1024;
constexpr uint32_t SHORT_SLEEP_MS = 10;

// --- I/O layer: plain socket or TLS session --------------------------------

namespace {
int conn_recv(SSL *s, socket_t sock, void *buf, size_t len) {
    if (!s) return sock_recv(sock, buf, len);
    ERR_clear_error();
    int n = SSL_read(s, buf, static_cast<int>(len));
    if (n <= 0 && SSL_get_error(s, n) == SSL_ERROR_ZERO_RETURN) return 0;
    return n;
}

// True when the negative result of the last conn_recv/conn_send only means "not now".
bool conn_would_block(SSL *s, int n) {
    if (!s) return error_would_block(last_error());
    int e = SSL_get_error(s, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

const char *conn_error_text(SSL *s, int n) {
    if (s && SSL_get_error(s, n) == SSL_ERROR_SSL) {
        const char *r = ERR_reason_error_string(ERR_peek_last_error());
        return r ? r : "TLS error";
    }
    return error_text(last_error());
}

int conn_send(SSL *s, socket_t sock, const void *data, size_t len) {
    if (!s) return sock_send(sock, data, len);
    // The retries are bounded: a peer that never lets the write through must
    // not hold the lock for ever.
    for (int tries = 0;; tries++) {
        ERR_clear_error();
        int n = SSL_write(s, data, static_cast<int>(len));
        if (n >= 0) return n;
        int e = SSL_get_error(s, n);
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && tries < TLS_WRITE_RETRIES) {
            sleep_ms(1);
            continue;
        }
        LOGI("SSL write error %d", e);
        return n;
    }
}

// Decrypted bytes already held by the session; lock held.
bool tls_has_buffered(SSL *s) { return s && SSL_pending(s) > 0; }

// `tls_buffered` is taken under the lock before the wait, so the session is
// never touched while another thread may free it.
// The wait also ends on the thread's wake event (*woken), so a stream
// replaced during it is served at once.
int poll_stream(bool tls_buffered, pollfd *pfd, int timeout_ms, bool *woken) {
    *woken = false;
    if (tls_buffered && (pfd->events & POLLIN)) {
        if (pfd->events & POLLOUT) poll_one(pfd, 1, 0);
        pfd->revents = POLLIN;
        return 1;
    }
    return poll_one_or_wake(pfd, fetcher.wake, timeout_ms, woken);
}
}  // namespace

// --- endings -------------------------------------------------------------------

void stream_private::close_current() {
    std::lock_guard<std::mutex> io(fetcher.io_lock);
    ++fetcher.io_closes;
    Fetch &cur = fetcher.current;
    if (cur.ssl) {
        SSL_shutdown(cur.ssl);
        SSL_free(cur.ssl);
        cur.ssl = nullptr;
    }
    if (sock_valid(cur.fd)) {
        if (stream_status.is_file)
            file_close(cur.fd);
        else
            closesocket(cur.fd);
        cur.fd = INVALID_SOCK;
    }
    ++cur.gen;
}

void stream_private::disconnect(StreamPhase state, DisconnectReason reason) {
    stream_status.state = state;
    stream_status.disconnect = reason;
    close_current();
    tell_input_arrived(UINT32_MAX);  // the end lifts the decoder's input condition
    tell_changed();
}

bool stream_disconnect() {
    Fetch &cur = fetcher.current;
    std::lock_guard<std::mutex> g(streambuf.lock);
    bool was_open = sock_valid(cur.fd);
    close_current();
    stream_status.state = STREAM_IDLE;
    tell_input_arrived(UINT32_MAX);
    // The thread may be polling the descriptor just closed.
    stream_wake_thread();
    return was_open;
}

// --- the passes ----------------------------------------------------------------

namespace {
uint32_t write_space() { return std::min(ring_space(streambuf), ring_cont_write(streambuf)); }
}  // namespace

bool stream_continue(uint32_t meta_interval) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    StreamStatus &st = stream_status;
    const bool before_head = st.state >= STREAM_SEND_REQUEST && st.cont_wait;
    if (st.state != STREAM_AWAIT_CONT && !before_head) return false;
    // Before the head the interval is in place when the body begins.
    if (st.state == STREAM_AWAIT_CONT) st.state = STREAM_BUFFERING;
    st.cont_wait = false;
    st.meta_interval = st.meta_next = meta_interval;
    stream_wake_thread();
    return true;
}

void stream_wake_thread() { event_signal(fetcher.wake); }

// Woken only once a quarter of the buffer is free: waking for every few
// bytes a decode step frees costs two thread switches per step.
void stream_room_freed() {
    if (fetcher.waiting_room && ring_space(streambuf) >= streambuf.size / 4) {
        fetcher.waiting_room = false;
        event_signal(fetcher.wake);
    }
}

static bool send_header() {
    Fetch &cur = fetcher.current;
    const char *p = stream_status.header;
    uint32_t left = stream_status.header_len;
    int tries = 0;
    while (left > 0) {
        int n = conn_send(cur.ssl, cur.fd, p, left);
        if (n > 0) {
            LOGSD("wrote %d bytes to socket", n);
            p += n;
            left -= static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && tries < 10) {
            tries++;
            LOGSD("retrying (%d) writing to socket", tries);
            sleep_ms(1);
            continue;
        }
        LOGI("failed writing to socket: %s", error_text(last_error()));
        stream_status.disconnect = DISCONNECT_LOCAL;
        stream_status.state = STREAM_DISCONNECTED;
        tell_changed();
        return false;
    }
    LOGSD("wrote header");
    return true;
}

namespace {
void read_header_byte() {
    Fetch &cur = fetcher.current;
    StreamStatus &st = stream_status;
    char c;
    int n = conn_recv(cur.ssl, cur.fd, &c, 1);
    if (n < 0 && conn_would_block(cur.ssl, n)) return;
    if (n <= 0) {
        // The server is told: a stream that ends before its head is a
        // failed stream, not one that waits for ever.
        LOGI("error reading headers: %s", n == 0 ? "closed" : conn_error_text(cur.ssl, n));
        const bool tls_fault = n < 0 && cur.ssl && SSL_get_error(cur.ssl, n) == SSL_ERROR_SSL;
        disconnect(STREAM_DISCONNECTED, tls_fault ? DISCONNECT_LOCAL : DISCONNECT_REMOTE);
        return;
    }
    // The byte that would leave no room for the zero ends the stream unstored.
    if (st.header_len + 1 >= STREAM_HEADER_SIZE) {
        LOGE("received headers too long: %u", st.header_len + 1);
        disconnect(STREAM_DISCONNECTED, DISCONNECT_LOCAL);
        return;
    }
    st.header[st.header_len++] = c;
    if (st.header_len > 1 && (c == '\r' || c == '\n'))
        cur.endtok++;
    else
        cur.endtok = 0;
    if (cur.endtok == 4) {
        st.header[st.header_len] = '\0';
        LOGI("headers: len: %d\n%s", static_cast<int>(st.header_len), st.header);
        // "HTTP/1.1 404 Not Found": the body that follows is no audio. The
        // server is told as always (RESP) and decides; the user is told here.
        const char *code = std::strchr(st.header, ' ');
        if (code && (code[1] != '2' || code[2] < '0' || code[2] > '9')) {
            const char *line_end = std::strpbrk(code, "\r\n");
            std::string status(code + 1, line_end ? line_end : code + std::strlen(code));
            say_cannot_play(("the stream server answered " + status).c_str());
        }
        cur.origin.length = content_length(st.header);
        cur.chunked = chunked_body(st.header);
        cur.chunks = ChunkDecoder{};
        st.state = st.cont_wait ? STREAM_AWAIT_CONT : STREAM_BUFFERING;
        st.headers_complete = true;
        tell_changed();
    }
}

// Returns false when the stream ended.
bool meta_result(int n) {
    Fetch &cur = fetcher.current;
    if (n > 0) return true;
    if (n < 0 && conn_would_block(cur.ssl, n)) return false;
    // The audio before the block is whole: a close ends the stream as a
    // close in the body does.
    LOGI("error reading icy meta: %s", n == 0 ? "closed" : conn_error_text(cur.ssl, n));
    disconnect(STREAM_DISCONNECTED, n == 0 ? DISCONNECT_NORMAL : DISCONNECT_REMOTE);
    return false;
}

void read_meta() {
    Fetch &cur = fetcher.current;
    StreamStatus &st = stream_status;
    if (st.meta_left == 0) {
        uint8_t len;
        int n = conn_recv(cur.ssl, cur.fd, &len, 1);
        if (!meta_result(n)) return;
        st.meta_left = len * 16u;
        st.header_len = 0;
    }
    if (st.meta_left != 0) {
        int n = conn_recv(cur.ssl, cur.fd, st.header + st.header_len, st.meta_left);
        if (!meta_result(n)) return;
        st.meta_left -= static_cast<uint32_t>(n);
        st.header_len += static_cast<uint32_t>(n);
    }
    if (st.meta_left == 0) {
        if (st.header_len != 0) {
            st.header[st.header_len] = '\0';
            LOGI("icy meta: len: %u\n%s", st.header_len, st.header);
            st.meta_send = true;
            tell_changed();
        }
        st.meta_next = st.meta_interval;
    }
}

// One read of the current stream's body into fetcher.piece, streambuf's
// lock released meanwhile: the bytes read (0 at the end), -1 for "not now",
// -2 for an error (told in `why`), -3 when the stream was closed meanwhile.
int read_piece(std::unique_lock<std::mutex> &lk, uint32_t space, char (&why)[96]) {
    const socket_t sock = fetcher.current.fd;
    SSL *const session = fetcher.current.ssl;
    const uint32_t closes = fetcher.io_closes;
    lk.unlock();
    int n;
    {
        std::lock_guard<std::mutex> io(fetcher.io_lock);
        if (closes != fetcher.io_closes) {
            n = -3;
        } else {
            n = conn_recv(session, sock, fetcher.piece, space);
            if (n < 0 && conn_would_block(session, n)) {
                n = -1;
            } else if (n < 0) {
                std::snprintf(why, sizeof why, "%s", conn_error_text(session, n));
                n = -2;
            }
        }
    }
    lk.lock();
    return closes == fetcher.io_closes ? n : -3;
}

void read_body(std::unique_lock<std::mutex> &lk) {
    Fetch &cur = fetcher.current;
    StreamStatus &st = stream_status;
    uint32_t space = std::min(write_space(), READ_PIECE);
    if (st.meta_interval != 0) space = std::min(space, st.meta_next);
    char why[96] = "";
    int n = read_piece(lk, space, why);
    if (n == -1 || n == -3) return;
    if (n == 0) {
        LOGI("end of stream");
        disconnect(STREAM_DISCONNECTED, DISCONNECT_NORMAL);
        return;
    }
    if (n < 0) {
        LOGI("error reading: %s", why);
        disconnect(STREAM_DISCONNECTED, DISCONNECT_REMOTE);
        return;
    }
    ChunkResult c;
    if (cur.chunked) {
        // The chunk framing is no part of the audio.
        c = dechunk(cur.chunks, fetcher.piece, static_cast<size_t>(n));
        n = static_cast<int>(c.payload);
    }
    // Only this thread writes: the room can only have grown meanwhile, but
    // for a codec aligning a tiny buffer, whose bytes a new stream's flush
    // drops anyway.
    n = std::min(n, static_cast<int>(write_space()));
    std::memcpy(streambuf.write_pos, fetcher.piece, static_cast<size_t>(n));
    ring_advance_write(streambuf, static_cast<uint32_t>(n));
    tell_input_arrived(ring_used(streambuf));
    st.bytes += static_cast<uint32_t>(n);
    if (st.meta_interval != 0) st.meta_next -= static_cast<uint32_t>(n);
    if (c.error || c.end) {
        if (c.error) LOGW("bad chunk in a chunked body: the stream ends here");
        LOGI("end of stream");
        disconnect(STREAM_DISCONNECTED, c.error ? DISCONNECT_REMOTE : DISCONNECT_NORMAL);
        return;
    }
    if (st.state == STREAM_BUFFERING && st.bytes > st.threshold) {
        st.state = STREAM_HTTP;
        tell_changed();
    }
    LOGSD("streambuf read %d bytes", n);
}

void read_from_file(uint32_t space) {
    Fetch &cur = fetcher.current;
    long n = file_read(cur.fd, streambuf.write_pos, space);
    if (n > 0) {
        ring_advance_write(streambuf, static_cast<uint32_t>(n));
        tell_input_arrived(ring_used(streambuf));
        stream_status.bytes += static_cast<uint64_t>(n);
        LOGSD("streambuf read %d bytes", static_cast<int>(n));
    } else if (n == 0) {
        LOGI("end of stream");
        disconnect(STREAM_DISCONNECTED, DISCONNECT_NORMAL);
    } else {
        LOGW("error reading: %s", error_text(last_error()));
        disconnect(STREAM_DISCONNECTED, DISCONNECT_REMOTE);
    }
}
}  // namespace

void stream_private::read_available(std::unique_lock<std::mutex> &lk) {
    const StreamStatus &st = stream_status;
    if (st.state == STREAM_READ_HEADERS)
        read_header_byte();
    else if (st.meta_interval != 0 && st.meta_next == 0)
        read_meta();
    else
        read_body(lk);
}

namespace {
// A metadata block or response head in `header` that the control loop has
// not taken yet must not be overwritten by the next block.
bool meta_must_wait() {
    const StreamStatus &st = stream_status;
    if (st.meta_interval == 0 || st.meta_next != 0 || st.meta_left != 0) return false;
    return st.meta_send || (st.headers_complete && !st.sent_headers);
}
}  // namespace

static void *stream_thread(void *) {
    Fetch &cur = fetcher.current;
    std::unique_lock<std::mutex> lk(streambuf.lock);
    while (fetcher.running) {
        StreamStatus &st = stream_status;
        uint32_t space = write_space();
        if (!sock_valid(cur.fd) || space == 0 || st.state <= STREAM_AWAIT_CONT) {
            fetcher.waiting_room = sock_valid(cur.fd) && space == 0;
            lk.unlock();
            event_wait(fetcher.wake, -1);
            lk.lock();
            fetcher.waiting_room = false;
            continue;
        }
        if (st.state == STREAM_FILE) {
            read_from_file(space);
            continue;
        }
        if (meta_must_wait()) {
            // The status pass wakes us once it has taken the block.
            lk.unlock();
            event_wait(fetcher.wake, -1);
            lk.lock();
            continue;
        }

        pollfd pfd{};
        pfd.fd = cur.fd;
        pfd.events = static_cast<short>(POLLIN | (st.state == STREAM_SEND_REQUEST ? POLLOUT : 0));
        // A connect or handshake waits no longer than its bound.
        const bool connecting = st.state == STREAM_CONNECTING || st.state == STREAM_TLS_HANDSHAKE;
        int timeout = -1;
        if (connecting) pfd.events = connect_events(&timeout);
        bool buffered = tls_has_buffered(cur.ssl);
        uint32_t gen = cur.gen;
        lk.unlock();
        bool woken;
        int r = poll_stream(buffered, &pfd, timeout, &woken);
        if (r == 0) {
            LOGSD("poll timeout");
            lk.lock();
            if (connecting && sock_valid(cur.fd) && gen == cur.gen) connect_step(0);
            continue;
        }
        lk.lock();
        // The stream may have been closed or replaced during the wait.
        if (!sock_valid(cur.fd) || gen != cur.gen) continue;
        if (connecting && (pfd.revents & (POLLIN | POLLOUT))) {
            connect_step(pfd.revents);
            continue;
        }
        if (woken && !(pfd.revents & (POLLIN | POLLOUT))) continue;
        if (r < 0 || !(pfd.revents & (POLLIN | POLLOUT))) {
            // A failed poll says nothing about this descriptor: wait a little
            // rather than spin on it.
            LOGD("poll failed: %s", r < 0 ? error_text(last_error()) : "no events");
            lk.unlock();
            sleep_ms(SHORT_SLEEP_MS);
            lk.lock();
            continue;
        }

        if ((pfd.revents & POLLOUT) && st.state == STREAM_SEND_REQUEST) {
            if (send_header()) st.state = STREAM_READ_HEADERS;
            st.header_len = 0;
        } else if (pfd.revents & POLLIN) {
            read_available(lk);
        }
    }
    close_current();
    {
        std::lock_guard<std::mutex> g(fetcher.ssl_ctx_lock);
        SSL_CTX_free(fetcher.ssl_ctx);
        fetcher.ssl_ctx = nullptr;
    }
    return nullptr;
}

static void add_root_certificate(const unsigned char *der, size_t len, void *store) {
    X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(len));
    if (!cert) return;
    X509_STORE_add_cert(static_cast<X509_STORE *>(store), cert);  // a duplicate is refused, harmlessly
    X509_free(cert);
}

// Made at the first TLS connection: setting up the library and the trust
// store is a large part of start-up and of the memory of a player that
// never opens an HTTPS stream.
SSL_CTX *stream_private::stream_tls_context() {
    std::lock_guard<std::mutex> g(fetcher.ssl_ctx_lock);
    if (fetcher.ssl_ctx) return fetcher.ssl_ctx;
    OPENSSL_init_ssl(0, nullptr);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        LOGE("unable to allocate SSL context");
        return nullptr;
    }
    // A server that drops the connection without a TLS close counts as an
    // ordinary end of stream, as a plain socket's close does.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!system_root_certificates(add_root_certificate, SSL_CTX_get_cert_store(ctx)))
        SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    fetcher.ssl_ctx = ctx;
    return fetcher.ssl_ctx;
}

// --- start and stop -------------------------------------------------------------

void stream_init(LogLevel level, uint32_t stream_buf_size) {
    Fetch &cur = fetcher.current;
    loglevel = level;
    LOGI("init stream");
    LOGD("streambuf size: %u", stream_buf_size);

    ring_init(streambuf, stream_buf_size);
    fetcher.header_storage.reset(new (std::nothrow) char[STREAM_HEADER_SIZE]);
    if (!streambuf.data || !fetcher.header_storage) {
        LOGE("unable to malloc buffer");
        LOGE("try: a smaller stream buffer with -b <stream>:<output> (sizes in KB)");
        exit_startup_failure();
    }

    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        cur.ssl = nullptr;
        cur.fd = INVALID_SOCK;
        cur.endtok = 0;
        stream_status = StreamStatus{};
        stream_status.header = fetcher.header_storage.get();
        stream_status.header[0] = '\0';
        fetcher.running = true;
    }
    if (!event_valid(fetcher.wake)) event_create(fetcher.wake);  // without it the waits poll
    index_init();
    if (!thread_start(fetcher.thread, stream_thread, nullptr, STREAM_STACK, "stream")) {
        LOGE("unable to start stream thread");
        LOGE(HINT_RESOURCES);
        exit_startup_failure();
    }
}

void stream_close() {
    LOGI("close stream");
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        fetcher.running = false;
    }
    event_signal(fetcher.wake);
    // The thread may be inside a pass that uses header and streambuf.
    thread_join(fetcher.thread);
    index_close();
    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_status.header = nullptr;
    stream_status.header_len = 0;
    fetcher.header_storage.reset();
    ring_destroy(streambuf);
}
