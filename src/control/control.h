// State and operations shared by the control connection (plexo.cpp), the
// status pass and reports (status.cpp) and the server commands
// (commands.cpp). Main thread only unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "control/messages.h"
#include "core/platform.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

// --- connection (plexo.cpp) --------------------------------------------------

constexpr uint16_t PLEXO_PORT = 3483;
constexpr uint32_t PLEXO_MAX_MESSAGE = 4096;

// The server the player talks to and the name it goes by (plexo.cpp owns
// the record; the server's commands change it).
struct ServerLink {
    uint32_t server_addr = 0;       // network order
    uint16_t server_port = 0;       // host order
    uint32_t new_server = 0;        // set by serv: switch at the next check
    char new_server_caps[24] = "";  // ",SyncgroupID=..." for the next hello
    bool new_server_caps_set = false;
    char player_name[65] = "";
    const char *name_file = nullptr;  // -N path or nullptr
};
ServerLink &server_link();
// The stop request (stop.cpp), set from a signal: async-signal-safe.
void stop_request();
// True once for each request, when the main thread takes it to log "plexo stop".
bool stop_take();

// Broadcasts for a server until one answers (or `server_text` resolves);
// 0 only when the player is being stopped.
uint32_t discover_server(const char *server_text);
void send_helo(bool reconnect, const char *fixed_caps, const char *var_caps, const uint8_t mac[6]);
// The control loop over one connection.
void plexo_run();
// A message is written whole or not at all: one the socket took in part is
// finished before anything else goes; one that cannot start is dropped.
struct MessagePart {
    const void *data;
    size_t len;
};
void send_message(std::initializer_list<MessagePart> parts);
void send_packet(const uint8_t *data, size_t len);  // a message of one part
// Dispatches one received message through the command table.
void handle_message(const uint8_t *msg, size_t len);
// Logs a command or strm sub-command that the player does not know ("strm x"):
// a warning once per kind and connection, a debug line after that.
void report_unhandled(const char *kind);
// Makes `s` the control socket without connecting (fuzzers and tests).
void plexo_attach_socket(socket_t s);

// --- status pass and reports (status.cpp) -----------------------------------

struct StatusSnapshot {
    uint32_t stream_fill = 0;
    uint32_t stream_capacity = 0;
    uint64_t stream_bytes = 0;
    StreamPhase stream_phase = STREAM_IDLE;
    uint32_t last_stmt_ms = 0;
    OutputPassReport output;  // the output engine's report of the last pass
};
// What the status pass keeps from one pass to the next (status.cpp owns it).
struct StatusState {
    StatusSnapshot snapshot;
    // Per stream, set by the strm and cont commands: strm's autostart (2
    // and 3 while a cont is awaited) and the one-shot reports already sent.
    int autostart = 0;
    bool stml_sent = false, stmu_sent = false, stmo_sent = false;
};
StatusState &status_state();

void status_reset();  // zero the snapshot (start of plexo)
// Returns the ms until the next pass is due: 1000, or less while the output
// plays and the next periodic STMt comes sooner.
uint32_t status_pass();
// `server_timestamp` is the 4 bytes of a strm t exactly as received, or nullptr.
void send_stat(const char *event, const uint8_t *server_timestamp);
void send_dsco(DisconnectReason reason);
void send_resp(const char *header, uint32_t len);
void send_meta(const char *meta, uint32_t len);
void send_setd_name(const char *name);

constexpr uint32_t STAT_BYTES = 61;
// Builds the STAT report from `status` (used by send_stat; exposed for tests).
void build_stat(uint8_t out[STAT_BYTES], const char *event, const uint8_t *server_timestamp, uint32_t now,
                uint32_t ms_played);
// Host of the directory server that `serv` 0.0.0.1 switches to: the
// environment setting below, or nullptr when it is not set.
constexpr const char *DIRECTORY_SERVER_SETTING = "QUORVEL_DIRECTORY_SERVER";
const char *directory_host();

// --- server commands (commands.cpp) ------------------------------------------

// Each takes a message that parsed whole (control/messages.h).
void handle_strm(const msg::Strm &m);
void handle_cont(const msg::Cont &m);
void handle_codc(const msg::Codc &m);
void handle_aude(const msg::Aude &m);
void handle_audg(const msg::Audg &m);
void handle_setd(const msg::Setd &m);
void handle_serv(const msg::Serv &m);
