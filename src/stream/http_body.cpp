// Reading an HTTP response body: its declared length, and the chunked
// transfer coding of HTTP/1.1 taken off in place.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/util.h"
#include "stream/stream.h"

namespace stream_private {

int64_t content_length(const char *head) {
    const char *p = find_caseless(head, "Content-Length:");
    if (!p) return -1;
    p += 15;
    while (*p == ' ' || *p == '\t') p++;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    // A value too large for any file is no length at all, not a huge one.
    constexpr int64_t LIMIT = int64_t{1} << 53;
    int64_t n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); p++) {
        n = n * 10 + (*p - '0');
        if (n > LIMIT) return -1;
    }
    return *p == '\r' || *p == '\n' || *p == ' ' || *p == '\t' || *p == '\0' ? n : -1;
}

bool chunked_body(const char *head) {
    const char *p = find_caseless(head, "Transfer-Encoding:");
    if (!p) return false;
    const char *end = std::strpbrk(p, "\r\n");
    const char *c = find_caseless(p, "chunked");
    return c && (!end || c < end);
}

ChunkResult dechunk(ChunkDecoder &d, uint8_t *buf, size_t n) {
    ChunkResult r;
    size_t out = 0;
    auto fault = [&] {
        r.payload = out;
        r.error = true;
        return r;
    };
    for (size_t i = 0; i < n && d.state != ChunkDecoder::END; i++) {
        const uint8_t c = buf[i];
        switch (d.state) {
        case ChunkDecoder::SIZE:
            if (std::isxdigit(c)) {
                if (d.left >> 59) return fault();  // more hex digits than any chunk has
                d.left = d.left * 16 + static_cast<uint64_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
                d.digits++;
                break;
            }
            if (c == '\r') break;
            if (c != ';' && c != ' ' && c != '\t' && c != '\n') return fault();
            d.state = ChunkDecoder::EXTENSION;
            [[fallthrough]];
        case ChunkDecoder::EXTENSION:
            if (c != '\n') break;
            if (!d.digits) return fault();
            d.state = d.left ? ChunkDecoder::DATA : ChunkDecoder::END;
            break;
        case ChunkDecoder::DATA: {
            size_t take = static_cast<size_t>(std::min<uint64_t>(d.left, n - i));
            std::memmove(buf + out, buf + i, take);
            out += take;
            d.left -= take;
            i += take - 1;
            if (!d.left) d.state = ChunkDecoder::DATA_END;
            break;
        }
        case ChunkDecoder::DATA_END:
            // The line end after the data; a new size line follows.
            if (c == '\n') {
                d.state = ChunkDecoder::SIZE;
                d.digits = 0;
            } else if (c != '\r') {
                return fault();
            }
            break;
        case ChunkDecoder::END: break;
        }
    }
    r.payload = out;
    r.end = d.state == ChunkDecoder::END;
    return r;
}

}  // namespace stream_private
