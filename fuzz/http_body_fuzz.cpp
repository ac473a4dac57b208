// The chunked-body decoder: the same bytes must give the same audio, end and
// fault whether they arrive whole or in the pieces the input picks.
//
// Input: [piece size][body...]
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "stream/stream.h"

using stream_private::ChunkDecoder;
using stream_private::ChunkResult;

namespace {

struct Outcome {
    std::vector<uint8_t> payload;
    bool end = false, error = false;
};

Outcome decode(const uint8_t *body, size_t size, size_t piece) {
    ChunkDecoder d;
    Outcome o;
    for (size_t at = 0; at < size && !o.end && !o.error; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        std::vector<uint8_t> buf(body + at, body + at + n);  // exact size: ASan sees overruns
        ChunkResult r = stream_private::dechunk(d, buf.data(), n);
        FUZZ_CHECK(r.payload <= n, "payload %zu of %zu bytes", r.payload, n);
        o.payload.insert(o.payload.end(), buf.begin(), buf.begin() + static_cast<long>(r.payload));
        o.end = r.end;
        o.error = r.error;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    Outcome whole = decode(data + 1, size - 1, size);
    Outcome pieces = decode(data + 1, size - 1, piece);
    FUZZ_CHECK(whole.payload == pieces.payload, "payload differs in pieces of %zu", piece);
    FUZZ_CHECK(whole.end == pieces.end && whole.error == pieces.error, "ending differs in pieces of %zu", piece);
    return 0;
}
