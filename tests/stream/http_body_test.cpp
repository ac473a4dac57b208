// The body's declared length and the chunked transfer coding, as pure
// functions over response heads and body bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/stream.h"

using stream_private::ChunkDecoder;
using stream_private::ChunkResult;

namespace {

// Checks what a response head says about its body, its length and whether it is chunked, and then
// the decoder that strips the chunk framing from the bytes. The head checks are single calls on
// literal strings. The decoder checks go through decode, which cuts one body into pieces and
// carries a single ChunkDecoder across them, so the result must not depend on where a read ends.
TEST(HttpBody, ContentLength) {
    struct Case {
        const char *head;
        int64_t want;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {"HTTP/1.0 200 OK\r\ncontent-length:7\r\n\r\n", 7},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.0 200 OK\r\n\r\n", -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 12ab\r\n\r\n", -1},
        // Beyond any file, and beyond 64 bits: no length, not a huge one.
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\n", -1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 9007199254740992\r\n\r\n", 9007199254740992},
    };
    // -1 means no usable length, which keeps it apart from a declared 0. 18446744073709551617 is
    // 2^64 + 1, so a parser that let it wrap would return 1.
    for (const Case &c : cases) EXPECT_EQ(stream_private::content_length(c.head), c.want) << c.head;
}

TEST(HttpBody, ChunkedIsNamedInTheHead) {
    EXPECT_TRUE(stream_private::chunked_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(stream_private::chunked_body("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n"));
    EXPECT_FALSE(stream_private::chunked_body("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"));
    // The word chunked stands in another header here, so a search through the whole head would
    // match by mistake.
    EXPECT_FALSE(stream_private::chunked_body("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nX: chunked\r\n\r\n"));
}

struct Decoded {
    std::string payload;
    bool end = false, error = false;
};

// Feeds `body` in pieces of `piece` bytes, as reads would bring it.
Decoded decode(const std::string &body, size_t piece) {
    ChunkDecoder d;
    Decoded out;
    for (size_t at = 0; at < body.size() && !out.end && !out.error; at += piece) {
        // A copy for each piece, because dechunk works in place: the payload is then packed at the
        // front of the buffer, r.payload bytes long.
        std::vector<uint8_t> buf(body.begin() + static_cast<long>(at),
                                 body.begin() + static_cast<long>(std::min(body.size(), at + piece)));
        ChunkResult r = stream_private::dechunk(d, buf.data(), buf.size());
        out.payload.append(buf.begin(), buf.begin() + static_cast<long>(r.payload));
        out.end = r.end;
        out.error = r.error;
    }
    return out;
}

TEST(HttpBody, ChunksInAnyPieces) {
    struct Case {
        const char *name;
        std::string body, payload;
        bool end, error;
    };
    // Sizes are hexadecimal, so A announces 10 bytes and 1A announces 26. Payload decoded before
    // an error is still delivered, as "ab" in the case of the missing line end.
    const Case cases[] = {
        {"two chunks and the end", "4\r\nRIFF\r\nA\r\n0123456789\r\n0\r\n\r\n", "RIFF0123456789", true, false},
        {"upper-case size, extension", "1A;name=x\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", std::string(26, 'z'),
         true, false},
        {"bare line feeds", "3\nabc\n0\n\n", "abc", true, false},
        {"no end yet", "5\r\nhello\r\n3\r\nab", "helloab", false, false},
        {"data with CR LF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true, false},
        {"not chunked at all", "RIFF....WAVE", "", false, true},
        {"missing line end after data", "2\r\nabX\r\n", "ab", false, true},
        {"size line without digits", "\r\n", "", false, true},
        {"size beyond 64 bits", "fffffffffffffffff\r\n", "", false, true},
    };
    for (const Case &c : cases) {
        // With 1, every size digit and line end arrives in its own call; 4096 exceeds the bodies,
        // so one call gets everything.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
            Decoded got = decode(c.body, piece);
            EXPECT_EQ(got.payload, c.payload) << c.name << " in pieces of " << piece;
            EXPECT_EQ(got.end, c.end) << c.name << " in pieces of " << piece;
            EXPECT_EQ(got.error, c.error) << c.name << " in pieces of " << piece;
        }
    }
}

}  // namespace
