// Every codec gives up on garbage: random bytes, zeros and endless boxes of
// its own container end the track as an error once the bound of bytes
// without a frame is passed, whatever the library makes of them, in any
// arrival pattern. The bound is lowered here so that a case is a few MB.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/decode_api.h"
#include "support/codec_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t LIMIT = 1u << 20;
// Past the lowered bound and the MP3 codecs' own (4 MB, tags not counted).
constexpr size_t INPUT = 6u << 20;

void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_text(Bytes &b, const char *t) { b.insert(b.end(), t, t + std::char_traits<char>::length(t)); }

// `head` once, then `unit` until the input is INPUT bytes long.
Bytes endless(Bytes head, const Bytes &unit) {
    while (head.size() + unit.size() <= INPUT) head.insert(head.end(), unit.begin(), unit.end());
    return head;
}

Bytes random_bytes() {
    std::mt19937 rng(11);
    Bytes b(INPUT);
    for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes mp4_boxes() {
    Bytes head;
    put_be32(head, 24);
    put_text(head, "ftypM4A ");
    put_be32(head, 0);
    put_text(head, "M4A mp42");
    Bytes unit;
    put_be32(unit, 8);
    put_text(unit, "free");
    return endless(head, unit);
}

Bytes asf_objects() {
    // A header object that claims to go on for ever, then unknown objects.
    Bytes head = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    put_le(head, uint64_t{1} << 60, 8);
    put_le(head, 0xFFFFFFFF, 4);
    head.push_back(1);
    head.push_back(2);
    Bytes unit;
    for (uint8_t i = 0x40; i < 0x50; i++) unit.push_back(i);
    put_le(unit, 24, 8);
    return endless(head, unit);
}

Bytes dsf_chunks() {
    Bytes head;
    put_text(head, "DSD ");
    put_le(head, 28, 8);
    put_le(head, uint64_t{1} << 40, 8);
    put_le(head, 0, 8);
    Bytes unit;
    put_text(unit, "junk");
    put_le(unit, 16, 8);
    put_le(unit, 0, 4);
    return endless(head, unit);
}

Bytes dff_chunks() {
    Bytes head;
    put_text(head, "FRM8");
    put_be32(head, 1);
    put_be32(head, 0);
    put_text(head, "DSD ");
    Bytes unit;
    put_text(unit, "JUNK");
    put_be32(unit, 0);
    put_be32(unit, 4);
    put_be32(unit, 0);
    return endless(head, unit);
}

Bytes flac_blocks() {
    Bytes head;
    put_text(head, "fLaC");
    Bytes unit = {1, 0x00, 0x03, 0xE8};  // padding, 1000 bytes, never the last block
    unit.resize(unit.size() + 1000);
    return endless(head, unit);
}

Bytes id3_tags() {
    Bytes unit;
    put_text(unit, "ID3");
    for (uint8_t b : {4, 0, 0, 0, 0, 7, 0x68}) unit.push_back(b);  // 1000 bytes, synchsafe
    unit.resize(unit.size() + 1000);
    return endless({}, unit);
}

Bytes ogg_pages() {
    Bytes unit;
    put_text(unit, "OggS");
    unit.push_back(0);
    unit.push_back(2);
    for (uint8_t i = 0; i < 20; i++) unit.push_back(i);
    unit.push_back(1);
    unit.push_back(16);
    unit.resize(unit.size() + 16);
    return endless({}, unit);
}

Bytes adts_syncs() { return endless({}, {0xFF, 0xF1, 0, 0, 0, 0, 0}); }

struct Codec {
    const char *name;  // its -c name
    uint8_t size, rate, channels, endian;
    std::vector<Bytes (*)()> containers;
    bool noise_from_random;  // random bytes hold frames it decodes now and then
};

class Garbage : public ::testing::Test {
protected:
    void SetUp() override { codec_set_garbage_limit(LIMIT); }
    void TearDown() override { codec_set_garbage_limit(0); }
};

TEST_F(Garbage, EveryCodecGivesUpInAnyArrival) {
    const Codec codecs[] = {
        {"mad", '?', '?', '?', '?', {id3_tags}, true},
        {"mpg", '?', '?', '?', '?', {id3_tags}, false},
        {"flac", '?', '?', '?', '?', {flac_blocks}, false},
        {"aac", '2', '?', '?', '?', {adts_syncs}, false},
        {"aac", '0', '?', '?', '?', {mp4_boxes}, false},
        {"alac", '?', '?', '?', '?', {mp4_boxes}, false},
        {"wma", '0', 1, '?', '?', {asf_objects}, false},
        {"ogg", '?', '?', '?', '?', {ogg_pages}, false},
        {"ops", '?', '?', '?', '?', {ogg_pages}, false},
        {"dsd", '?', '?', '?', '?', {dsf_chunks, dff_chunks}, false},
    };
    const Bytes zeros(INPUT), noise = random_bytes();
    int ran = 0;
    for (const Codec &c : codecs) {
        const CodecEntry *entry = test_codec(c.name);
        if (!entry) continue;  // not built into this program
        ran++;
        std::vector<std::pair<std::string, Bytes>> inputs = {{"random", noise}, {"zeros", zeros}};
        for (auto make : c.containers) inputs.emplace_back("boxes", make());
        for (const auto &[what, input] : inputs) {
            for (size_t chunk : {size_t{0}, size_t{1000}}) {
                SCOPED_TRACE(std::string(c.name) + " size " + static_cast<char>(c.size) + " / " + what +
                             (chunk ? " / 1000 bytes a step" : " / all at once"));
                CodecRunOptions o;
                o.network = true;
                o.feed_chunk = chunk;
                o.max_steps = 100000;
                CodecRun run = run_codec(entry, input, c.size, c.rate, c.channels, c.endian, o);
                EXPECT_EQ(run.result, DECODE_FAILED) << run.steps << " steps";
                if (!(c.noise_from_random && what == "random")) {
                    EXPECT_TRUE(run.samples.empty());
                }
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "no codec built in";
}

}  // namespace
