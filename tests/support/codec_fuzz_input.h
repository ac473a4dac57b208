// The layout of the codec fuzz targets' inputs, shared with the unit tests
// that replay their findings: one option byte (bit 0: network stream, bits
// 1-3: bytes fed per step), the four format bytes given to the codec's open
// (size, rate, channels, endianness), then the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/decode_api.h"
#include "support/codec_harness.h"

struct CodecFuzzInput {
    CodecRunOptions opts;
    uint8_t format[4] = {};
    std::vector<uint8_t> stream;
};

// False when the input is too short to hold the option and format bytes.
// The step bound lets every byte be fed and then allows a generous number
// of steps once the stream has ended.
bool parse_codec_fuzz_input(const uint8_t *data, size_t size, CodecFuzzInput *out);
CodecRun run_codec_fuzz_input(const CodecEntry *entry, const CodecFuzzInput &in);
