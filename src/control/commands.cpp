// Handlers of the server's commands. Main thread only; each takes one lock
// at a time and sends its reports after releasing it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/control.h"
#include "control/control_api.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

// Turns each server message into changes of decoder, stream and output state, then reports the
// result to the server. A handler first checks the length, then reads fields at fixed offsets. The
// strm and cont handlers share `autostart`: a start value of 2 or more means that cont must still
// arrive, and cont takes 2 off to leave the plain start mode. The serv handler only records the
// new address and capabilities, leaving the switch itself to the connection loop.
static LogLevel &loglevel = loglevel_plexo;

// An empty variable counts as unset. The returned text belongs to the environment, so callers must
// not free or change it.
const char *directory_host() {
    const char *host = std::getenv(DIRECTORY_SERVER_SETTING);
    return host && *host ? host : nullptr;
}


namespace {

constexpr uint32_t LOOPBACK_ADDR = 0x7f000001;  // host order
constexpr uint32_t MAX_REQUEST = STREAM_HEADER_SIZE - 1;

// The server's messages are trusted for content, not for length: a message
// shorter than its layout is dropped rather than read past its end.
bool too_short(const uint8_t *msg, int len, int need) {
    if (len >= need) return false;
    // The opcode has no terminating zero, hence the four-byte limit in the format.
    LOGW("%.4s too short: %d < %d bytes, ignored", reinterpret_cast<const char *>(msg), len, need);
    return true;
}

// Frames for `interval_ms` at the current rate; 64-bit so that long
// intervals at high rates do not wrap before the division.
uint32_t interval_frames(uint32_t interval_ms) {
    // 500 ms at 44100 Hz gives 22050 frames. At that rate a 32-bit product would already wrap from
    // 97392 ms on. Fractions of a frame are dropped.
    return static_cast<uint32_t>(static_cast<uint64_t>(interval_ms) * status.sample_rate / 1000);
}

// With `report_always` the server gets STMf even if no stream was open; otherwise only when the
// disconnect really closed one.
void stop_stream(bool report_always) {
    decode_flush();
    output_flush();
    // Cleared before the report, because STAT is built from `status`.
    status.frames_played = 0;
    bool closed = stream_disconnect();
    if (report_always || closed) sendSTAT("STMf", nullptr);
    ring_flush(streambuf);
}

void strm_start(const uint8_t *msg, int len) {
    const char format = static_cast<char>(msg[6]);
    LOGD("strm s autostart: %c transition period: %u transition type: %u codec: %c", msg[5], msg[13],
         static_cast<unsigned>(msg[14] - '0'), format);
    // The mode arrives as an ASCII digit. '3' becomes 3, and cont later lowers it to 1.
    autostart = msg[5] - '0';
    sendSTAT("STMf", nullptr);

    // Cannot go negative, since process_strm has already insisted on the 28 fixed bytes that
    // precede the request.
    const uint32_t request_len = static_cast<uint32_t>(len - 28);
    if (request_len > MAX_REQUEST) {
        LOGW("header too long: %u", request_len);
        return;
    }
    // With '?' no codec is opened here; a codc message can name it later. That needs a mode that
    // waits for cont, so the start is refused otherwise.
    if (format != '?') {
        codec_open(msg[6], msg[7], msg[8], msg[9], msg[10]);
    } else if (autostart >= 2) {
        LOGD("streaming unknown codec");
    } else {
        LOGW("unknown codec requires autostart >= 2");
        return;
    }

    // Address and port are copied bytewise because the message gives no alignment guarantee. A
    // zero address means the server that holds the control connection.
    uint32_t ip;  // network order
    std::memcpy(&ip, msg + 24, 4);
    if (!ip) ip = server_addr;
    uint16_t port_net;
    std::memcpy(&port_net, msg + 22, 2);
    const char *request = reinterpret_cast<const char *>(msg + 28);
    const uint32_t threshold = static_cast<uint32_t>(msg[11]) * 1024;
    // Loopback together with the control port marks a local file rather than a real connection;
    // the request bytes then go to stream_file.
    if (ntohl(ip) == LOOPBACK_ADDR && ntohs(port_net) == PLEXO_PORT) {
        stream_file(request, request_len, threshold);
        // No response head comes from a file, so no cont will release it.
        // Only the modes that wait for cont are lowered: 1 keeps starting
        // by itself.
        if (autostart >= 2) autostart -= 2;
    } else {
        stream_sock(ip, port_net, request, request_len, threshold, autostart >= 2);
    }
    sendSTAT("STMc", nullptr);
    // Lets the status pass send these once-per-stream reports again for the new stream.
    stml_sent = stmo_sent = stmu_sent = false;

    std::lock_guard<std::mutex> lk(outputbuf.lock);
    output_status.start_threshold = msg[16];
    output_status.replay_gain_next = static_cast<int32_t>(get_be32(msg + 18));
    output_status.fade_mode = static_cast<FadeMode>(msg[14] - '0');
    output_status.fade_seconds = msg[13];
    // Both low bits must be set: 0x03 inverts, 0x01 or 0x02 alone does not.
    output_status.invert = (msg[15] & 0x03) == 0x03;
    LOGD("set fade mode: %u", static_cast<unsigned>(output_status.fade_mode));
}

}  // namespace

void process_strm(uint8_t *msg, int len) {
    if (too_short(msg, len, 28)) return;
    const char sub = static_cast<char>(msg[4]);
    LOGD("strm command %c", sub);
    // Bytes 18 to 21 change meaning with the subcommand: an opaque timestamp for t, an interval in
    // ms for p and a, a start time for u, and the replay gain for s.
    switch (sub) {
    case 't':
        sendSTAT("STMt", msg + 18);
        break;
    case 'q':
        stop_stream(true);
        break;
    case 'f':
        stop_stream(false);
        break;
    case 'p': {
        uint32_t interval = get_be32(msg + 18);
        {
            std::lock_guard<std::mutex> lk(outputbuf.lock);
            output_status.phase_arg = interval_frames(interval);
            // A nonzero interval pauses for that many frames; zero stops at once and is the only
            // case that sends STMp from here.
            if (interval) {
                output_status.phase = OUTPUT_PAUSING;
            } else {
                output_status.phase = OUTPUT_IDLE;
                output_status.idle_since_ms = clock_ms();
                output_drop_queued(true);  // paused now, not after the device's buffer
            }
            output_phase_changed();
        }
        if (!interval) sendSTAT("STMp", nullptr);
        LOGD("pause interval: %u", interval);
        break;
    }
    case 'a': {
        uint32_t interval = get_be32(msg + 18);
        {
            std::lock_guard<std::mutex> lk(outputbuf.lock);
            output_status.phase_arg = interval_frames(interval);
            output_status.phase = OUTPUT_SKIPPING;
            output_phase_changed();
        }
        LOGD("skip ahead interval: %u", interval);
        break;
    }
    case 'u': {
        uint32_t at = get_be32(msg + 18);
        {
            std::lock_guard<std::mutex> lk(outputbuf.lock);
            output_status.phase = at ? OUTPUT_START_AT : OUTPUT_PLAYING;
            // Unlike pause and skip, this stores the time as received, not a frame count.
            output_status.phase_arg = at;
            output_phase_changed();
        }
        LOGD("unpause at: %u now: %u", at, clock_ms());
        sendSTAT("STMr", nullptr);
        break;
    }
    case 's':
        strm_start(msg, len);
        break;
    default:
        LOGW("unhandled strm %c", sub);
        break;
    }
}

void process_cont(uint8_t *msg, int len) {
    if (too_short(msg, len, 9)) return;
    uint32_t metaint = get_be32(msg + 4);
    LOGD("cont metaint: %u loop: %u", metaint, msg[8]);
    // Drops a cont that no start is waiting for, including a repeated one: after 3 has become 1, a
    // second cont ends here.
    if (autostart < 2) return;
    autostart -= 2;
    {
        std::lock_guard<std::mutex> lk(streambuf.lock);
        // Checked under the lock because the stream thread shares this state.
        if (stream_status.state == STREAM_AWAIT_CONT) {
            stream_status.state = STREAM_BUFFERING;
            stream_status.meta_interval = stream_status.meta_next = metaint;
        }
    }
    stream_wake_thread();
    wake_controller();
}

void process_codc(uint8_t *msg, int len) {
    if (too_short(msg, len, 9)) return;
    LOGD("codc: %c", msg[4]);
    codec_open(msg[4], msg[5], msg[6], msg[7], msg[8]);
}

void process_aude(uint8_t *msg, int len) {
    if (too_short(msg, len, 6)) return;
    LOGD("enable spdif: %d dac: %d", msg[4], msg[5]);
    std::lock_guard<std::mutex> lk(outputbuf.lock);
    if (!msg[4] && output_status.phase != OUTPUT_OFF) {
        output_status.phase = OUTPUT_OFF;
    } else if (msg[4] && output_status.phase == OUTPUT_OFF && !output_status.idle_timeout_ms) {
        output_status.phase = OUTPUT_IDLE;
        output_status.idle_since_ms = clock_ms();
    }
    output_phase_changed();
}

void process_audg(uint8_t *msg, int len) {
    if (too_short(msg, len, 22)) return;
    uint32_t left = get_be32(msg + 14);
    uint32_t right = get_be32(msg + 18);
    bool adjust = msg[12] != 0;
    LOGD("audg gainL: %u gainR: %u adjust: %u", left, right, static_cast<unsigned>(adjust));
    if (adjust)
        set_volume(static_cast<int32_t>(left), static_cast<int32_t>(right));
    else
        set_volume(0x10000, 0x10000);
}

void process_setd(uint8_t *msg, int len) {
    if (too_short(msg, len, 5)) return;
    if (msg[4] != 0) return;
    // A message without a name is a query, answered only if a name is set.
    if (len == 5) {
        if (player_name[0]) sendSETDName(player_name);
        return;
    }
    // The name runs to its first zero byte or the end of the message.
    char name[PLEXO_MAX_MESSAGE];
    size_t n = 0;
    for (int i = 5; i < len && msg[i] && n < sizeof name - 1; i++) name[n++] = static_cast<char>(msg[i]);
    name[n] = '\0';
    // The stored name is cut to 64 bytes plus the terminator.
    size_t keep = n < sizeof player_name - 1 ? n : sizeof player_name - 1;
    std::memcpy(player_name, name, keep);
    player_name[keep] = '\0';
    LOGI("set name: %s", name);
    sendSETDName(name);
    if (!name_file) return;
    // Written through a temporary file and a rename: a crash part way never
    // leaves an empty or half-written name behind.
    if (!file_replace(name_file, player_name, std::strlen(player_name))) {
        LOGW("unable to store new name in %s", name_file);
        return;
    }
    LOGI("storing name in %s", name_file);
}

void process_serv(uint8_t *msg, int len) {
    if (too_short(msg, len, 8)) return;
    uint32_t addr = 0;
    if (msg[4] == 0 && msg[5] == 0 && msg[6] == 0 && msg[7] == 1) {
        // The directory server is a setting; there is no built-in host.
        const char *host = directory_host();
        if (!host) {
            LOGI("switch to directory server ignored: %s is not set", DIRECTORY_SERVER_SETTING);
            // Leaves `new_server` and the capabilities untouched, so no switch takes place.
            return;
        }
        char text[256];
        std::snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(PLEXO_PORT));
        uint16_t unused_port = 0;
        parse_server_address(text, &addr, &unused_port);
    } else {
        // Already in network order, so no conversion.
        std::memcpy(&addr, msg + 4, 4);
    }
    new_server = addr;
    LOGI("switch server");
    // 18 is the 8-byte base plus a 10-byte group id, which a zero byte may end early. The
    // 13-character prefix, 10 id characters and terminator exactly fill the 24-byte
    // `new_server_caps`.
    if (len == 18) {
        char id[11];
        size_t n = 0;
        while (n < 10 && msg[8 + n]) {
            id[n] = static_cast<char>(msg[8 + n]);
            n++;
        }
        id[n] = '\0';
        std::snprintf(new_server_caps, sizeof new_server_caps, ",SyncgroupID=%s", id);
        new_server_caps_set = true;
    } else {
        // Keeps a group id from an earlier serv out of the next hello.
        new_server_caps_set = false;
    }
}
