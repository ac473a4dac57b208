#include "support/codec_fuzz_input.h"

#include <algorithm>

#include "decode/decode_api.h"

bool parse_codec_fuzz_input(const uint8_t *data, size_t size, CodecFuzzInput *out) {
    if (size < 5) return false;
    static const size_t chunks[8] = {0, 1, 7, 64, 509, 2048, 4096, 16384};
    CodecRunOptions &o = out->opts;
    o = CodecRunOptions{};
    o.network = data[0] & 1;
    o.feed_chunk = chunks[(data[0] >> 1) & 7];
    o.streambuf_size = 1u << 20;
    o.outputbuf_size = 1u << 20;
    const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    std::copy(std::begin(rates), std::end(rates), o.supported_rates);
    std::copy(data + 1, data + 5, out->format);
    out->stream.assign(data + 5, data + size);

    // Passes that only feed, then the steps allowed once all is fed: a step
    // that consumes nothing and does not end the track would repeat for ever.
    size_t n = out->stream.size();
    size_t feed_passes = o.feed_chunk ? n / o.feed_chunk + 2 : 2;
    o.max_steps = static_cast<int>(feed_passes + 2 * n + 2000);
    return true;
}

CodecRun run_codec_fuzz_input(const CodecEntry *entry, const CodecFuzzInput &in) {
    return run_codec(entry, in.stream, in.format[0], in.format[1], in.format[2], in.format[3], in.opts);
}
