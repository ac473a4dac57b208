// The parts of platform.h that read alike on POSIX and Windows: both build this file.
#include "core/platform.h"

#include <cstring>

#ifndef _WIN32
#include <netdb.h>
#endif

bool sock_local_addr(socket_t s, uint32_t *addr) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) return false;
    *addr = a.sin_addr.s_addr;
    return true;
}

bool resolve_ipv4(const char *host, uint32_t *addr) {
    // The player speaks IPv4 only: of the IPv6 literals, the ones that name
    // an IPv4 host (loopback, mapped), and no others, never a DNS query.
    in6_addr v6;
    if (std::strchr(host, ':') && ::inet_pton(AF_INET6, host, &v6) == 1) {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v6);
        if (std::memcmp(b, loopback, 16) == 0) {
            *addr = htonl(INADDR_LOOPBACK);
            return true;
        }
        if (std::memcmp(b, mapped, 12) != 0) return false;
        std::memcpy(addr, b + 12, 4);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}
