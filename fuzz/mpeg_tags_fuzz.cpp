// The ID3v2 tag check and the LAME/Xing header reader of the MP3 codecs on
// arbitrary bytes. The LAME reader gets an exactly sized copy, so reading
// past `bytes` is caught.
//
// Input: [ring offset][first bytes of the stream...]
#include <vector>

#include "core/ring.h"
#include "decode/mpeg.h"
#include "fuzz_support.h"
#include "stream/stream_api.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t *stream = data + 1;
    size_t len = size - 1;

    uint32_t offset = streambuf.size - 1 - data[0] * 61u % streambuf.size;
    fuzz_fill_streambuf(stream, len, offset);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        uint32_t bytes = std::min(ring_used(streambuf), ring_cont_read(streambuf));
        uint32_t tag = check_id3_tag(bytes);
        // Ten bytes of header and up to 2^28 - 1 of body, plus a footer.
        FUZZ_CHECK(tag == 0 || (tag >= 10 && tag <= 10 + 0x0FFFFFFF + 10), "id3 length %u", tag);
    }

    std::vector<uint8_t> frame(stream, stream + len);
    LameTrims trims;
    if (parse_lame_header(frame.data(), static_cast<uint32_t>(frame.size()), &trims)) {
        FUZZ_CHECK(trims.skip >= trims.delay, "skip %u below delay %u", trims.skip, trims.delay);
    }
    return 0;
}
