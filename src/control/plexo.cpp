// The control connection: finding the server, connecting and reconnecting,
// the hello, the framing of incoming messages and the control loop.
// Main thread only, except wake_controller and plexo_stop.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "control/control.h"
#include "control/control_api.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"

// This is a reference, so the assignment in plexo sets loglevel_plexo itself, and status.cpp,
// which binds the same variable, follows the new level too.
static LogLevel &loglevel = loglevel_plexo;

namespace {

constexpr size_t MAX_WARNED = 32;

// The control connection's own state, but for the socket and the unsent
// tail of the send path below.
struct Control {
    ServerLink server;
    // Set while the player runs; cleared by a signal, so atomic.
    std::atomic<bool> running{false};
    // The wake event exists (threads and the signal handler may fire early).
    std::atomic<bool> wake_ready{false};
    WakeEvent wake;
    char fixed_caps[256] = "";
    char var_caps[128] = "";
    // Messages as they arrive, with their length prefixes: a read takes as
    // many as it can, since a read and a wait per message cost the most of
    // a burst (and many times more where each call crosses into Wine).
    uint8_t receive_buffer[2 + PLEXO_MAX_MESSAGE + 8192] = {};
    // Kinds already warned about on this connection: a server repeating a
    // message the player cannot use is told once, not on every repeat.
    char warned[MAX_WARNED][8] = {};
    size_t warned_count = 0;
    bool hinted_discovery = false;  // the one hint that no server was found yet
};
constinit Control ctl;
}  // namespace

ServerLink &server_link() { return ctl.server; }

namespace {

socket_t sock = INVALID_SOCK;

constexpr const char *BASE_CAPS =
    "CanHTTPS=1,Model=quorvel,AccuratePlayPoints=1,HasDigitalOut=1,HasPolarityInversion=1,Firmware=v" QUORVEL_VERSION;

// Parses a message into its record and hands it on; false when it is too
// short for a field the player needs.
using Runner = bool (*)(const uint8_t *msg, size_t len);
template <typename Record, bool (*Parse)(const uint8_t *, size_t, Record &), void (*Handle)(const Record &)>
bool run(const uint8_t *m, size_t len) {
    Record r;
    if (!Parse(m, len, r)) return false;
    Handle(r);
    return true;
}

struct Command {
    const char *code;
    size_t min_len;  // shorter is malformed whatever the fields say
    Runner run;      // nullptr: a routine command the player has no use for
};

// Searched in order. The quiet ones are display, visualiser and version
// frames that servers send to every player: a player without a display takes
// them without a word above debug level.
const Command COMMANDS[] = {
    {"strm", msg::STRM_MIN, run<msg::Strm, msg::parse_strm, handle_strm>},
    {"cont", msg::CONT_MIN, run<msg::Cont, msg::parse_cont, handle_cont>},
    {"codc", msg::CODC_MIN, run<msg::Codc, msg::parse_codc, handle_codc>},
    {"aude", msg::AUDE_MIN, run<msg::Aude, msg::parse_aude, handle_aude>},
    {"audg", msg::AUDG_MIN, run<msg::Audg, msg::parse_audg, handle_audg>},
    {"setd", msg::SETD_MIN, run<msg::Setd, msg::parse_setd, handle_setd>},
    {"serv", msg::SERV_MIN, run<msg::Serv, msg::parse_serv, handle_serv>},
    {"vers", 4, nullptr},
    {"grfe", 4, nullptr},
    {"grfb", 4, nullptr},
    {"grfd", 4, nullptr},
    {"grfs", 4, nullptr},
    {"grfg", 4, nullptr},
    {"visu", 4, nullptr},
    {"ledc", 4, nullptr},
    {"knob", 4, nullptr},
};

// True the first time `kind` (at most 7 characters) is seen since the
// connection began; once the list is full every kind counts as seen.
bool first_warning(const char *kind) {
    for (size_t i = 0; i < ctl.warned_count; i++)
        if (!std::strncmp(ctl.warned[i], kind, sizeof ctl.warned[i])) return false;
    if (ctl.warned_count == MAX_WARNED) return false;
    std::snprintf(ctl.warned[ctl.warned_count++], sizeof ctl.warned[0], "%s", kind);
    return true;
}

// A code fit for the log: up to 4 bytes, anything unprintable as '?'.
void code_text(const uint8_t *msg, size_t len, char out[5]) {
    size_t n = len < 4 ? len : 4;
    for (size_t i = 0; i < n; i++) out[i] = msg[i] >= 0x20 && msg[i] < 0x7f ? static_cast<char>(msg[i]) : '?';
    out[n] = '\0';
}

// The signal handler may not log; the main thread reports the stop here.
bool still_running() {
    if (ctl.running.load()) return true;
    if (stop_take() && loglevel >= LOG_INFO)
        log_line("%s %s:%d plexo stop\n", log_stamp().text, "plexo_stop", __LINE__);
    return false;
}

const char *addr_text(uint32_t addr, char buf[16]) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&addr);
    std::snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// Sleeps `ms`, ending early when the player is stopped.
void sleep_unless_stopped(uint32_t ms) {
    uint32_t start = clock_ms();
    while (ctl.running.load()) {
        uint32_t spent = clock_ms() - start;
        if (spent >= ms) break;
        event_wait(ctl.wake, static_cast<int>(ms - spent));
    }
}

// `cap` is the size of the whole buffer, terminator included. Text that does not fit is cut at the
// end, and a full buffer is left as it is.
void append_text(char *dst, size_t cap, const char *text) {
    size_t used = std::strlen(dst);
    if (used + 1 >= cap) return;
    std::snprintf(dst + used, cap - used, "%s", text);
}

void build_fixed_caps(const char *model_name, uint32_t max_sample_rate) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    uint32_t rate = max_sample_rate > 0 ? max_sample_rate : output_status.supported_rates[0];
    // snprintf cuts an overlong model name at the buffer's end.
    std::snprintf(ctl.fixed_caps, sizeof ctl.fixed_caps, ",ModelName=%s,MaxSampleRate=%u",
                  model_name ? model_name : "Quorvel", rate);
    for (CodecEntry *c : codec_registry) {
        if (!c || !c->id) continue;
        size_t len = std::strlen(ctl.fixed_caps);
        if (len >= 246 || len + 1 + std::strlen(c->types) >= sizeof ctl.fixed_caps) continue;
        append_text(ctl.fixed_caps, sizeof ctl.fixed_caps, ",");
        append_text(ctl.fixed_caps, sizeof ctl.fixed_caps, c->types);
    }
}

// The first line of the name file, less its line feed, cut to what a name
// holds; false when the file is missing or empty, or (*irregular) not a
// regular file: a FIFO would block the open.
bool read_name_file(const char *path, char *out, size_t cap, bool *irregular) {
    socket_t f = file_open_read(path, irregular);
    if (!sock_valid(f)) return false;
    char text[sizeof ctl.server.player_name + 1];  // a whole name and its line feed
    size_t n = 0;
    for (long got; n < sizeof text - 1 && (got = file_read(f, text + n, sizeof text - 1 - n)) > 0;)
        n += static_cast<size_t>(got);
    file_close(f);
    text[n] = '\0';
    text[std::strcspn(text, "\r\n")] = '\0';
    if (!text[0] || !cap) return false;
    size_t keep = std::strlen(text) < cap - 1 ? std::strlen(text) : cap - 1;
    std::memcpy(out, text, keep);
    out[keep] = '\0';
    return true;
}

}  // namespace

void wake_controller() {
    if (ctl.wake_ready.load()) event_signal(ctl.wake);
}

void plexo_stop() {
    stop_request();
    ctl.running.store(false);
    wake_controller();
}

uint32_t discover_server(const char *server_text) {
    socket_t udp = sock_udp();
    if (udp == INVALID_SOCK) {
        LOGE("unable to create discovery socket: %s", error_text(last_error()));
        return 0;
    }
    sock_set_broadcast(udp);
    uint32_t reply = 0;
    char abuf[16];
    do {
        LOGI("sending discovery");
        reply = 0;
        const char probe = 'e';
        if (sock_sendto(udp, &probe, 1, INADDR_BROADCAST, PLEXO_PORT) < 0) LOGI("error sending discovery");
        // Waited in slices so that a stop is seen within 100 ms.
        pollfd p{udp, POLLIN, 0};
        int ready = 0;
        for (uint32_t start = clock_ms(); !ready && clock_ms() - start < 5000 && !plexo_stopping();)
            ready = poll_one(&p, 1, 100) > 0 && (p.revents & POLLIN);
        if (ready) {
            char data[10];
            uint16_t port = 0;
            if (sock_recvfrom(udp, data, sizeof data, &reply, &port) >= 0)
                LOGI("got response from: %s:%d", addr_text(reply, abuf), port);
            else
                reply = 0;
        }
        if (server_text) {
            char text[256];
            std::snprintf(text, sizeof text, "%s", server_text);
            uint16_t unused = 0;
            parse_server_address(text, &reply, &unused);
        }
        if (reply == 0 && !ctl.hinted_discovery && still_running()) {
            ctl.hinted_discovery = true;
            // A named server that does not resolve was reported before the first probe.
            if (!server_text) LOGE("no server found yet: still looking; name the server with -s <server>[:<port>]");
        }
    } while (reply == 0 && still_running());
    closesocket(udp);
    return reply;
}

namespace {

// The unsent end of a message already begun: it goes out before anything
// else, so that a server never finds a message cut short. Messages that come
// meanwhile are dropped whole; a server that reads nothing for this long
// loses the connection instead.
constexpr uint32_t TAIL_LIMIT_MS = 10000;
uint8_t tail[PLEXO_MAX_MESSAGE + 1024];
size_t tail_len = 0;
size_t tail_sent = 0;
uint32_t tail_since_ms = 0;
bool end_connection = false;  // the tail could not be sent in time

void clear_output() {
    tail_len = tail_sent = 0;
    end_connection = false;
}

// Writes until all is sent or the socket refuses; *err is then 0, the
// error, or -1 for a socket that took nothing (closed).
size_t send_until_refused(const uint8_t *p, size_t len, int *err) {
    size_t sent = 0;
    *err = 0;
    while (sent < len) {
        int n = sock_send(sock, p + sent, len - sent);
        if (n <= 0) {
            *err = n < 0 ? last_error() : -1;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// Sends what it can of the tail now; true when nothing is left of it.
bool flush_tail() {
    int err;
    tail_sent += send_until_refused(tail + tail_sent, tail_len - tail_sent, &err);
    if (err > 0 && error_would_block(err) && clock_ms() - tail_since_ms < TAIL_LIMIT_MS) return false;
    if (err) {
        LOGI("failed writing to socket: %s", err > 0 && !error_would_block(err) ? error_text(err)
                                             : err > 0                          ? "the server reads nothing"
                                                                                : "closed");
        end_connection = true;  // the framing is lost: only a new connection mends it
    }
    tail_len = tail_sent = 0;
    return true;
}

}  // namespace

void send_message(std::initializer_list<MessagePart> parts) {
    if (tail_len && !flush_tail()) {
        LOGD("%.4s dropped: the socket is full", static_cast<const char *>(parts.begin()->data));
        return;
    }
    if (end_connection) return;
    // Gathered, so that a message is written whole or held back whole.
    size_t len = 0;
    for (const MessagePart &p : parts) {
        if (len + p.len > sizeof tail) {
            LOGW("message of more than %u bytes not sent", static_cast<unsigned>(sizeof tail));
            return;
        }
        std::memcpy(tail + len, p.data, p.len);
        len += p.len;
    }
    size_t sent = 0;
    for (int retries = 0;;) {
        int err;
        sent += send_until_refused(tail + sent, len - sent, &err);
        if (!err) return;
        const bool full = err > 0 && error_would_block(err);
        if (full && sent > 0) {
            // Begun: the rest waits for the socket and goes first.
            LOGD("%.4s: %zu of %zu bytes sent, the rest held back", tail, sent, len);
            tail_len = len;
            tail_sent = sent;
            tail_since_ms = clock_ms();
            return;
        }
        // Bounded, and given up on a stop: a server that stopped reading
        // must not hold the control thread.
        if (full && retries < 10 && !plexo_stopping()) {
            retries++;
            LOGD("retrying (%d) writing to socket", retries);
            sleep_ms(1);
            continue;
        }
        LOGI("failed writing to socket: %s", err > 0 ? error_text(err) : "closed");
        return;
    }
}

void send_packet(const uint8_t *data, size_t len) { send_message({{data, len}}); }

void plexo_attach_socket(socket_t s) {
    sock = s;
    clear_output();
}

void send_helo(bool reconnect, const char *fixed, const char *var, const uint8_t mac[6]) {
    uint8_t block[44] = {};
    size_t caps_len = std::strlen(BASE_CAPS) + std::strlen(fixed) + std::strlen(var);
    std::memcpy(block, "HELO", 4);
    put_be32(block + 4, static_cast<uint32_t>(36 + caps_len));
    block[8] = 12;
    block[9] = 0;
    std::memcpy(block + 10, mac, 6);
    put_be16(block + 32, reconnect ? 0x4000 : 0);
    const uint64_t bytes = status_state().snapshot.stream_bytes;
    put_be32(block + 34, static_cast<uint32_t>(bytes >> 32));
    put_be32(block + 38, static_cast<uint32_t>(bytes));
    LOGI("mac: %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    LOGI("cap: %s%s%s", BASE_CAPS, fixed, var);
    send_message({{block, sizeof block},
                  {BASE_CAPS, std::strlen(BASE_CAPS)},
                  {fixed, std::strlen(fixed)},
                  {var, std::strlen(var)}});
}

void report_unhandled(const char *kind) { LOG_AT(first_warning(kind) ? LOG_WARN : LOG_DEBUG, "unhandled %s", kind); }

void handle_message(const uint8_t *msg, size_t len) {
    char code[5];
    code_text(msg, len, code);
    for (const Command &c : COMMANDS) {
        if (len < 4 || std::memcmp(msg, c.code, 4)) continue;
        if (!c.run) {
            LOGD("%s taken quietly: %u bytes of no use to this player", c.code, static_cast<unsigned>(len));
            return;
        }
        LOGD("%s", c.code);
        if (len >= c.min_len && c.run(msg, len)) return;
        // Said once per kind at warning level; every repeat still says why.
        char kind[8];
        std::snprintf(kind, sizeof kind, "%s!", c.code);
        LOG_AT(first_warning(kind) ? LOG_WARN : LOG_DEBUG, "%s too short: %u bytes, malformed, ignored", c.code,
               static_cast<unsigned>(len));
        return;
    }
    report_unhandled(code);
}

void plexo_run() {
    ctl.warned_count = 0;
    SocketWakePair pair;
    watch_socket_events(pair, sock, ctl.wake);
    uint32_t got = 0;  // bytes in receive_buffer
    uint32_t last_pass = clock_ms();
    uint32_t last_heard = last_pass;
    // The next pass is due then at the latest: a second on, or sooner when a periodic report is due.
    uint32_t pass_due = last_pass + 1000;

    while (still_running() && ctl.server.new_server == 0) {
        if (tail_len) flush_tail();
        if (end_connection) return;
        uint32_t before = clock_ms();
        int32_t left = static_cast<int32_t>(pass_due - before);
        // A held-back tail is tried again soon: the wait sees only reads.
        const int32_t most = tail_len ? 10 : 1000;
        int ev = wait_socket_or_wake(pair, left < 0 ? 0 : left > most ? most : left);
        if (ev == 1) {
            int n = sock_recv(sock, ctl.receive_buffer + got, sizeof ctl.receive_buffer - got);
            if (n < 0 && error_would_block(last_error())) continue;
            if (n <= 0) {
                LOGI("error reading from socket: %s", n == 0 ? "closed" : error_text(last_error()));
                return;
            }
            got += static_cast<uint32_t>(n);
            uint32_t at = 0;
            // Each whole message in order; what follows a new server, a stop
            // or a lost framing is left unread, as the connection ends.
            while (got - at >= 2 && ctl.server.new_server == 0 && ctl.running.load() && !end_connection) {
                uint32_t len = get_be16(ctl.receive_buffer + at);
                if (len > PLEXO_MAX_MESSAGE) {
                    LOGE("FATAL: plexo packet too big: %u > %u", len, PLEXO_MAX_MESSAGE);
                    return;
                }
                if (got - at - 2 < len) break;
                if (len) handle_message(ctl.receive_buffer + at + 2, len);  // an empty one is skipped
                at += 2 + len;
            }
            std::memmove(ctl.receive_buffer, ctl.receive_buffer + at, got - at);
            got -= at;
        }

        uint32_t now = clock_ms();
        // Counted in time, not in waits: the waits are shorter while reports are due.
        if (ev != 0) {
            last_heard = now;
        } else if (now - last_heard > 35000) {
            LOGI("No messages from server - connection dead");
            return;
        }

        if (ev == 2 || now - last_pass > 100 || now < last_pass || static_cast<int32_t>(now - pass_due) >= 0) {
            uint32_t wait = status_pass();
            last_pass = clock_ms();
            pass_due = last_pass + wait;
        }
    }
}

void plexo(LogLevel level, const char *server, const uint8_t mac[6], const char *name, const char *namefile,
           const char *modelname, uint32_t max_sample_rate) {
    ServerLink &srv = ctl.server;
    status_reset();
    if (!ctl.wake_ready.load()) {
        event_create(ctl.wake);
        ctl.wake_ready.store(true);
    }
    loglevel = level;
    // A stop that came before we got here still counts.
    ctl.running.store(!plexo_stopping());

    srv.server_addr = 0;
    srv.server_port = 0;
    if (server) {
        char text[256];
        std::snprintf(text, sizeof text, "%s", server);
        parse_server_address(text, &srv.server_addr, &srv.server_port);
        if (!srv.server_addr)
            LOGE("server name %s does not resolve; still trying it, and looking for a server by broadcast meanwhile",
                 text);  // the port was cut off at the colon
    }
    if (!srv.server_addr) srv.server_addr = discover_server(server);
    if (!srv.server_port) srv.server_port = PLEXO_PORT;

    if (name) std::snprintf(srv.player_name, sizeof srv.player_name, "%s", name);
    srv.name_file = namefile;
    bool irregular = false;
    if (namefile && read_name_file(namefile, srv.player_name, sizeof srv.player_name, &irregular))
        LOGI("retrieved name %s from %s", srv.player_name, namefile);
    if (irregular) {
        LOGE("name file %s is not a regular file: not used", namefile);
        srv.name_file = nullptr;
    }
    if (!still_running()) return;

    build_fixed_caps(modelname, max_sample_rate);
    char abuf[16];
    LOGI("connecting to %s:%d", addr_text(srv.server_addr, abuf), srv.server_port);
    srv.new_server = 0;

    bool reconnect = false;
    unsigned failed = 0;
    uint32_t previous_server = 0;
    bool hinted = false;  // one line for each time the server cannot be reached

    while (still_running()) {
        if (srv.new_server) {
            previous_server = srv.server_addr;
            srv.server_addr = srv.new_server;
            LOGI("switching server to %s:%d", addr_text(srv.server_addr, abuf), srv.server_port);
            srv.new_server = 0;
            reconnect = false;
        }

        sock = sock_tcp();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = srv.server_addr;
        to.sin_port = htons(srv.server_port);
        int result = -1;
        if (sock != INVALID_SOCK) {
            set_nonblocking(sock);
            // Reports are small and timed by the server: none may wait for the previous one's acknowledgement.
            sock_set_nodelay(sock);
            result = connect_with_timeout(sock, reinterpret_cast<sockaddr *>(&to), sizeof to, 5, plexo_stopping);
        }

        if (result != 0) {
            if (previous_server) {
                srv.server_addr = previous_server;
                LOGI("new server not reachable, reverting to previous server %s:%d", addr_text(srv.server_addr, abuf),
                     srv.server_port);
            } else {
                LOGI("unable to connect to server %u", failed);
                if (!hinted) {
                    hinted = true;
                    // A server that was there and closed is not one that never answered.
                    if (reconnect)
                        LOGE("the server at %s:%d no longer answers; retrying every 5 s",
                             addr_text(srv.server_addr, abuf), srv.server_port);
                    else
                        LOGE("no server answers at %s:%d; retrying every 5 s", addr_text(srv.server_addr, abuf),
                             srv.server_port);
                }
                sleep_unless_stopped(5000);
                if (!server) {
                    failed++;
                    if (failed > 5 && still_running()) {
                        uint32_t found = discover_server(nullptr);
                        if (found) srv.server_addr = found;
                    }
                }
            }
        } else {
            LOGI("connected");
            clear_output();
            ctl.var_caps[0] = '\0';
            failed = 0;
            uint32_t local = 0;
            if (sock_local_addr(sock, &local) && local == srv.server_addr) {
                LOGI("local player");
                append_text(ctl.var_caps, sizeof ctl.var_caps, ",loc");
            }
            if (srv.new_server_caps_set) {
                append_text(ctl.var_caps, sizeof ctl.var_caps, srv.new_server_caps);
                srv.new_server_caps_set = false;
                srv.new_server_caps[0] = '\0';
            }
            send_helo(reconnect, ctl.fixed_caps, ctl.var_caps, mac);
            hinted = false;
            plexo_run();
            if (still_running() && !srv.new_server)
                LOGE("lost the connection to the server at %s:%d; reconnecting", addr_text(srv.server_addr, abuf),
                     srv.server_port);
            reconnect = true;
            sleep_unless_stopped(100);
        }

        previous_server = 0;
        closesocket(sock);
        sock = INVALID_SOCK;
    }
    still_running();
}
