// The MP4 box walk of the AAC codec on arbitrary bytes in streambuf, placed
// at any ring position: each call consumes only buffered bytes, and the walk
// ends (header found, error, or more bytes wanted) within a bounded number
// of calls. An mdat before any moov asks for the index at its end: the
// rest of the input from there is walked as the fetched index, and the walk
// goes on.
//
// Input: [ring offset][boxes...]
#include <algorithm>

#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/faad.h"
#include "fuzz_support.h"
#include "stream/stream_api.h"

static CodecPtr aac;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    aac = codec_register("aac");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !aac) return 0;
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
            int r = read_mp4_header(*aac, &rate, &channels);
            uint32_t now = ring_used(streambuf);
            FUZZ_CHECK(now <= used, "box walk consumed past the data: %u used, %u before", now, used);
            FUZZ_CHECK(r >= -1 && r <= 1, "box walk returned %d", r);
            uint64_t at;
            if (r == 0 && mp4_index_wanted(*aac, &at)) {
                // What the fetcher would bring: the file from `at` to its end.
                uint64_t file = size - 1;
                const uint8_t *tail = data + 1 + std::min(at, file);
                uint32_t len = static_cast<uint32_t>(file - std::min(at, file));
                int t = mp4_take_index(*aac, tail, len, at);
                FUZZ_CHECK(t == 1 || t == -1, "index walk returned %d", t);
                FUZZ_CHECK(ring_used(streambuf) == now, "index walk consumed streambuf");
                if (t < 0 || mp4_index_wanted(*aac, &at)) break;
                continue;
            }
            if (r != 0 || now == used) break;
            used = now;
        }
    }
    std::lock_guard<std::mutex> g(decode_status.mutex);
    aac->close();
    return 0;
}
