// The server's messages as typed records. Each parser is pure: it reads one
// received payload (code included) and fills a record, or returns false when
// the message is too short for a field the player needs. Trailing fields that
// are absent take their neutral value, 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace msg {

// Fields of `strm` that every sub-command shares; the rest only for 's'.
struct Strm {
    char sub = 0;
    char autostart = 0;  // the digit character as sent
    // Codec id letter and its four parameter characters, as for codc.
    uint8_t format = 0, size = 0, rate = 0, channels = 0, endianness = 0;
    uint8_t threshold_kb = 0;
    uint8_t fade_seconds = 0;
    char fade_type = 0;  // the digit character as sent
    uint8_t flags = 0;
    uint8_t output_threshold = 0;  // tenths of a second
    uint32_t value = 0;            // replay gain (s), interval (p, a), start time (u)
    uint8_t timestamp[4] = {};     // the same 4 bytes raw, for the STMt echo
    uint16_t port_net = 0;         // network order
    uint32_t ip_net = 0;           // network order; 0 is the control server
    const char *request = nullptr;
    uint32_t request_len = 0;
};

// The flags byte of strm s.
constexpr uint8_t STRM_FLAG_INVERT = 0x03;  // both bits: polarity inverted
constexpr uint8_t STRM_FLAG_TLS = 0x20;     // the stream is HTTPS on any port

struct Cont {
    uint32_t meta_interval = 0;
    uint8_t loop = 0;  // logged only
};

struct Codc {
    uint8_t format = 0, size = 0, rate = 0, channels = 0, endianness = 0;
};

struct Aude {
    bool output = false;
    uint8_t dac = 0;  // logged only
};

struct Audg {
    bool adjust = false;
    uint32_t left = 0, right = 0;  // 16.16; read only with adjust
};

struct Setd {
    uint8_t id = 0;
    bool query = false;  // no value after the id
    const char *value = nullptr;
    size_t value_len = 0;  // up to the first zero byte or the end
};

struct Serv {
    uint32_t ip_net = 0;
    bool has_sync_group = false;
    char sync_group[11] = {};  // up to 10 characters
};

// Lengths below which a message lacks a field every use of it needs; the
// command table carries them. strm s needs its whole 28-byte layout.
constexpr size_t STRM_MIN = 5, STRM_START_MIN = 28, CONT_MIN = 4, CODC_MIN = 9, AUDE_MIN = 5, AUDG_MIN = 13,
                 AUDG_GAINS_MIN = 22, SETD_MIN = 5, SERV_MIN = 8, SERV_SYNC_LEN = 18;

bool parse_strm(const uint8_t *m, size_t len, Strm &out);
bool parse_cont(const uint8_t *m, size_t len, Cont &out);
bool parse_codc(const uint8_t *m, size_t len, Codc &out);
bool parse_aude(const uint8_t *m, size_t len, Aude &out);
bool parse_audg(const uint8_t *m, size_t len, Audg &out);
bool parse_setd(const uint8_t *m, size_t len, Setd &out);
bool parse_serv(const uint8_t *m, size_t len, Serv &out);

}  // namespace msg
