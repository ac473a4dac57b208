// Faults the fuzz targets found in the codecs and their input parsers, each
// replayed from its committed input (fuzz/corpus) or rebuilt by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "decode/faad.h"
#include "decode/ff.h"
#include "stream/stream_api.h"
#include "support/codec_harness.h"
#include "support/dsd_gen.h"
#include "support/media.h"

namespace {

std::string corpus_file(const std::string &target, const std::string &name) {
    std::string here = __FILE__;  // <repo>/tests/decode/this file
    std::string repo = here.substr(0, here.rfind("/tests/"));
    return repo + "/fuzz/corpus/" + target + "/" + name;
}

void put_le16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t *p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// A "$H" or "$D" chunk of the WMA stream wrapping.
std::vector<uint8_t> asf_chunk(char kind, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> c(12 + payload.size(), 0);
    c[0] = '$';
    c[1] = static_cast<uint8_t>(kind);
    put_le16(c.data() + 2, static_cast<uint32_t>(payload.size() + 8));
    put_le16(c.data() + 10, static_cast<uint32_t>(payload.size() + 8));
    std::copy(payload.begin(), payload.end(), c.begin() + 12);
    return c;
}

// Puts the bytes at the start of streambuf and reads them back through the
// chunk parser with reads of `size` bytes, at most `max_calls` of them.
std::vector<uint8_t> read_chunked(const std::vector<uint8_t> &stream, int size, int max_calls) {
    ring_init(streambuf, 1u << 16);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        std::memcpy(streambuf.write_pos, stream.data(), stream.size());
        ring_advance_write(streambuf, static_cast<uint32_t>(stream.size()));
        stream_status.state = STREAM_DISCONNECTED;
    }
    FfState ff;
    ff.chunking = 1;
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    for (int i = 0; i < max_calls; i++) {
        int n = read_data(&ff, buf.data(), size);
        EXPECT_LE(n, size);
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    ring_destroy(streambuf);
    return out;
}

TEST(FuzzFindings, ShortReadsThroughTheChunkParser) {
    ASSERT_NE(codec_register("wma"), nullptr);
    std::vector<uint8_t> payload(40);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>('a' + i % 26);
    // Reads shorter than a chunk header once copied the whole contiguous
    // window into the 12-byte header.
    for (int size : {1, 5, 11}) {
        EXPECT_EQ(read_chunked(asf_chunk('D', payload), size, 1000), payload) << "read size " << size;
    }
}

TEST(FuzzFindings, OverlongAsfPacketLengthIsNotPaddedTo) {
    ASSERT_NE(codec_register("wma"), nullptr);
    // Header object (30 bytes) holding a file properties object (104 bytes)
    // whose packet length is 256 MB.
    static const uint8_t header_guid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static const uint8_t props_guid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    std::vector<uint8_t> head(30 + 104, 0);
    std::memcpy(head.data(), header_guid, 16);
    put_le32(head.data() + 16, 30 + 104);
    std::memcpy(head.data() + 30, props_guid, 16);
    put_le32(head.data() + 30 + 16, 104);
    put_le32(head.data() + 30 + 92, 0x10000000);
    std::vector<uint8_t> data(10, 0x55);

    std::vector<uint8_t> stream = asf_chunk('H', head);
    std::vector<uint8_t> second = asf_chunk('D', data);
    stream.insert(stream.end(), second.begin(), second.end());
    std::vector<uint8_t> want = head;
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(read_chunked(stream, 4096, 1000), want);
}

TEST(FuzzFindings, CommittedCodecInputsEndTheirTrack) {
    struct Case {
        const char *target, *name;
        CodecEntry *entry;
    };
    const Case cases[] = {
        // An error from the demuxer once the stream had ended was retried for ever.
        {"codec_wma_fuzz", "crash-error-at-end-never-done", test_codec("wma")},
        {"codec_alac_fuzz", "crash-error-at-end-never-done", test_codec("alac")},
        // End of file from the demuxer with bytes it will never read left.
        {"codec_wma_fuzz", "crash-error-at-end-2", test_codec("wma")},
        {"codec_alac_fuzz", "crash-eof-with-bytes-left", test_codec("alac")},
        // A frame header promising more than the read buffer holds stalled
        // the step for ever.
        {"codec_mad_fuzz", "crash-frame-longer-than-buffer", test_codec("mad")},
        // An empty chunk-offset table made the step read past its end.
        {"codec_aac_fuzz", "crash-empty-stco-overread", test_codec("aac")},
        // Float samples that decode to NaN were cast to integers (undefined).
        {"codec_wma_fuzz", "crash-nan-float-sample", test_codec("wma")},
        // A unit ending beyond the buffered input, the stream still open:
        // the step spun inside libFLAC waiting for bytes.
        {"codec_flac_fuzz", "timeout-spin-mid-unit", test_codec("flac")},
        // A 64-bit box size that wrapped the walk looking for mdat back
        // inside the buffer, then read far outside it.
        {"codec_alac_fuzz", "crash-index-box-size-wraps", test_codec("alac")},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.entry, nullptr) << c.target;
        std::vector<uint8_t> bytes = read_file(corpus_file(c.target, c.name));
        ASSERT_FALSE(bytes.empty()) << c.target << "/" << c.name;
        CodecFuzzInput in;
        ASSERT_TRUE(parse_codec_fuzz_input(bytes.data(), bytes.size(), &in));
        CodecRun run = run_codec_fuzz_input(c.entry, in);
        EXPECT_NE(run.result, DECODE_ACTIVE) << c.target << ": " << run.steps << " steps";
    }
}

TEST(FuzzFindings, RepeatedMoovInitialisesAFreshDecoder) {
    // Each moov restarts the track search and initialised the same decoder
    // again, leaking the library's earlier allocations (seen by the leak
    // checker of the sanitizer build). The walk must still end cleanly.
    CodecEntry *aac = test_codec("aac");
    ASSERT_NE(aac, nullptr);
    std::vector<uint8_t> bytes = read_file(corpus_file("mp4_box_fuzz", "leak-second-moov-reinit"));
    ASSERT_GT(bytes.size(), 1u);
    ring_init(streambuf, 1u << 20);
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        aac->open('6', '?', '?', '?');
    }
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        std::memcpy(streambuf.write_pos, bytes.data() + 1, bytes.size() - 1);
        ring_advance_write(streambuf, static_cast<uint32_t>(bytes.size() - 1));
        int r = 0;
        uint32_t before = ring_used(streambuf);
        for (int i = 0; i < 100; i++) {
            unsigned long rate = 0;
            unsigned char channels = 0;
            r = read_mp4_header(*aac, &rate, &channels);
            uint32_t now = ring_used(streambuf);
            ASSERT_LE(now, before);
            if (r != 0 || now == before) break;
            before = now;
        }
        EXPECT_GE(r, -1);
        EXPECT_LE(r, 1);
    }
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        aac->close();
    }
    ring_destroy(streambuf);
}

// A DSDIFF file whose CHNL chunk is renamed, so that the reader skips it as
// an unknown chunk and the header has no channel count.
std::vector<uint8_t> dsdiff_without_channels(const std::vector<uint8_t> &channel) {
    std::vector<uint8_t> file = make_dsdiff({channel, channel}, 2822400);
    static const uint8_t chnl[4] = {'C', 'H', 'N', 'L'};
    auto at = std::search(file.begin(), file.end(), std::begin(chnl), std::end(chnl));
    if (at != file.end()) at[3] = 'X';
    return file;
}

TEST(FuzzFindings, DsdiffWithoutChannelsDoesNotTakeTheLastFilesFormat) {
    CodecEntry *dsd = test_codec("dsd");
    ASSERT_NE(dsd, nullptr);
    CodecRunOptions opts;
    opts.max_steps = 20000;
    std::vector<uint8_t> left = dsd_sine(2822400, 8192, 1000, 0.5);
    CodecRun first = run_codec(dsd, make_dsf({left, left}, 2822400), '?', '?', '?', '?', opts);
    ASSERT_EQ(first.result, DECODE_DONE);
    ASSERT_FALSE(first.samples.empty());

    std::vector<uint8_t> second_file = dsdiff_without_channels(left);
    ASSERT_NE(second_file, make_dsdiff({left, left}, 2822400));
    CodecRun second = run_codec(dsd, second_file, '?', '?', '?', '?', opts);
    EXPECT_EQ(second.result, DECODE_FAILED);
    EXPECT_TRUE(second.samples.empty()) << second.samples.size() << " samples";
}

}  // namespace
