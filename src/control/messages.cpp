// Parsers of the server's messages: no state, no locks, no allocation.
#include "control/messages.h"

#include <cstring>

#include "core/util.h"

namespace msg {

namespace {

// A field counts only when the message holds all of it.
uint8_t byte_at(const uint8_t *m, size_t len, size_t at) { return at < len ? m[at] : 0; }
uint32_t be32_at(const uint8_t *m, size_t len, size_t at) { return at + 4 <= len ? get_be32(m + at) : 0; }

}  // namespace

// The record is reset first, so a rejected message leaves the defaults in `out`. Sub-commands
// other than 's' may end right after the letter at byte 4, and each field beyond the end then
// reads as 0.
bool parse_strm(const uint8_t *m, size_t len, Strm &out) {
    out = Strm{};
    if (len < STRM_MIN) return false;
    out.sub = static_cast<char>(m[4]);
    if (out.sub == 's' && len < STRM_START_MIN) return false;
    out.autostart = static_cast<char>(byte_at(m, len, 5));
    out.format = byte_at(m, len, 6);
    out.size = byte_at(m, len, 7);
    out.rate = byte_at(m, len, 8);
    out.channels = byte_at(m, len, 9);
    out.endianness = byte_at(m, len, 10);
    out.threshold_kb = byte_at(m, len, 11);
    out.fade_seconds = byte_at(m, len, 13);
    out.fade_type = static_cast<char>(byte_at(m, len, 14));
    out.flags = byte_at(m, len, 15);
    out.output_threshold = byte_at(m, len, 16);
    // Bytes 18 to 21 are read twice: here as a big-endian number, and below in the order received,
    // so that an echo returns them unchanged.
    out.value = be32_at(m, len, 18);
    if (len >= 22) std::memcpy(out.timestamp, m + 18, 4);
    if (len >= 24) std::memcpy(&out.port_net, m + 22, 2);
    if (len >= 28) {
        // The request is not copied or zero-terminated: it points into `m`, so it lasts only as
        // long as that buffer, and its length must go with it. A message of exactly 28 bytes gives
        // a non-null pointer with length 0.
        std::memcpy(&out.ip_net, m + 24, 4);
        out.request = reinterpret_cast<const char *>(m + 28);
        out.request_len = static_cast<uint32_t>(len - 28);
    }
    return true;
}

bool parse_cont(const uint8_t *m, size_t len, Cont &out) {
    out = Cont{};
    if (len < CONT_MIN) return false;
    // Length decides what byte 4 means. With 9 bytes or more it starts the interval and byte 8 is
    // the loop flag; with 8 there is only the interval; with 5 to 7 the interval is 0 and byte 4
    // is the flag.
    out.meta_interval = be32_at(m, len, 4);
    // Some servers send the loop flag alone, without the interval.
    out.loop = len >= 9 ? m[8] : len < 8 ? byte_at(m, len, 4) : 0;
    return true;
}

bool parse_codc(const uint8_t *m, size_t len, Codc &out) {
    out = Codc{};
    // The five characters are one field: the format.
    if (len < CODC_MIN) return false;
    out.format = m[4];
    out.size = m[5];
    out.rate = m[6];
    out.channels = m[7];
    out.endianness = m[8];
    return true;
}

bool parse_aude(const uint8_t *m, size_t len, Aude &out) {
    out = Aude{};
    if (len < AUDE_MIN) return false;
    out.output = m[4] != 0;
    out.dac = byte_at(m, len, 5);
    return true;
}

bool parse_audg(const uint8_t *m, size_t len, Audg &out) {
    out = Audg{};
    if (len < AUDG_MIN) return false;
    out.adjust = m[12] != 0;
    // Unity gain needs no gain fields; a gain to apply does.
    if (out.adjust && len < AUDG_GAINS_MIN) return false;
    out.left = be32_at(m, len, 14);
    out.right = be32_at(m, len, 18);
    return true;
}

bool parse_setd(const uint8_t *m, size_t len, Setd &out) {
    out = Setd{};
    if (len < SETD_MIN) return false;
    out.id = m[4];
    // Only a bare id is a query. Six bytes ending in zero are a set with an empty value: `query`
    // false, `value_len` 0.
    out.query = len == SETD_MIN;
    if (!out.query) {
        out.value = reinterpret_cast<const char *>(m + 5);
        const void *zero = std::memchr(m + 5, 0, len - 5);
        out.value_len = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - (m + 5)) : len - 5;
    }
    return true;
}

bool parse_serv(const uint8_t *m, size_t len, Serv &out) {
    out = Serv{};
    if (len < SERV_MIN) return false;
    std::memcpy(&out.ip_net, m + 4, 4);
    // The match is exact, 8 bytes plus a 10-byte group; at any other length the extra bytes are
    // ignored.
    out.has_sync_group = len == SERV_SYNC_LEN;
    if (out.has_sync_group) {
        size_t n = 0;
        while (n < 10 && m[8 + n]) {
            out.sync_group[n] = static_cast<char>(m[8 + n]);
            n++;
        }
        out.sync_group[n] = '\0';
    }
    return true;
}

}  // namespace msg
