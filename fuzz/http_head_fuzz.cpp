// The response-head reader of the stream thread, fed through a socket pair:
// the head is the shortest prefix that ends in four line-end bytes and fits
// the header buffer; what follows is the body, split by ICY metadata when
// cont gives an interval.
//
// Input: [flags][interval high][interval low][write chunk][response...]
// flags bit 0: the stream waits for cont (which sets the interval).
#include <cstring>

#include "fuzz_support.h"
#include "stream/stream.h"
#include "stream/stream_api.h"

namespace {

bool line_end(uint8_t c) { return c == '\r' || c == '\n'; }

// Length of the head, or 0 when none fits.
size_t head_length(const uint8_t *p, size_t size) {
    int run = 0;
    for (size_t i = 0; i < size && i + 1 < STREAM_HEADER_SIZE; i++) {
        // The first byte never counts towards the end.
        run = i > 0 && line_end(p[i]) ? run + 1 : 0;
        if (run == 4) return i + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    bool cont_wait = data[0] & 1;
    uint32_t interval = cont_wait ? (static_cast<uint32_t>(data[1]) << 8 | data[2]) % 16384 : 0;
    size_t chunk = 1 + data[3] * 37u;
    const uint8_t *wire = data + 4;
    size_t len = size - 4;

    StreamFeed got = fuzz_stream(wire, len, STREAM_READ_HEADERS, cont_wait, interval, chunk);
    size_t head = head_length(wire, len);
    FUZZ_CHECK(got.head_complete == (head != 0), "head complete: %d, expected length %zu", got.head_complete, head);
    if (!head) {
        FUZZ_CHECK(got.body.empty(), "%zu body bytes without a head", got.body.size());
        // Too long a head is refused here; one cut short by the peer's close is the peer's.
        DisconnectReason want = len >= STREAM_HEADER_SIZE ? DISCONNECT_LOCAL : DISCONNECT_REMOTE;
        FUZZ_CHECK(got.reason == want, "reason %d without a head, %d expected", got.reason, want);
        return 0;
    }
    FUZZ_CHECK(got.head.size() == head && !std::memcmp(got.head.data(), wire, head), "head differs (%zu of %zu)",
               got.head.size(), head);
    // A chunked body loses its framing on the way: http_body_fuzz checks that.
    if (stream_private::chunked_body(std::string(reinterpret_cast<const char *>(wire), head).c_str())) return 0;
    std::vector<uint8_t> audio;
    std::vector<std::string> metas;
    icy_split(wire + head, len - head, interval, &audio, &metas);
    FUZZ_CHECK(got.body == audio, "body: %zu bytes delivered, %zu expected", got.body.size(), audio.size());
    FUZZ_CHECK(got.metas == metas, "metadata: %zu blocks forwarded, %zu expected", got.metas.size(), metas.size());
    return 0;
}
