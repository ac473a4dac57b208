// The chunk parser of the WMA input ("$H" header and "$D" data chunks with
// padding to the ASF packet length) and the packet-length reader, on
// arbitrary bytes in streambuf. Every read fills at most the buffer it was
// given, and the reads come to an end.
//
// Input: [ring offset][read sizes seed][flags][stream...]
// flags bit 0: the stream has ended (else it is still arriving).
#include <vector>

#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/ff.h"
#include "fuzz_support.h"
#include "stream/stream_api.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t *stream = data + 3;
    size_t len = size - 3;
    uint32_t offset = streambuf.size - 1 - data[0] * 211u % streambuf.size;

    fuzz_fill_streambuf(stream, len, offset);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        uint32_t packlen = parse_packlen();
        (void)packlen;
    }

    fuzz_fill_streambuf(stream, len, offset);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.state = (data[2] & 1) ? STREAM_DISCONNECTED : STREAM_HTTP;
    }
    FfState ff;  // the parser's part of the codec's state, fresh for each input
    ff.chunking = 1;

    static const int sizes[] = {1, 3, 12, 100, 4096, 32768};
    uint32_t seed = data[1];
    uint64_t total = 0;
    for (int call = 0; call < 100000; call++) {
        int want = sizes[seed % 6];
        seed = seed * 1103515245u + 12345u;
        std::vector<uint8_t> buffer(static_cast<size_t>(want));
        int n = read_data(&ff, buffer.data(), want);
        FUZZ_CHECK(n >= 0 && n <= want, "read %d bytes into a buffer of %d", n, want);
        if (n == 0) return 0;
        total += static_cast<uint64_t>(n);
        // Padding is bounded by the packet length of each data chunk; far
        // beyond the input, it no longer comes from the stream.
        FUZZ_CHECK(total <= 64ull * 1024 * 1024, "%llu bytes read out of %zu", static_cast<unsigned long long>(total),
                   len);
    }
    fuzz_fail("reads did not end after 100000 calls");
}
