// The parts of platform.h that read alike on POSIX and Windows: both build this file.
#include "core/platform.h"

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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}
