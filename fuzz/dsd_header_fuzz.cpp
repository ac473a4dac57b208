// The DSF/DSDIFF header reader on arbitrary bytes at any ring position: it
// may only consume buffered bytes, and repeated calls come to an end (the
// sample data, an error, or a wait for bytes that are not there).
//
// Input: [ring offset][header...]
#include "decode/dsd.h"
#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "fuzz_support.h"
#include "stream/stream_api.h"

static CodecPtr dsd_codec;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    dsd_codec = codec_register("dsd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !dsd_codec) return 0;
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        dsd_codec->open('?', '?', '?', '?');
    }
    uint32_t offset = streambuf.size - 1 - data[0] * 131u % streambuf.size;
    uint32_t used = fuzz_fill_streambuf(data + 1, size - 1, offset);
    std::lock_guard<std::mutex> g(streambuf.lock);
    for (int call = 0;; call++) {
        FUZZ_CHECK(call < 1000, "header reader still going after %d calls", call);
        int r = read_header(*dsd_codec);
        uint32_t now = ring_used(streambuf);
        FUZZ_CHECK(now <= used, "header reader consumed past the data: %u used, %u before", now, used);
        FUZZ_CHECK(r >= -1 && r <= 1, "header reader returned %d", r);
        if (r != 0 || now == used) break;
        used = now;
    }
    return 0;
}
