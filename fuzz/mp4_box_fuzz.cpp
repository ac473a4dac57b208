// The MP4 box walk of the AAC codec on arbitrary bytes in streambuf, placed
// at any ring position: each call consumes only buffered bytes, and the walk
// ends (header found, error, or more bytes wanted) within a bounded number
// of calls.
//
// Input: [ring offset][boxes...]
#include "decode/faad.h"
#include "fuzz_support.h"

static const CodecEntry *aac;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    aac = register_faad();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        aac->open('?', '?', '?', '?');  // anything but '2' is MP4
    }
    uint32_t offset = streambuf.size - 1 - data[0] * 193u % streambuf.size;
    uint32_t filled = fuzz_fill_streambuf(data + 1, size - 1, offset);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.state = STREAM_DISCONNECTED;
        uint32_t used = filled;
        for (int call = 0;; call++) {
            FUZZ_CHECK(call < 1000, "box walk still asking for bytes after %d calls", call);
            unsigned long rate = 0;
            unsigned char channels = 0;
            int r = read_mp4_header(&rate, &channels);
            uint32_t now = ring_used(streambuf);
            FUZZ_CHECK(now <= used, "box walk consumed past the data: %u used, %u before", now, used);
            FUZZ_CHECK(r >= -1 && r <= 1, "box walk returned %d", r);
            if (r != 0 || now == used) break;
            used = now;
        }
    }
    std::lock_guard<std::mutex> g(decode_status.mutex);
    aac->close();
    return 0;
}
