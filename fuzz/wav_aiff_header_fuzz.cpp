// The WAV/AIFF header reader of the PCM codec on arbitrary bytes, placed at
// any position of streambuf: it may only read the contiguous bytes at the
// read position and must leave the read position inside the filled part.
//
// Input: [ring offset][flags][size][rate][channels][endianness][header...]
// flags bit 0: the stream is a local file (AIFF sizes are trusted then).
#include "decode/pcm.h"
#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "fuzz_support.h"
#include "stream/stream_api.h"

static CodecPtr pcm;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    pcm = codec_register("pcm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    pcm->open(data[2], data[3], data[4], data[5]);
    const uint8_t *header = data + 6;
    size_t len = size - 6;
    // Offsets near the end of the ring make the bytes straddle the wrap.
    uint32_t offset = streambuf.size - 1 - data[0] * 97u % streambuf.size;
    uint32_t filled = fuzz_fill_streambuf(header, len, offset);

    std::lock_guard<std::mutex> g(streambuf.lock);
    stream_status.is_file = data[1] & 1;
    uint32_t contiguous = std::min(ring_used(streambuf), ring_cont_read(streambuf));
    check_header(*pcm);
    uint32_t used = ring_used(streambuf);
    FUZZ_CHECK(used <= filled, "read position left the data: %u used of %u", used, filled);
    uint32_t advanced = filled - used;
    FUZZ_CHECK(advanced <= contiguous, "advanced %u past the %u contiguous bytes", advanced, contiguous);
    return 0;
}
