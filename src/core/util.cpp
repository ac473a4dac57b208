/*
 * Parses server addresses and start-up option text in place, and converts integers to and from
 * big-endian bytes. The text helpers write terminators into the caller's buffer and return
 * pointers into it, so that buffer must be writable and outlive the results.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"
#include "core/util.h"

void split_server_address(char *text, char **host, char **port) {
    *host = text;
    *port = nullptr;
    char *colon = std::strchr(text, ':');
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:9000" gives host
    // "::1" and port "9000".
    if (text[0] == '[') {
        char *close = std::strchr(text, ']');
        if (close) {
            *host = text + 1;
            *close = '\0';
            if (close[1] == ':') *port = close + 2;
            return;
        }
    } else if (colon && std::strchr(colon + 1, ':')) {
        return;  // two colons: a bare IPv6 address, no port
    }
    if (colon) {
        *colon = '\0';
        *port = colon + 1;
    }
}

void parse_server_address(char *text, uint32_t *addr, uint16_t *port) {
    char *host, *port_text;
    split_server_address(text, &host, &port_text);
    // Without a port part, or when the host does not resolve, the caller's value stays, so
    // defaults can be set beforehand.
    if (port_text) *port = static_cast<uint16_t>(std::atoi(port_text));
    uint32_t a;
    if (resolve_ipv4(host, &a)) *addr = a;
}

void put_be32(uint8_t *dst, uint32_t v) {
    dst[0] = static_cast<uint8_t>(v >> 24);
    dst[1] = static_cast<uint8_t>(v >> 16);
    dst[2] = static_cast<uint8_t>(v >> 8);
    dst[3] = static_cast<uint8_t>(v);
}

void put_be16(uint8_t *dst, uint16_t v) {
    dst[0] = static_cast<uint8_t>(v >> 8);
    dst[1] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *src) {
    // Widened before shifting: a byte promotes to int, and a top byte of 0x80 or more shifted by
    // 24 would not fit one.
    return static_cast<uint32_t>(src[0]) << 24 | static_cast<uint32_t>(src[1]) << 16 |
           static_cast<uint32_t>(src[2]) << 8 | src[3];
}

uint16_t get_be16(const uint8_t *src) { return static_cast<uint16_t>(src[0] << 8 | src[1]); }

const char *find_caseless(const char *text, const char *word) {
    if (!text || !word) return nullptr;
    size_t wl = std::strlen(word), tl = std::strlen(text);
    if (wl > tl) return nullptr;
    for (size_t i = 0; i + wl <= tl; i++) {
        size_t k = 0;
        // toupper is undefined for negative values, which a plain char above 0x7F can be.
        while (k < wl && std::toupper(static_cast<unsigned char>(text[i + k])) ==
                             std::toupper(static_cast<unsigned char>(word[k])))
            k++;
        if (k == wl) return text + i;
    }
    return nullptr;
}

// "a,,b" yields "a", nullptr, "b", then nullptr for good, so nullptr alone does not tell an empty
// field from the end.
char *next_token(char *text, char sep) {
    static char *pos = nullptr;
    if (text) pos = text;
    if (!pos) return nullptr;
    char *start = pos;
    char *at = std::strchr(pos, sep);
    if (at) {
        *at = '\0';
        pos = at + 1;
    } else {
        pos = nullptr;
    }
    return *start ? start : nullptr;
}

void exit_startup_failure() {
    // The logged lines name what was missing.
    std::exit(EXIT_STARTUP_FAILURE);
}
