// The ICY metadata reader of the stream thread: a body with metadata blocks
// every `interval` bytes arrives on a socket pair. The audio that reaches
// streambuf and the blocks forwarded must be exactly those of the body.
//
// Input: [interval high][interval low][write chunk][body...]
#include "fuzz_support.h"
#include "stream/stream_api.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    uint32_t interval = 1 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 16384);
    size_t chunk = 1 + data[2] * 37u;
    const uint8_t *body = data + 3;
    size_t len = size - 3;

    StreamFeed got = fuzz_stream(body, len, STREAM_HTTP, false, interval, chunk);
    std::vector<uint8_t> audio;
    std::vector<std::string> metas;
    icy_split(body, len, interval, &audio, &metas);
    FUZZ_CHECK(got.body == audio, "audio: %zu bytes delivered, %zu expected", got.body.size(), audio.size());
    FUZZ_CHECK(got.metas == metas, "metadata: %zu blocks forwarded, %zu expected", got.metas.size(), metas.size());
    FUZZ_CHECK(got.end_state <= STREAM_DISCONNECTED, "ended in phase %d", got.end_state);
    return 0;
}
