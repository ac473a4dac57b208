// Handlers of the server's commands, each taking its message as a typed
// record (control/messages.h). Main thread only; each takes one lock at a
// time and sends its reports after releasing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "control/control.h"
#include "control/control_api.h"
#include "control/messages.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

// A reference rather than a copy, so the level that main assigns to loglevel_plexo after the
// options are read applies here too.
static LogLevel &loglevel = loglevel_plexo;

// An empty variable counts as unset, so callers test only for nullptr.
const char *directory_host() {
    const char *host = std::getenv(DIRECTORY_SERVER_SETTING);
    return host && *host ? host : nullptr;
}

namespace {

constexpr uint32_t LOOPBACK_ADDR = 0x7f000001;  // host order
constexpr uint32_t MAX_REQUEST = STREAM_HEADER_SIZE - 1;

// The codec opened for the current stream, by strm s or codc. Servers send
// codc after every response head that names a type, also when strm s named
// the codec: that one must not reopen a codec that is decoding.
std::optional<msg::Codc> stream_codec;

// Keeps the exact parameters as well as opening the codec, because handle_codc compares a later
// message with them.
void open_stream_codec(const msg::Codc &c) {
    codec_open(c.format, c.size, c.rate, c.channels, c.endianness);
    stream_codec = c;
}

// Shared by strm q, which reports STMf every time, and strm f, which reports it only if
// stream_disconnect found something to close. Forgetting the codec lets the next codc open one
// without being taken for a repeat. The stream buffer is emptied after the disconnect, so what
// arrived up to then goes too.
void stop_stream(bool report_always) {
    decode_flush();
    output_flush();
    status_state().snapshot.output.frames_played = 0;
    stream_codec.reset();
    bool closed = stream_disconnect();
    if (report_always || closed) send_stat("STMf", nullptr);
    ring_flush(streambuf);
}

// STMf goes out before the checks, so a rejected start has sent it but no STMc, and has opened no
// stream.
void strm_start(const msg::Strm &m) {
    LOGD("strm s autostart: %c transition period: %u transition type: %u codec: %c", m.autostart, m.fade_seconds,
         static_cast<unsigned>(m.fade_type - '0'), m.format);
    StatusState &ps = status_state();
    // The mode arrives as a digit character: '3' becomes 3. Modes 2 and 3 wait for cont, which
    // takes 2 off, leaving 0 or 1.
    ps.autostart = m.autostart - '0';
    stream_codec.reset();
    send_stat("STMf", nullptr);

    if (m.request_len > MAX_REQUEST) {
        LOGW("header too long: %u", m.request_len);
        return;
    }
    // With '?' the codec is still unknown and has to come by codc, so only the modes that wait for
    // cont may start this way.
    if (m.format != '?') {
        open_stream_codec(msg::Codc{m.format, m.size, m.rate, m.channels, m.endianness});
    } else if (ps.autostart >= 2) {
        LOGD("streaming unknown codec");
    } else {
        LOGW("unknown codec requires autostart >= 2");
        return;
    }

    // A zero address stands for the server that the player is connected to.
    const uint32_t ip = m.ip_net ? m.ip_net : server_link().server_addr;  // network order
    const uint32_t threshold = static_cast<uint32_t>(m.threshold_kb) * 1024;
    // Loopback together with the player's own control port marks a local file: the request is then
    // handed to stream_file instead of being sent over a socket.
    if (ntohl(ip) == LOOPBACK_ADDR && ntohs(m.port_net) == PLEXO_PORT) {
        stream_file(m.request, m.request_len, threshold);
        // No response head comes from a file, so no cont will release it.
        // Only the modes that wait for cont are lowered: 1 keeps starting
        // by itself.
        if (ps.autostart >= 2) ps.autostart -= 2;
    } else {
        stream_sock(ip, m.port_net, m.request, m.request_len, threshold, ps.autostart >= 2,
                    (m.flags & msg::STRM_FLAG_TLS) != 0);
    }
    send_stat("STMc", nullptr);
    // The new stream begins with none of these reports marked as sent.
    ps.stml_sent = ps.stmo_sent = ps.stmu_sent = false;

    OutputTrackSettings settings;
    settings.start_threshold = m.output_threshold;
    settings.replay_gain = static_cast<int32_t>(m.value);
    settings.fade_mode = static_cast<FadeMode>(m.fade_type - '0');
    settings.fade_seconds = m.fade_seconds;
    // Every bit of the flag must be set here, whereas the TLS test above accepts any.
    settings.invert = (m.flags & msg::STRM_FLAG_INVERT) == msg::STRM_FLAG_INVERT;
    output_track_settings(settings);
}

}  // namespace

// The meaning of m.value depends on the subcommand: an interval for p and a, a clock time for u,
// and the replay gain for s.
void handle_strm(const msg::Strm &m) {
    LOGD("strm command %c", m.sub);
    switch (m.sub) {
    case 't': send_stat("STMt", m.timestamp); break;
    case 'q': stop_stream(true); break;
    case 'f': stop_stream(false); break;
    case 'p':
        output_pause(m.value);
        // Only a pause without an interval is confirmed at once.
        if (!m.value) send_stat("STMp", nullptr);
        LOGD("pause interval: %u", m.value);
        break;
    case 'a':
        output_skip(m.value);
        LOGD("skip ahead interval: %u", m.value);
        break;
    case 'u':
        output_start_at(m.value);
        LOGD("unpause at: %u now: %u", m.value, clock_ms());
        send_stat("STMr", nullptr);
        break;
    case 's': strm_start(m); break;
    default: {
        const char shown = m.sub >= 0x20 && m.sub < 0x7f ? m.sub : '?';  // the log is text
        const char kind[] = {'s', 't', 'r', 'm', ' ', shown, '\0'};
        report_unhandled(kind);
        break;
    }
    }
}

// Lowers autostart from 2 to 0 or from 3 to 1, so a repeated cont finds it below 2 and is ignored.
void handle_cont(const msg::Cont &m) {
    LOGD("cont metaint: %u loop: %u", m.meta_interval, m.loop);
    int &autostart = status_state().autostart;
    if (autostart < 2) {
        LOGD("cont ignored: no stream waits for it (autostart %d)", autostart);
        return;
    }
    autostart -= 2;
    if (!stream_continue(m.meta_interval)) LOGD("cont: the stream waits for no cont (it ended or was closed)");
    wake_controller();
}

// Opens the codec if none is open for this stream, or replaces one that differs as long as
// decoding has not begun. An identical codc is dropped first, whatever the decoder's state.
void handle_codc(const msg::Codc &m) {
    LOGD("codc: %c", m.format);
    if (stream_codec) {
        if (!std::memcmp(&m, &*stream_codec, sizeof m)) {
            LOGD("codc ignored: '%c' is already open for this stream", m.format);
            return;
        }
        // Copied out under the lock, which is released before open_stream_codec runs.
        bool begun;
        {
            std::lock_guard<std::mutex> g(decode_status.mutex);
            begun = decode_status.state != DECODE_READY;
        }
        if (begun) {
            LOGD("codc ignored: decoding of this stream with '%c' has begun", stream_codec->format);
            return;
        }
    }
    open_stream_codec(m);
}

// Only the output field takes effect; dac is just logged.
void handle_aude(const msg::Aude &m) {
    LOGD("enable spdif: %d dac: %d", m.output ? 1 : 0, m.dac);
    output_enable(m.output);
}

// Without adjust, the gains in the message are ignored and both channels get 0x10000.
void handle_audg(const msg::Audg &m) {
    LOGD("audg gainL: %u gainR: %u adjust: %u", m.left, m.right, static_cast<unsigned>(m.adjust));
    if (m.adjust)
        set_volume(static_cast<int32_t>(m.left), static_cast<int32_t>(m.right));
    else
        set_volume(0x10000, 0x10000);
}

void handle_setd(const msg::Setd &m) {
    ServerLink &srv = server_link();
    if (m.id != 0) {
        LOGD("setd %u ignored: only setting 0, the name, is kept", m.id);
        return;
    }
    if (m.query) {
        if (srv.player_name[0])
            send_setd_name(srv.player_name);
        else
            LOGD("setd query: no name set, nothing to send");
        return;
    }
    char name[PLEXO_MAX_MESSAGE];
    // The value comes with a length, so it is copied, cut if too long, and terminated here. A
    // second cut below fits it to player_name.
    const size_t n = m.value_len < sizeof name - 1 ? m.value_len : sizeof name - 1;
    std::memcpy(name, m.value, n);
    name[n] = '\0';
    const size_t keep = n < sizeof srv.player_name - 1 ? n : sizeof srv.player_name - 1;
    std::memcpy(srv.player_name, name, keep);
    srv.player_name[keep] = '\0';
    LOGI("set name: %s", name);
    send_setd_name(name);
    // Without a name file the new name lasts only as long as the process.
    if (!srv.name_file) return;
    // Written through a temporary file and a rename: a crash part way never
    // leaves an empty or half-written name behind.
    if (!file_replace(srv.name_file, srv.player_name, std::strlen(srv.player_name))) {
        LOGW("unable to store new name in %s", srv.name_file);
        return;
    }
    LOGI("storing name in %s", srv.name_file);
}

void handle_serv(const msg::Serv &m) {
    uint32_t addr = 0;
    if (ntohl(m.ip_net) == 1) {
        // The directory server is a setting; there is no built-in host.
        const char *host = directory_host();
        if (!host) {
            LOGI("switch to directory server ignored: %s is not set", DIRECTORY_SERVER_SETTING);
            return;
        }
        char text[256];
        std::snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(PLEXO_PORT));
        uint16_t unused_port = 0;
        parse_server_address(text, &addr, &unused_port);
        // A zero address means the lookup failed; returning here leaves new_server as it was.
        if (!addr) {
            LOGD("serv ignored: the directory server %s does not resolve", host);
            return;
        }
    } else {
        addr = m.ip_net;
    }
    ServerLink &srv = server_link();
    // Only records the target; the handler itself opens no connection.
    srv.new_server = addr;
    LOGI("switch server");
    if (m.has_sync_group) {
        std::snprintf(srv.new_server_caps, sizeof srv.new_server_caps, ",SyncgroupID=%s", m.sync_group);
        srv.new_server_caps_set = true;
    } else {
        // Clears the mark left by an earlier serv, so its sync group is not carried over to this
        // switch.
        srv.new_server_caps_set = false;
    }
}
