// Stream sources: starts the TCP connection of a new stream (which the
// stream thread completes, with TLS on port 443) or opens its local file,
// and hands it to the stream thread.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "stream/stream.h"
#include "stream/stream_api.h"

using namespace stream_private;

static LogLevel &loglevel = loglevel_stream;

constexpr size_t MAX_SERVER_NAME = 255;

socket_t stream_private::stream_connect_start(uint32_t addr, uint16_t port_net, const char **why) {
    socket_t s = sock_tcp();
    if (s == INVALID_SOCK) {
        LOGE("failed to create socket");
        *why = "no socket could be made";
        return INVALID_SOCK;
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
    int err = sock_connect_start(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (err != 0) {
        *why = error_text(err);
        LOGI("unable to connect to server: %s", *why);
        closesocket(s);
        return INVALID_SOCK;
    }
    return s;
}

namespace {
// The name of the request's Host line up to its port; false without one.
bool host_name(const std::string &request, char name[MAX_SERVER_NAME + 1]) {
    const char *p = find_caseless(request.c_str(), "Host:");
    if (!p) return false;
    p += 5;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    while (*p && *p != ':' && *p != '\r' && *p != '\n' && n < MAX_SERVER_NAME) name[n++] = *p++;
    name[n] = '\0';
    return true;
}

// Notes whether the peer ever sent a TLS record header: a handshake that
// fails after one is a TLS server's answer (a certificate that does not
// verify, a refused handshake), never a reason to talk in the clear.
void note_record(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    if (write_p || content_type != SSL3_RT_HEADER || len < 5) return;
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    if (b[0] >= SSL3_RT_CHANGE_CIPHER_SPEC && b[0] <= 24 && b[1] == 3)
        static_cast<TlsPeerWatch *>(arg)->tls_record = true;
}

// Keeps the first bytes the peer sent, whatever they are.
long note_start(BIO *b, int oper, const char *argp, size_t, int, long, int ret, size_t *processed) {
    if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || !processed) return ret;
    auto *w = reinterpret_cast<TlsPeerWatch *>(BIO_get_callback_arg(b));
    size_t n = std::min(*processed, sizeof w->start - w->start_len);
    std::memcpy(w->start + w->start_len, argp, n);
    w->start_len = static_cast<uint8_t>(w->start_len + n);
    return ret;
}

}  // namespace

std::string stream_private::origin_where() {
    Fetch &cur = fetch();
    if (cur.origin.file) return cur.origin.request;
    const std::string &r = cur.origin.request;
    // "GET /path HTTP/1.x": the path is the second word of the first line.
    size_t start = r.find(' ');
    size_t end = start == std::string::npos ? start : r.find_first_of(" \r\n", start + 1);
    std::string path = start == std::string::npos ? "/" : r.substr(start + 1, end - start - 1);
    char host[MAX_SERVER_NAME + 1];
    std::string where;
    if (host_name(r, host) && host[0]) {
        where = host;
    } else {
        char text[INET_ADDRSTRLEN] = "";
        in_addr a{};
        a.s_addr = cur.origin.addr;
        inet_ntop(AF_INET, &a, text, sizeof text);
        where = text;
    }
    uint16_t port = ntohs(cur.origin.port_net);
    bool tls = port == 443 || cur.origin.tls || cur.pending.tls;
    if (port != (tls ? 443 : 80)) where += ":" + std::to_string(port);
    return (tls ? "https://" : "http://") + where + path;
}

void stream_private::say_cannot_play(const char *why) {
    Fetch &cur = fetch();
    if (cur.origin.failure_said) return;
    cur.origin.failure_said = true;
    LOGW("cannot play %s: %s", origin_where().c_str(), why);
}

void stream_cannot_play(const char *why) {
    std::lock_guard<std::mutex> g(streambuf.lock);
    say_cannot_play(why);
}

bool TlsPeerWatch::answered_http() const {
    return !tls_record && start_len == sizeof start && !std::memcmp(start, "HTTP/", sizeof start);
}

SSL *stream_private::stream_tls_begin(socket_t s, const char *request, uint32_t addr, TlsPeerWatch *watch) {
    SSL_CTX *ctx = stream_tls_context();
    SSL *t = ctx ? SSL_new(ctx) : nullptr;
    if (!t) return nullptr;
    SSL_set_fd(t, s);
    char name[MAX_SERVER_NAME + 1];
    if (host_name(request, name) && name[0]) {
        SSL_set_tlsext_host_name(t, name);
        SSL_set1_host(t, name);
    } else if (!X509_VERIFY_PARAM_set1_ip(SSL_get0_param(t), reinterpret_cast<const unsigned char *>(&addr), 4)) {
        // Without a name to check, any trusted certificate would do.
        LOGW("no Host line and the address cannot be checked: TLS refused");
        SSL_free(t);
        return nullptr;
    }
    *watch = TlsPeerWatch{};
    SSL_set_msg_callback(t, note_record);
    SSL_set_msg_callback_arg(t, watch);
    BIO *rbio = SSL_get_rbio(t);
    BIO_set_callback_arg(rbio, reinterpret_cast<char *>(watch));
    BIO_set_callback_ex(rbio, note_start);
    return t;
}

namespace {

// Lock held: the peer on 443 does not speak TLS, so the request goes to it
// in the clear on a new connection.
void retry_plain() {
    Fetch &cur = fetch();
    SSL_free(cur.ssl);
    cur.ssl = nullptr;
    closesocket(cur.fd);
    LOGI("Trying non-SSL connection");
    const char *why = "";
    cur.fd = stream_connect_start(cur.pending.addr, cur.pending.port_net, &why);
    if (!sock_valid(cur.fd)) {
        say_cannot_play(why);
        disconnect(STREAM_DISCONNECTED, DISCONNECT_UNREACHABLE);
        return;
    }
    cur.pending.tls = false;
    cur.pending.deadline_ms = clock_ms() + CONNECT_LIMIT_S * 1000u;
    stream_status.state = STREAM_CONNECTING;
}

// Lock held: a connect or handshake that failed ends the stream as unreachable.
void end_unreachable() {
    Fetch &cur = fetch();
    if (cur.ssl) {
        SSL_free(cur.ssl);  // no close alert on a session that never opened
        cur.ssl = nullptr;
    }
    disconnect(STREAM_DISCONNECTED, DISCONNECT_UNREACHABLE);
}

void handshake_step(bool late) {
    Fetch &cur = fetch();
    ERR_clear_error();
    int r = SSL_connect(cur.ssl);
    if (r == 1) {
        LOGI("TLS session open");
        cur.origin.tls = true;
        stream_status.state = STREAM_SEND_REQUEST;
        return;
    }
    int err = r < 0 ? SSL_get_error(cur.ssl, r) : 0;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !late) {
        cur.pending.want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return;
    }
    LOGW("unable to open SSL socket %d (%d)", r, err);
    long verify = SSL_get_verify_result(cur.ssl);
    if (verify != X509_V_OK) LOGW("certificate: %s", X509_verify_cert_error_string(verify));
    if (cur.pending.peer.tls_record) {
        LOGW("TLS handshake failed with a TLS server: not trying plain text");
        std::string why = verify != X509_V_OK
                              ? std::string("its certificate does not verify: ") + X509_verify_cert_error_string(verify)
                              : std::string("the TLS handshake failed");
        say_cannot_play(why.c_str());
        end_unreachable();
        return;
    }
    if (!cur.pending.peer.answered_http()) {
        LOGW("no TLS and no HTTP answer to the TLS hello: not trying plain text");
        say_cannot_play("no TLS and no HTTP answer to the TLS hello");
        end_unreachable();
        return;
    }
    retry_plain();
}
}  // namespace

short stream_private::connect_events(int *timeout_ms) {
    Fetch &cur = fetch();
    int32_t left = static_cast<int32_t>(cur.pending.deadline_ms - clock_ms());
    *timeout_ms = left > 0 ? left : 0;
    return stream_status.state == STREAM_CONNECTING ? POLLOUT : cur.pending.want;
}

void stream_private::connect_step(short revents) {
    Fetch &cur = fetch();
    bool late = static_cast<int32_t>(clock_ms() - cur.pending.deadline_ms) >= 0;
    if (stream_status.state == STREAM_CONNECTING) {
        if (!revents) {
            if (!late) return;
            LOGI("unable to connect to server: no answer within %d s", CONNECT_LIMIT_S);
            char why[64];
            std::snprintf(why, sizeof why, "the stream server did not answer within %d s", CONNECT_LIMIT_S);
            say_cannot_play(why);
            end_unreachable();
            return;
        }
        int err = sock_connect_error(cur.fd);
        if (err != 0) {
            LOGI("unable to connect to server: %s", error_text(err));
            say_cannot_play(error_text(err));
            end_unreachable();
            return;
        }
        if (!cur.pending.tls) {
            stream_status.state = STREAM_SEND_REQUEST;
            return;
        }
        cur.ssl = stream_tls_begin(cur.fd, stream_status.header, cur.pending.addr, &cur.pending.peer);
        if (!cur.ssl) {
            LOGW("unable to open SSL socket %d (%d)", 0, 0);
            end_unreachable();
            return;
        }
        cur.pending.deadline_ms = clock_ms() + TLS_HANDSHAKE_LIMIT_MS;
        stream_status.state = STREAM_TLS_HANDSHAKE;
        handshake_step(false);
        return;
    }
    if (stream_status.state == STREAM_TLS_HANDSHAKE && (revents || late)) handshake_step(late);
}

namespace {
// Lock held: the fields every new stream starts from.
void begin_stream(const char *text, uint32_t len, uint32_t threshold) {
    Fetch &cur = fetch();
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
    cur.endtok = 0;
    cur.chunked = false;
    ++cur.gen;
}

// The header buffer holds at most STREAM_HEADER_SIZE - 1 bytes and the zero.
uint32_t fit_header(uint32_t len) {
    if (len < STREAM_HEADER_SIZE) return len;
    LOGW("request too long: %u", len);
    return STREAM_HEADER_SIZE - 1;
}

// A stream left open by the caller is closed before the next one takes its
// place, so no descriptor or session leaks.
void close_leftover() {
    std::lock_guard<std::mutex> g(streambuf.lock);
    close_current();
}
}  // namespace

void stream_sock(uint32_t addr, uint16_t port_net, const char *request, uint32_t len, uint32_t threshold,
                 bool cont_wait, bool tls) {
    len = fit_header(len);
    // Only the connect starts here: the stream thread sees it and the TLS
    // handshake through, so the control loop never waits on the peer.
    const char *why = "";
    socket_t s = stream_connect_start(addr, port_net, &why);
    close_leftover();
    ring_flush(streambuf);
    std::lock_guard<std::mutex> g(streambuf.lock);
    Fetch &cur = fetch();
    stream_status.is_file = false;
    cur.origin = StreamOrigin{};
    cur.origin.addr = addr;
    cur.origin.port_net = port_net;
    cur.origin.request.assign(request, len);
    if (!sock_valid(s)) {
        say_cannot_play(why);
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_UNREACHABLE;
        return;
    }
    cur.fd = s;
    cur.ssl = nullptr;
    cur.pending = PendingConnect{};
    cur.pending.addr = addr;
    cur.pending.port_net = port_net;
    cur.pending.tls = tls || ntohs(port_net) == 443;
    cur.pending.deadline_ms = clock_ms() + CONNECT_LIMIT_S * 1000u;
    stream_status.state = STREAM_CONNECTING;
    stream_status.cont_wait = cont_wait;
    begin_stream(request, len, threshold);
    LOGI("header: %s", stream_status.header);
    stream_wake_thread();
}

void stream_file(const char *path, uint32_t len, uint32_t threshold) {
    Fetch &cur = fetch();
    len = fit_header(len);
    // Opened before the lock is taken, and only a regular file: nothing here
    // or in the stream thread's reads can then wait on a writer or a device.
    std::string name(path, strnlen(path, len));
    bool irregular = false;
    socket_t file = file_open_read(name.c_str(), &irregular);
    int open_error = last_error();
    close_leftover();
    ring_flush(streambuf);
    std::lock_guard<std::mutex> g(streambuf.lock);
    begin_stream(path, len, threshold);
    LOGI("opening local file: %s", stream_status.header);
    cur.fd = file;
    stream_status.is_file = true;
    cur.origin = StreamOrigin{};
    cur.origin.file = true;
    cur.origin.request = std::move(name);
    if (sock_valid(cur.fd)) {
        stream_status.state = STREAM_FILE;
    } else {
        LOGI("can't open file: %s", stream_status.header);
        say_cannot_play(irregular ? "not a regular file" : error_text(open_error));
        // Not the previous stream's reason: a normal ending would pass for a
        // file that arrived whole.
        stream_status.state = STREAM_DISCONNECTED;
        stream_status.disconnect = DISCONNECT_UNREACHABLE;
    }
    tell_changed();
    stream_wake_thread();
    stream_status.cont_wait = false;
}
