// Dispatch of server messages: after a hello on a socket pair, each input is
// a sequence of messages given to `handle_message`. Stream connections go only to a
// loopback listener of this process, local files only to one file of ours.
//
// Input: repeated [selector][length high][length low][payload]. Selector
// values 0-6 put the code of one command (strm, cont, codc, aude, audg, setd,
// serv) before the payload; 7 sends the payload as it is.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "fuzz_support.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

namespace {

constexpr const char *CODES[] = {"strm", "cont", "codc", "aude", "audg", "setd", "serv"};
constexpr uint32_t LOOPBACK = 0x7f000001;

int peer = -1;           // server end of the control socket pair
socket_t listener = -1;  // stream connections land here
uint16_t listener_port_net = 0;
std::string local_file;
std::vector<uint8_t> received;

bool make_listener() {
    listener = sock_tcp();
    if (listener == INVALID_SOCK) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    set_nonblocking(listener);
    listener_port_net = a.sin_port;
    return true;
}

// Accepted connections are closed at once: nothing reads a stream here, and
// an unaccepted backlog would make later connects wait.
void reap_connections() {
    for (int i = 0; i < 64; i++) {
        int s = accept(listener, nullptr, nullptr);
        if (s < 0) break;
        closesocket(s);
    }
}

void drain_peer() {
    uint8_t buf[8192];
    for (int i = 0; i < 1000; i++) {
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        received.insert(received.end(), buf, buf + n);
    }
}

// Every report is a four-letter code, a 32-bit length and that many bytes.
void check_reports() {
    size_t pos = 0;
    while (pos + 8 <= received.size()) {
        const uint8_t *r = received.data() + pos;
        uint32_t len = get_be32(r + 4);
        char code[5] = {};
        std::memcpy(code, r, 4);
        bool known = !std::strcmp(code, "HELO") || !std::strcmp(code, "STAT") || !std::strcmp(code, "DSCO") ||
                     !std::strcmp(code, "RESP") || !std::strcmp(code, "META") || !std::strcmp(code, "SETD");
        FUZZ_CHECK(known, "unknown report code at %zu", pos);
        if (!std::strcmp(code, "STAT")) FUZZ_CHECK(len == STAT_BYTES - 8, "STAT length %u", len);
        if (!std::strcmp(code, "DSCO")) FUZZ_CHECK(len == 1, "DSCO length %u", len);
        if (pos + 8 + len > received.size()) break;
        if (!std::strcmp(code, "SETD")) {
            FUZZ_CHECK(len >= 2 && r[8] == 0 && r[8 + len - 1] == 0, "SETD body malformed, length %u", len);
            FUZZ_CHECK(std::memchr(r + 9, 0, len - 1) == r + 8 + len - 1, "SETD name has an inner zero");
        }
        pos += 8 + len;
    }
    received.erase(received.begin(), received.begin() + static_cast<long>(pos));
}

void reset_state() {
    status_reset();
    status_state() = StatusState{};
    status_state().autostart = 0;
    stream_disconnect();
    ring_flush(streambuf);
    ring_flush(outputbuf);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        char *header = stream_status.header;
        stream_status = StreamStatus{};
        stream_status.header = header;
    }
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_status = OutputStatus{};
        output_status.supported_rates[0] = 44100;
        output_status.supported_rates[1] = 48000;
        output_status.default_rate = 44100;
    }
    std::lock_guard<std::mutex> g(decode_status.mutex);
    if (current_codec) current_codec->close();
    current_codec = nullptr;
    decode_status.state = DECODE_IDLE;
    decode_status.new_stream = true;
    decode_status.direct = true;
    ServerLink &srv = server_link();
    srv.new_server = 0;
    srv.new_server_caps_set = false;
    srv.new_server_caps[0] = '\0';
    std::snprintf(srv.player_name, sizeof srv.player_name, "fuzz");
}

// Points a strm s at our own listener, or (when the lowest port bit is set)
// at the local-file address with our own file as the request.
std::vector<uint8_t> confine_strm(std::vector<uint8_t> m) {
    if (m.size() < 28 || std::memcmp(m.data(), "strm", 4) || m[4] != 's') return m;
    bool file = m[23] & 1;
    uint32_t ip = htonl(LOOPBACK);
    std::memcpy(m.data() + 24, &ip, 4);
    if (file) {
        uint16_t port = htons(PLEXO_PORT);
        std::memcpy(m.data() + 22, &port, 2);
        m.resize(28);
        m.insert(m.end(), local_file.begin(), local_file.end());
    } else {
        std::memcpy(m.data() + 22, &listener_port_net, 2);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup(1u << 16);
    build_registry(nullptr, nullptr);
    // serv 0.0.0.1 resolves the directory host: keep it numeric and local.
    setenv(DIRECTORY_SERVER_SETTING, "127.0.0.1", 1);
    server_link().server_addr = htonl(LOOPBACK);
    server_link().server_port = PLEXO_PORT;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || !make_listener()) {
        std::perror("control_fuzz set-up");
        std::exit(1);
    }
    set_nonblocking(pair[0]);
    set_nonblocking(pair[1]);
    peer = pair[1];
    plexo_attach_socket(pair[0]);

    char dir[] = "/tmp/quorvel-fuzz-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    // The name file gets rewritten by setd; the local file is what strm s
    // opens. Both live in our own directory.
    static std::string name_path = std::string(dir) + "/name";
    server_link().name_file = name_path.c_str();
    local_file = std::string(dir) + "/track.pcm";
    FILE *f = std::fopen(local_file.c_str(), "wb");
    if (f) {
        static const uint8_t silence[64] = {};
        std::fwrite(silence, 1, sizeof silence, f);
        std::fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reset_state();
    received.clear();
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    send_helo(false, ",ModelName=fuzz", "", mac);

    size_t pos = 0;
    for (int count = 0; pos + 3 <= size && count < 64; count++) {
        uint8_t sel = data[pos] & 7;
        size_t want = (static_cast<size_t>(data[pos + 1] & 0x0F) << 8) | data[pos + 2];
        pos += 3;
        size_t take = std::min(want, size - pos);
        std::vector<uint8_t> msg;
        if (sel < 7) msg.assign(CODES[sel], CODES[sel] + 4);
        msg.insert(msg.end(), data + pos, data + pos + take);
        pos += take;
        if (msg.size() > PLEXO_MAX_MESSAGE) msg.resize(PLEXO_MAX_MESSAGE);
        msg = confine_strm(std::move(msg));
        if (msg.empty()) continue;

        handle_message(msg.data(), msg.size());

        FUZZ_CHECK(std::memchr(server_link().player_name, 0, sizeof server_link().player_name),
                   "player name not terminated");
        {
            std::lock_guard<std::mutex> g(streambuf.lock);
            FUZZ_CHECK(stream_status.header_len < STREAM_HEADER_SIZE, "header length %u", stream_status.header_len);
        }
        reap_connections();
        drain_peer();
        check_reports();
    }
    stream_disconnect();
    reap_connections();
    drain_peer();
    check_reports();
    FUZZ_CHECK(received.empty(), "%zu bytes of a cut report left", received.size());
    return 0;
}
