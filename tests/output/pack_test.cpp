/*
 * Checks the fixed-point gain arithmetic, the frame packing, the crossfade and the 16-bit kernels
 * by comparing their output with hand-computed values or a slow reference. Gains use 0x10000 as
 * one, and samples are 32-bit, two to a frame. The packing tests run random samples through
 * bytewise and demand identical bytes, with filler bytes after the output to reveal overruns. The
 * crossfade tests work on the shared outputbuf, which RingFixture sets up at eight frames so that
 * wrapping is easy to reach. The kernel test compares the vector and portable loops with one
 * another and then with the same reference.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "core/ring.h"
#include "output/output_api.h"
#include "output/pack_kernels.h"

namespace {

// The generator is seeded by the caller, so a failure repeats with the same samples. Casting its
// 32-bit output covers the full signed range, extremes included.
std::vector<int32_t> random_samples(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    for (auto &s : v) s = static_cast<int32_t>(rng());
    return v;
}

// Bytes of each sample above `drop_bits`, little-endian, written one at a time.
std::vector<uint8_t> bytewise(const std::vector<int32_t> &samples, int drop_bits) {
    std::vector<uint8_t> out;
    for (int32_t s : samples) {
        uint32_t u = static_cast<uint32_t>(s);
        // With drop_bits 8, 0x12345678 is shifted by 8, 16 and 24 and yields 56 34 12. The
        // unsigned copy keeps sign bits out of the shifts.
        for (int b = drop_bits; b < 32; b += 8) out.push_back(static_cast<uint8_t>(u >> b));
    }
    return out;
}

struct GainCase {
    int32_t gain, sample, expected;
};

TEST(GainMul, RoundingAndSaturation) {
    // A product is divided by 65536, rounded down and clamped to 32 bits. Gain 0x8000 is one half,
    // so -1001 gives -500.5 and then -501. Negating INT_MIN does not fit and becomes INT_MAX.
    const GainCase cases[] = {
        {0x8000, 1000, 500},
        {0x8000, -1001, -501},  // toward minus infinity
        {0x8000, -1, -1},
        {0x8000, 1, 0},
        {0x20000, INT_MAX, INT_MAX},
        {0x20000, INT_MIN, INT_MIN},
        {0x7FFFFFFF, INT_MAX, INT_MAX},
        {0x7FFFFFFF, INT_MIN, -INT_MAX - 1},
        {-0x10000, INT_MIN, INT_MAX},
        {-0x10000, INT_MAX, -INT_MAX},
        {-0x10000, 12345, -12345},
        {0, INT_MIN, 0},
        {0x8000, 0x8000, 0x4000},  // product of two gains
        {0x18000, 0x18000, 0x24000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gain_mul(c.gain, c.sample), c.expected) << "gain " << c.gain << " sample " << c.sample;
}

TEST(GainMul, UnityAndNegationOverManySamples) {
    auto samples = random_samples(20000, 1);
    samples.insert(samples.end(), {0, 1, -1, INT_MAX, INT_MIN, INT_MIN + 1});
    for (int32_t s : samples) {
        ASSERT_EQ(gain_mul(0x10000, s), s);
        // Plain negation of INT_MIN overflows an int, so the expected value for it is picked
        // before the minus is applied. INT_MIN + 1 is the lowest sample that negates exactly.
        ASSERT_EQ(gain_mul(-0x10000, s), s == INT_MIN ? INT_MAX : -s);
    }
}

TEST(GainFromFraction, Truncates) {
    const struct {
        // The fraction is scaled by 65536: one third gives 21845.33 and becomes 21845.
        float f;
        int32_t g;
    } cases[] = {{0.5f, 32768}, {1.0f / 3.0f, 21845}, {0.0f, 0}, {1.0f, 65536}, {0.99999f, 65535}, {0.25f, 16384}};
    for (const auto &c : cases) EXPECT_EQ(gain_from_fraction(c.f), c.g) << c.f;
}

TEST(PackFrames, FormatBytes) {
    const int32_t frame[2] = {0x12345678, static_cast<int32_t>(0x9ABCDEF0)};
    const struct {
        SampleFormat format;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {S16_LE, {0x34, 0x12, 0xBC, 0x9A}},
        {S24_3LE, {0x56, 0x34, 0x12, 0xDE, 0xBC, 0x9A}},
        {S32_LE, {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A}},
    };
    for (const auto &c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        pack_frames(out, reinterpret_cast<const uint8_t *>(frame), 1, 0x10000, 0x10000, c.format);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << "format " << c.format;
        // The longest format fills 8 of the 16 bytes, so there is a filler byte behind the frame
        // in all three cases.
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << "wrote past one frame, format " << c.format;
    }
}

TEST(PackFrames, UnityS32CopiesBytes) {
    auto samples = random_samples(2 * 777, 2);
    std::vector<uint8_t> out(samples.size() * 4);
    pack_frames(out.data(), reinterpret_cast<const uint8_t *>(samples.data()), 777, 0x10000, 0x10000, S32_LE);
    EXPECT_EQ(std::memcmp(out.data(), samples.data(), out.size()), 0);
}

// Every format, with and without gains, against a byte-by-byte reference;
// S24 over odd and even counts at every destination alignment, so the
// paired word path and the single-frame path must agree.
TEST(PackFrames, MatchesBytewiseReferenceAtAllAlignments) {
    const struct {
        SampleFormat format;
        int drop_bits;
        int bpf;
    } formats[] = {{S32_LE, 0, 8}, {S24_3LE, 8, 6}, {S16_LE, 16, 4}};
    const int32_t gains[][2] = {{0x10000, 0x10000}, {0x8000, -0x10000}, {0x30000, 0x4000}};
    for (const auto &f : formats) {
        for (const auto &g : gains) {
            // Zero frames is a case too: the expected bytes are then empty and the filler check
            // falls on the very first output byte.
            for (uint32_t frames = 0; frames <= 9; frames++) {
                auto src = random_samples(2 * frames, 100 + frames);
                const auto before = src;
                std::vector<int32_t> gained(src.size());
                // Samples are interleaved, so even indexes take the first gain and odd ones the
                // second.
                for (size_t i = 0; i < src.size(); i++) gained[i] = gain_mul(g[i % 2], src[i]);
                auto expected = bytewise(gained, f.drop_bits);
                for (int offset = 0; offset < 4; offset++) {
                    // The aligned array makes offset the true misalignment. Nine S32 frames at
                    // offset 3 end at byte 75, which leaves room in the 88 bytes for the filler
                    // check.
                    alignas(16) uint8_t out[9 * 8 + 16];
                    std::memset(out, 0xEE, sizeof out);
                    pack_frames(out + offset, reinterpret_cast<const uint8_t *>(src.data()), frames, g[0], g[1],
                                f.format);
                    ASSERT_EQ(std::vector<uint8_t>(out + offset, out + offset + frames * f.bpf), expected)
                        << "format " << f.format << " frames " << frames << " offset " << offset;
                    ASSERT_EQ(out[offset + frames * f.bpf], 0xEE);
                }
                ASSERT_EQ(src, before) << "source changed";
            }
        }
    }
}

class RingFixture : public ::testing::Test {
protected:
    void SetUp() override { ring_init(outputbuf, 8 * 8); }  // 8 frames
    void TearDown() override { ring_destroy(outputbuf); }
    int32_t *samples() { return reinterpret_cast<int32_t *>(outputbuf.data); }
};

// The incoming position wraps to the storage start when it reaches the end,
// including when it starts exactly at the end.
TEST_F(RingFixture, CrossfadeIncomingWrapsAtEnd) {
    const struct {
        uint32_t read_frame, cross_offset_bytes, frames;
    } cases[] = {
        {2, 7 * 8, 3},  // incoming frames 7, 0, 1
        {2, 8 * 8, 2},  // exactly at the end: 0, 1
        {2, 6 * 8, 4},  // 6, 7, 0, 1
        {0, 3 * 8, 3},  // no wrap
    };
    for (const auto &c : cases) {
        // The mix writes its result over the old frames, so the ring is refilled for the next
        // case. The values are distinct multiples of 1 << 20, which the gains of one quarter and
        // three quarters scale without rounding.
        for (int i = 0; i < 16; i++) samples()[i] = (i + 1) << 20;
        outputbuf.read_pos = outputbuf.data + c.read_frame * 8;
        uint8_t *cross = outputbuf.data + c.cross_offset_bytes;
        const int32_t gin = 0x4000, gout = 0xC000;
        mix_crossfade(c.frames, gin, gout, &cross);
        uint32_t in_frame = c.cross_offset_bytes / 8;
        for (uint32_t f = 0; f < c.frames; f++, in_frame++) {
            // The incoming frames lie outside the range being overwritten in all four cases, so
            // their original values can be used here. Starting at frame 7, the modulo gives 7, 0,
            // 1.
            uint32_t src_frame = in_frame % 8;
            for (int ch = 0; ch < 2; ch++) {
                int32_t old = static_cast<int32_t>((c.read_frame + f) * 2 + ch + 1) << 20;
                int32_t incoming = static_cast<int32_t>(src_frame * 2 + ch + 1) << 20;
                EXPECT_EQ(samples()[(c.read_frame + f) * 2 + ch], gain_mul(gout, old) + gain_mul(gin, incoming))
                    << "case cross " << c.cross_offset_bytes << " frame " << f;
            }
        }
        // For the first case (56 + 24) % 64 is 16, the start of frame 2, so the caller's pointer
        // must have wrapped as well.
        EXPECT_EQ(cross, outputbuf.data + (c.cross_offset_bytes + c.frames * 8) % 64) << "advanced cross_pos";
    }
}

// The vector kernel (SSE2 on x86, NEON on arm64) against the portable loop,
// byte for byte, at every length around its step of eight samples and at
// every byte alignment of both buffers; where the build has vector
// instructions they must have done the bulk, or the two would be one loop.
TEST(PackKernels, VectorMatchesPortableByteForByte) {
#if defined(__SSE2__) || defined(__ARM_NEON)
    const bool have_vector = true;
#else
    const bool have_vector = false;
#endif
    auto samples = random_samples(2 * 600, 11);
    const int32_t edges[] = {0, 1, -1, INT_MAX, INT_MIN, 0x7FFF, 0x8000, -0x8000, -0x8001, 0xFFFF, 0x10000, -0x10000};
    // A spacing of three puts the edge values at indexes 0, 3, 6, 9 and so on, which reaches all
    // eight positions within a vector step and both channels.
    for (size_t i = 0; i < std::size(edges); i++) samples[3 * i] = edges[i];
    std::vector<uint8_t> src(samples.size() * 4 + 16);
    for (uint32_t frames : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 333u, 600u}) {
        for (size_t src_off = 0; src_off < 4; src_off++) {
            std::memcpy(src.data() + src_off, samples.data(), frames * 8u);
            for (size_t dst_off = 0; dst_off < 4; dst_off++) {
                // Eight spare bytes hold the destination offset and leave filler behind the
                // output. Comparing the whole vectors later also catches a stray write by just one
                // kernel.
                std::vector<uint8_t> portable(frames * 4u + 8, 0xA5), vector(frames * 4u + 8, 0xA5);
                EXPECT_EQ(pack_s16_unity_kernel(PackKernel::PORTABLE, portable.data() + dst_off, src.data() + src_off,
                                                frames),
                          0u);
                uint32_t done =
                    pack_s16_unity_kernel(PackKernel::VECTOR, vector.data() + dst_off, src.data() + src_off, frames);
                // The return value counts samples done by vector steps. Five frames are 10
                // samples, so 8 are reported; one frame reports 0. The bytes must still match in
                // full, so the same call has to finish the remainder.
                EXPECT_EQ(done, have_vector ? frames * 2 / 8 * 8 : 0u) << frames;
                ASSERT_EQ(portable, vector) << frames << " frames, offsets " << src_off << " " << dst_off;
                std::vector<int32_t> head(samples.begin(), samples.begin() + frames * 2);
                std::vector<uint8_t> want = bytewise(head, 16);
                // Two kernels could agree on a wrong result, so the portable output is also held
                // against the reference.
                ASSERT_TRUE(std::equal(want.begin(), want.end(), portable.begin() + dst_off)) << frames;
            }
        }
    }
}

}  // namespace
