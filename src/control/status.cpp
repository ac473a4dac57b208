// The status pass: copies the state of the stream, the decoder and the output
// (one lock at a time), moves the phases that the control loop owns, and
// sends the reports that follow from it. Main thread only.
#include <cstring>

#include "control/control.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

static LogLevel &loglevel = loglevel_plexo;

namespace {

constexpr uint32_t STMT_PERIOD_MS = 1000;

struct StatusPass {
    StatusState state;
    // Response head or metadata block copied under the streambuf lock for
    // the RESP and META reports.
    char header_copy[STREAM_HEADER_SIZE] = {};
    uint32_t header_copy_len = 0;
};
constinit StatusPass pass;

// Collected while the locks are held and acted on after they are released, so that no thread waits
// for a lock while a report goes out on the network.
enum : uint32_t {
    FLAG_STREAM_DISCONNECT = 1u << 0,
    FLAG_DSCO = 1u << 1,
    FLAG_STMS = 1u << 2,
    FLAG_STMD = 1u << 3,
    FLAG_STMT = 1u << 4,
    FLAG_STML = 1u << 5,
    FLAG_STMU = 1u << 6,
    FLAG_STMO = 1u << 7,
    FLAG_STMN = 1u << 8,
    FLAG_RESP = 1u << 9,
    FLAG_META = 1u << 10,
    FLAG_START_OUTPUT = 1u << 11,
};

void copy_header() {
    uint32_t n = stream_status.header_len;
    if (n > STREAM_HEADER_SIZE) n = STREAM_HEADER_SIZE;
    if (stream_status.header && n) std::memcpy(pass.header_copy, stream_status.header, n);
    pass.header_copy_len = stream_status.header && n ? n : 0;
}

void send_with_body(const char *code, const char *body, uint32_t len) {
    uint8_t start[8];
    std::memcpy(start, code, 4);
    put_be32(start + 4, len);
    send_message({{start, sizeof start}, {body, len}});
}

}  // namespace

StatusState &status_state() { return pass.state; }

void status_reset() {
    pass.state.snapshot = StatusSnapshot{};
    pass.header_copy_len = 0;
}

void build_stat(uint8_t out[STAT_BYTES], const char *event, const uint8_t *server_timestamp, uint32_t now,
                uint32_t ms_played) {
    const StatusSnapshot &snap = pass.state.snapshot;
    std::memset(out, 0, STAT_BYTES);
    std::memcpy(out, "STAT", 4);  // NOLINT(bugprone-not-null-terminated-result): a wire tag, no terminator
    put_be32(out + 4, STAT_BYTES - 8);
    std::memcpy(out + 8, event, 4);
    put_be32(out + 15, snap.stream_capacity);
    put_be32(out + 19, snap.stream_fill);
    put_be32(out + 23, static_cast<uint32_t>(snap.stream_bytes >> 32));
    put_be32(out + 27, static_cast<uint32_t>(snap.stream_bytes));
    out[31] = out[32] = 0xFF;
    put_be32(out + 33, now);
    put_be32(out + 37, snap.output.capacity);
    put_be32(out + 41, snap.output.fill);
    put_be32(out + 45, ms_played / 1000);
    put_be32(out + 51, ms_played);
    if (server_timestamp) std::memcpy(out + 55, server_timestamp, 4);
}

void send_stat(const char *event, const uint8_t *server_timestamp) {
    // The position at the DAC for the very clock value the report carries.
    uint64_t now_us = clock_us();
    uint32_t now = static_cast<uint32_t>(now_us / 1000);
    uint32_t ms_played;
    {
        std::lock_guard<std::mutex> lk(outputbuf.lock);
        ms_played = output_elapsed_ms(now_us / 1000 * 1000);
    }
    LOGD("STAT: %s", event);
    if (loglevel >= LOG_SDEBUG) {
        const StatusSnapshot &snap = pass.state.snapshot;
        const OutputPassReport &out = snap.output;
        uint32_t real = now - out.track_start_ms;
        uint32_t device =
            out.rate ? static_cast<uint32_t>(static_cast<uint64_t>(out.device_frames) * 1000 / out.rate) : 0;
        LOGSD(
            "received bytesL: %u streambuf: %u outputbuf: %u calc elapsed: %u real elapsed: %u (diff: %d) "
            "device: %u delay: %d",
            static_cast<uint32_t>(snap.stream_bytes), snap.stream_fill, out.fill, ms_played, real,
            static_cast<int32_t>(ms_played - real), device, static_cast<int32_t>(now - out.updated_ms));
    }
    uint8_t pkt[STAT_BYTES];
    build_stat(pkt, event, server_timestamp, now, ms_played);
    send_packet(pkt, sizeof pkt);
}

void send_dsco(DisconnectReason reason) {
    LOGD("DSCO: %d", static_cast<int>(reason));
    uint8_t pkt[9];
    std::memcpy(pkt, "DSCO", 4);  // NOLINT(bugprone-not-null-terminated-result): a wire tag, no terminator
    put_be32(pkt + 4, 1);
    pkt[8] = static_cast<uint8_t>(reason);
    send_packet(pkt, sizeof pkt);
}

void send_resp(const char *header, uint32_t len) {
    LOGD("RESP");
    send_with_body("RESP", header, len);
}

void send_meta(const char *meta, uint32_t len) {
    LOGD("META");
    send_with_body("META", meta, len);
}

void send_setd_name(const char *name) {
    LOGD("set playername: %s", name);
    uint32_t n = static_cast<uint32_t>(std::strlen(name));
    uint8_t start[9];
    std::memcpy(start, "SETD", 4);
    put_be32(start + 4, n + 2);
    start[8] = 0;  // setting 0: the player name
    send_message({{start, sizeof start}, {name, n + 1}});
}

uint32_t status_pass() {
    uint32_t now = clock_ms();
    uint32_t flags = 0;
    uint32_t wait = 1000;
    DisconnectReason reason;
    StatusState &ps = pass.state;
    StatusSnapshot &snap = ps.snapshot;

    {
        // Urgent: the decoder's steps would otherwise keep the pass waiting.
        std::unique_lock<std::mutex> lk = ring_lock_urgent(streambuf);
        snap.stream_fill = ring_used(streambuf);
        snap.stream_capacity = streambuf.size;
        snap.stream_bytes = stream_status.bytes;
        snap.stream_phase = stream_status.state;
        reason = stream_status.disconnect;
        if (stream_status.state == STREAM_DISCONNECTED) {
            stream_status.state = STREAM_IDLE;
            flags |= FLAG_DSCO;
        }
        // Also when the stream has ended since: a short body can arrive and
        // close before this pass runs, and its head is still reported once.
        if (!stream_status.sent_headers && stream_status.headers_complete) {
            copy_header();
            flags |= FLAG_RESP;
            stream_status.sent_headers = true;
        }
        if (stream_status.meta_send) {
            copy_header();
            flags |= FLAG_META;
            stream_status.meta_send = false;
        }
    }
    // The stream thread may hold back the next block until this one is taken.
    if (flags & (FLAG_RESP | FLAG_META)) stream_wake_thread();

    const StreamPhase phase = snap.stream_phase;
    DecodePhase decode_state;
    bool no_audio = false;  // the decoder finished without starting a track
    {
        // Without the decode lock: a step holds it while it runs, and only
        // these moves and the decode side's own touch the phase.
        std::atomic<DecodePhase> &state = decode_status.state;
        // A stream that ended before passing its threshold, closed or reset
        // by the peer, still holds what arrived: the decoder plays it out.
        bool buffered = phase == STREAM_HTTP || phase == STREAM_FILE ||
                        (phase == STREAM_DISCONNECTED && (reason == DISCONNECT_NORMAL || reason == DISCONNECT_REMOTE));
        DecodePhase ready = DECODE_READY;
        if (buffered && !ps.stml_sent && (ps.autostart == 0 || ps.autostart == 1) &&
            state.compare_exchange_strong(ready, DECODE_ACTIVE)) {
            if (ps.autostart == 0) {
                flags |= FLAG_STML;
                ps.stml_sent = true;
            } else {
                flags |= FLAG_START_OUTPUT;
            }
        }
        DecodePhase ended = state.load();
        if ((ended == DECODE_DONE || ended == DECODE_FAILED) && state.compare_exchange_strong(ended, DECODE_IDLE)) {
            flags |= ended == DECODE_DONE ? FLAG_STMD : FLAG_STMN;
            // The decode thread stored the end after its last step: new_stream is settled.
            no_audio = ended == DECODE_DONE && decode_status.new_stream;
            if (phase == STREAM_HTTP || phase == STREAM_FILE) flags |= FLAG_STREAM_DISCONNECT;
        }
        decode_state = state.load();
    }
    if (flags & (FLAG_STML | FLAG_START_OUTPUT)) decode_wake_thread();
    // Said here, where both the stream and the decoder's verdict are known.
    if (flags & FLAG_STMN) stream_cannot_play("the decoder gave up on it");
    if (no_audio) stream_cannot_play("the decoder found no audio in it");

    {
        bool stream_over = phase == STREAM_IDLE || phase == STREAM_DISCONNECTED;
        OutputPassFacts facts;
        facts.start = (flags & FLAG_START_OUTPUT) != 0;
        facts.over_before_threshold = decode_state == DECODE_IDLE && (stream_over || (flags & FLAG_STREAM_DISCONNECT));
        facts.over = stream_over && decode_state == DECODE_IDLE;
        facts.watch_underrun = !ps.stmu_sent;
        facts.stream_http = phase == STREAM_HTTP;
        snap.output = output_status_pass(now, facts);
        const OutputPassReport &out = snap.output;
        if (out.track_begun) flags |= FLAG_STMS;
        if (out.underrun) {
            flags |= FLAG_STMU;
            ps.stmu_sent = true;
        }
        if (out.ran_dry && !ps.stmo_sent) {
            flags |= FLAG_STMO;
            ps.stmo_sent = true;
        }
        if (out.playing) {
            if (now - snap.last_stmt_ms >= STMT_PERIOD_MS) {
                flags |= FLAG_STMT;
                snap.last_stmt_ms = now;
            }
            wait = STMT_PERIOD_MS - (now - snap.last_stmt_ms);
        }
    }

    if (flags & FLAG_STREAM_DISCONNECT) stream_disconnect();
    if (flags & FLAG_DSCO) send_dsco(reason);
    static const struct {
        uint32_t flag;
        const char *event;
    } stat_order[] = {{FLAG_STMS, "STMs"}, {FLAG_STMD, "STMd"}, {FLAG_STMT, "STMt"}, {FLAG_STML, "STMl"},
                      {FLAG_STMU, "STMu"}, {FLAG_STMO, "STMo"}, {FLAG_STMN, "STMn"}};
    for (const auto &s : stat_order)
        if (flags & s.flag) send_stat(s.event, nullptr);
    if (flags & FLAG_RESP) send_resp(pass.header_copy, pass.header_copy_len);
    if (flags & FLAG_META) send_meta(pass.header_copy, pass.header_copy_len);
    return wait;
}
