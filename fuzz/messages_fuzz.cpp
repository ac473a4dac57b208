// The server-message parsers on their own: the input is one payload; its
// first byte picks the code put before it (0-6: strm, cont, codc, aude, audg,
// setd, serv; else the payload as it is). Every parser must stay inside the
// message and keep its record consistent with the length it was given.
#include <cstring>
#include <vector>

#include "control/messages.h"
#include "fuzz_support.h"

namespace {

constexpr const char *CODES[] = {"strm", "cont", "codc", "aude", "audg", "setd", "serv"};

void check(const uint8_t *m, size_t len) {
    // An exact-size copy, so that ASan sees a read past the end.
    std::vector<uint8_t> own(m, m + len);
    const uint8_t *p = own.data();
    const uint8_t *end = p + len;

    msg::Strm s;
    if (msg::parse_strm(p, len, s)) {
        FUZZ_CHECK(len >= msg::STRM_MIN, "strm accepted at %zu bytes", len);
        FUZZ_CHECK(s.sub != 's' || len >= msg::STRM_START_MIN, "strm s accepted at %zu bytes", len);
        if (len >= 28) {
            FUZZ_CHECK(s.request == reinterpret_cast<const char *>(p + 28) && s.request_len == len - 28,
                       "strm request %u of %zu", s.request_len, len);
        } else {
            FUZZ_CHECK(!s.request && !s.request_len && !s.ip_net, "strm fields past the end of %zu", len);
        }
        if (len < 22) FUZZ_CHECK(!s.value, "strm value from a cut field");
    }
    msg::Cont c;
    FUZZ_CHECK(msg::parse_cont(p, len, c) == (len >= msg::CONT_MIN), "cont at %zu", len);
    if (len < 8) FUZZ_CHECK(!c.meta_interval, "cont interval from a cut field");
    msg::Codc d;
    FUZZ_CHECK(msg::parse_codc(p, len, d) == (len >= msg::CODC_MIN), "codc at %zu", len);
    msg::Aude a;
    FUZZ_CHECK(msg::parse_aude(p, len, a) == (len >= msg::AUDE_MIN), "aude at %zu", len);
    msg::Audg g;
    if (msg::parse_audg(p, len, g)) {
        FUZZ_CHECK(len >= msg::AUDG_MIN && (!g.adjust || len >= msg::AUDG_GAINS_MIN), "audg at %zu", len);
    }
    msg::Setd t;
    if (msg::parse_setd(p, len, t)) {
        FUZZ_CHECK(t.query == (len == msg::SETD_MIN), "setd query at %zu", len);
        if (!t.query) {
            const uint8_t *v = reinterpret_cast<const uint8_t *>(t.value);
            FUZZ_CHECK(v == p + 5 && v + t.value_len <= end, "setd value outside the message");
            FUZZ_CHECK(!std::memchr(v, 0, t.value_len), "setd value runs past its zero");
        }
    }
    msg::Serv v;
    if (msg::parse_serv(p, len, v)) {
        FUZZ_CHECK(len >= msg::SERV_MIN, "serv at %zu", len);
        FUZZ_CHECK(std::strlen(v.sync_group) <= 10, "serv sync group too long");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] < 7) {
        std::vector<uint8_t> m(CODES[data[0]], CODES[data[0]] + 4);
        m.insert(m.end(), data + 1, data + size);
        check(m.data(), m.size());
    } else {
        check(data + 1, size - 1);
    }
    return 0;
}
