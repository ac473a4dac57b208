// The work an idle player cannot leave out, done alone with the player's own
// waits and writes: the reference of the idle rows, measured in the same
// window as the player.
//   wait_ref_bench control <seconds>   the control loop's wait: a TCP
//                                      connection over loopback and a wake
//                                      event, woken once a second
//   wait_ref_bench silence <seconds>   silence on standard output at the pace
//                                      of the wall clock, in 2048 frames of
//                                      32-bit stereo at 44.1 kHz at a time
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/platform.h"

namespace {

// A connected TCP socket on 127.0.0.1, as the player's control connection is.
int loopback_connection() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || sock < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::accept(listener, nullptr, nullptr) < 0)
        return -1;
    return sock;
}

int control(uint64_t end_us) {
    int sock = loopback_connection();
    WakeEvent wake;
    if (sock < 0 || !event_create(wake)) return 1;
    SocketWakePair pair;
    watch_socket_events(pair, sock, wake);
    while (clock_us() < end_us) wait_socket_or_wake(pair, 1000);
    return 0;
}

int silence(uint64_t end_us) {
    constexpr uint32_t FRAMES = 2048, RATE = 44100, FRAME_BYTES = 8;
    std::vector<uint8_t> staging(static_cast<size_t>(FRAMES) * FRAME_BYTES);
    WakeEvent wake;
    if (!event_create(wake)) return 1;
    const uint64_t span = static_cast<uint64_t>(FRAMES) * 1000000u / RATE;
    uint64_t played_until = clock_us();
    for (uint64_t now = played_until; now < end_us; now = clock_us()) {
        if (now < played_until + span) {
            event_wait(wake, static_cast<int>((played_until + span - now + 999) / 1000));
            continue;
        }
        played_until += span;
        std::memset(staging.data(), 0, staging.size());
        size_t done = 0;
        if (stdout_write_all(staging.data(), staging.size(), &done) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "control") != 0 && std::strcmp(argv[1], "silence") != 0)) {
        std::fprintf(stderr, "usage: wait_ref_bench control|silence <seconds>\n");
        return 2;
    }
    const uint64_t end_us = clock_us() + static_cast<uint64_t>(std::atof(argv[2]) * 1e6);
    return std::strcmp(argv[1], "control") == 0 ? control(end_us) : silence(end_us);
}
