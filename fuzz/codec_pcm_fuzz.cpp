// Decode steps of the PCM codec on arbitrary stream contents; bit 4 of the
// option byte turns on the WAV/AIFF header check of network streams (-W).
#include "fuzz_support.h"
#include "decode/decode.h"
#include "decode/decode_api.h"

static CodecPtr with_header;
static CodecPtr without_header;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_setup();
    pcm_check_header = true;
    with_header = codec_register("pcm");
    pcm_check_header = false;
    without_header = codec_register("pcm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    bool header = data[0] & 0x10;
    fuzz_codec(header ? with_header.get() : without_header.get(), data, size);
    return 0;
}
