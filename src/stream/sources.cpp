// Stream sources: opens the TCP connection (with TLS on port 443) or the
// local file of a new stream and hands it to the stream thread.
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "stream/stream.h"

using namespace stream_private;

static LogLevel &loglevel = loglevel_stream;

constexpr int CONNECT_LIMIT_S = 10;
constexpr size_t MAX_SERVER_NAME = 255;

namespace {
socket_t _tcp_connect(uint32_t addr, uint16_t port_net) {
    socket_t s = sock_tcp();
    if (s == INVALID_SOCK) {
        LOGE("failed to create socket");
        return -1;
    }
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    LOGI("connecting to %s:%d", text, ntohs(port_net));

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port_net;
    set_nonblocking(s);
    // Runs on the control thread: a stop must not wait out the limit.
    if (connect_with_timeout(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa, CONNECT_LIMIT_S, plexo_stopping) != 0) {
        LOGI("unable to connect to server");
        closesocket(s);
        return -1;
    }
    return s;
}

// The name of the request's Host line up to its port; false without one.
bool _host_name(const std::string &request, char name[MAX_SERVER_NAME + 1]) {
    const char *p = find_caseless(request.c_str(), "Host:");
    if (!p) return false;
    p += 5;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    while (*p && *p != ':' && *p != '\r' && *p != '\n' && n < MAX_SERVER_NAME) name[n++] = *p++;
    name[n] = '\0';
    return true;
}

// Runs the client handshake on the connected non-blocking socket; the
// session on success, nullptr (after logging why) on failure.
SSL *_tls_open(socket_t s, const std::string &request) {
    SSL_CTX *ctx = stream_tls_context();
    SSL *t = ctx ? SSL_new(ctx) : nullptr;
    if (!t) {
        LOGW("unable to open SSL socket %d (%d)", 0, 0);
        return nullptr;
    }
    SSL_set_fd(t, s);
    char name[MAX_SERVER_NAME + 1];
    if (_host_name(request, name) && name[0]) {
        SSL_set_tlsext_host_name(t, name);
        SSL_set1_host(t, name);
    }
    // Bounded in time, waiting for the socket between tries instead of spinning.
    uint32_t start = clock_ms();
    int r, err;
    for (;;) {
        ERR_clear_error();
        r = SSL_connect(t);
        if (r == 1) return t;
        err = r < 0 ? SSL_get_error(t, r) : 0;
        bool again = r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE);
        if (!again || clock_ms() - start >= TLS_HANDSHAKE_LIMIT_MS || plexo_stopping()) break;
        pollfd p{};
        p.fd = s;
        p.events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        poll_one(&p, 1, 100);
    }
    LOGW("unable to open SSL socket %d (%d)", r, err);
    long verify = SSL_get_verify_result(t);
    if (verify != X509_V_OK) LOGD("certificate: %s", X509_verify_cert_error_string(verify));
    SSL_free(t);
    return nullptr;
}

// Lock held: the fields every new stream starts from.
void _begin_stream(const char *text, uint32_t len, uint32_t threshold) {
    StreamStatus &st = stream_status;
    std::memcpy(st.header, text, len);
    st.header[len] = '\0';
    st.header_len = len;
    st.meta_interval = st.meta_next = st.meta_left = 0;
    st.meta_send = false;
    st.sent_headers = false;
    st.headers_complete = false;
    st.bytes = 0;
    st.threshold = threshold;
    endtok = 0;
    ++stream_gen;
}

// The header buffer holds at most STREAM_HEADER_SIZE - 1 bytes and the zero.
uint32_t _fit_header(uint32_t len) {
    if (len < STREAM_HEADER_SIZE) return len;
    LOGW("request too long: %u", len);
    return STREAM_HEADER_SIZE - 1;
}

// A stream left open by the caller is closed before the next one takes its
// place, so no descriptor or session leaks.
void _close_leftover() {
    std::lock_guard<std::mutex> g(streambuf.lock);
    close_current();
}
}  // namespace

void stream_sock(uint32_t addr, uint16_t port_net, const char *request, uint32_t len, uint32_t threshold,
                 bool cont_wait) {
    len = _fit_header(len);
    std::string req(request, len);

    socket_t s = _tcp_connect(addr, port_net);
    SSL *t = nullptr;
    if (sock_valid(s) && ntohs(port_net) == 443) {
        t = _tls_open(s, req);
        if (!t) {
            closesocket(s);
            LOGI("Trying non-SSL connection");
            s = _tcp_connect(addr, port_net);
        }
    }
    if (!sock_valid(s)) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        close_current();
        stream_is_file = false;
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_UNREACHABLE;
        return;
    }

    _close_leftover();
    ring_flush(streambuf);
    std::lock_guard<std::mutex> g(streambuf.lock);
    fd = s;
    ssl = t;
    stream_is_file = false;
    stream_status.state = STREAM_SEND_REQUEST;
    stream_status.cont_wait = cont_wait;
    _begin_stream(request, len, threshold);
    LOGI("header: %s", stream_status.header);
    stream_wake_thread();
}

void stream_file(const char *path, uint32_t len, uint32_t threshold) {
    len = _fit_header(len);
    // Opened before the lock is taken, and only a regular file: nothing here
    // or in the stream thread's reads can then wait on a writer or a device.
    std::string name(path, strnlen(path, len));
    bool irregular = false;
    socket_t file = file_open_read(name.c_str(), &irregular);
    _close_leftover();
    ring_flush(streambuf);
    std::lock_guard<std::mutex> g(streambuf.lock);
    _begin_stream(path, len, threshold);
    LOGI("opening local file: %s", stream_status.header);
    fd = file;
    stream_is_file = true;
    if (sock_valid(fd)) {
        stream_status.state = STREAM_FILE;
    } else {
        if (irregular)
            LOGW("can't open file: %s: not a regular file", stream_status.header);
        else
            LOGI("can't open file: %s", stream_status.header);
        // Not the previous stream's reason: a normal ending would pass for a
        // file that arrived whole.
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_UNREACHABLE;
    }
    wake_controller();
    stream_wake_thread();
    stream_status.cont_wait = false;
}
