/*
 * Checks DoP marker detection, the coefficient and lookup tables, and the DSD to PCM decimator
 * against values worked out independently here. For the decimator, reference_fir() computes the
 * filter slowly from its definition in double precision, and translate() runs the same bytes
 * through a fresh DsdDecimator for comparison. A decimator carries its bit history from one call
 * to the next, so the chunked test uses one instance per channel and the reset test expects the
 * first result again. The last test runs the inner kernel directly, with and without vector
 * instructions, and compares the bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "decode/dsd_convert.h"

namespace {

// DoP markers at 3-byte stereo positions (step 6), left at byte 2, right at byte 5.
std::vector<uint8_t> dop_stream(const std::vector<std::pair<uint8_t, uint8_t>> &markers) {
    // The filler 0x33 is neither 0x05 nor 0xFA, so reading a wrong offset cannot pass for a
    // marker.
    std::vector<uint8_t> v(markers.size() * 6, 0x33);
    for (size_t i = 0; i < markers.size(); i++) {
        v[i * 6 + 2] = markers[i].first;
        v[i * 6 + 5] = markers[i].second;
    }
    return v;
}

// Subtracting from 0xFF swaps the two marker values: 0xFF - 0x05 = 0xFA and 0xFF - 0xFA = 0x05.
// Three frames from 0x05 give 05, FA, 05, with both channels equal.
std::vector<std::pair<uint8_t, uint8_t>> alternating(size_t n, uint8_t first = 0x05) {
    std::vector<std::pair<uint8_t, uint8_t>> m;
    uint8_t k = first;
    for (size_t i = 0; i < n; i++, k = static_cast<uint8_t>(0xFF - k)) m.push_back({k, k});
    return m;
}

// Both pointers start at the markers of frame 0 and advance by the stride of 6, so the count is in
// frames, not bytes. No markers means a count of 0.
bool detect(const std::vector<std::pair<uint8_t, uint8_t>> &markers) {
    auto v = dop_stream(markers);
    return dop_detect(v.data() + 2, v.data() + 5, 6, static_cast<uint32_t>(markers.size()));
}

TEST(DopDetect, NeedsThirtyTwoAgreeingAlternatingMarkers) {
    EXPECT_FALSE(detect(alternating(31)));
    EXPECT_TRUE(detect(alternating(32)));
    // The run may begin with either of the two marker values.
    EXPECT_TRUE(detect(alternating(32, 0xFA)));
    EXPECT_FALSE(detect({}));

    auto mismatch = alternating(40);
    // Frames 1 to 39 still form a good run of 39, more than the 32 needed, yet the answer must be
    // false: channels that disagree end the detection instead of restarting the run.
    mismatch[0] = {0x05, 0xFA};
    EXPECT_FALSE(detect(mismatch));

    auto other = alternating(40);
    // The foreign value splits the stream into runs of 20 and 19 frames, both too short.
    other[20] = {0x06, 0x06};
    EXPECT_FALSE(detect(other));

    // A repeated marker at frame 3 restarts the run there: 32 more frames are needed.
    auto repeated = alternating(3);
    // The first part is 05, FA, 05 and the second begins with 05 again, so the repeat falls on
    // index 3. The whole has 35 frames; dropping the last leaves 34, but only 31 in the new run.
    auto rest = alternating(32, repeated.back().first);
    repeated.insert(repeated.end(), rest.begin(), rest.end());
    EXPECT_TRUE(detect(repeated));
    repeated.pop_back();
    EXPECT_FALSE(detect(repeated));
}

TEST(DopDetect, CountLimitsTheFramesExamined) {
    auto v = dop_stream(alternating(40));
    // The buffer holds 40 good frames in both calls, so only the count can make the difference.
    EXPECT_FALSE(dop_detect(v.data() + 2, v.data() + 5, 6, 31));
    EXPECT_TRUE(dop_detect(v.data() + 2, v.data() + 5, 6, 32));
}

TEST(HalfTaps, PrintedValuesRoundTripAndSum) {
    const char *printed[48] = {
        "0.09950731974056658",    "0.09562845727714668",    "0.08819647126516944",    "0.07782552527068175",
        "0.06534876523171299",    "0.05172629311427257",    "0.0379429484910187",     "0.02490921351762261",
        "0.0133774746265897",     "0.003883043418804416",   "-0.003284703416210726",  "-0.008080250212687497",
        "-0.01067241812471033",   "-0.01139427235000863",   "-0.0106813877974587",    "-0.00900790507876605",
        "-0.006828859761015335",  "-0.004535184322001496",  "-0.002425035959059578",  "-0.0006922187080790708",
        "0.0005700762133516592",  "0.001353838005269448",   "0.001713709169690937",   "0.001742046839472948",
        "0.001545601648013235",   "0.001226696225277855",   "0.0008704322683580222",  "0.000538163620053565",
        "0.000266446345425276",   "7.002968738383528e-05",  "-5.279407053811266e-05", "-0.0001140625650874684",
        "-0.0001304796361231895", "-0.0001189970287491285", "-9.396247155265073e-05", "-6.577634378272832e-05",
        "-4.07492895872535e-05",  "-2.17407957554587e-05",  "-9.163058931391722e-06", "-2.017460145032201e-06",
        "1.249721855219005e-06",  "2.166655190537392e-06",  "1.930520892991082e-06",  "1.319400334374195e-06",
        "7.410039764949091e-07",  "3.423230509967409e-07",  "1.244182214744588e-07",  "3.130441005359396e-08",
    };
    double sum = 0;
    for (int i = 0; i < 48; i++) {
        // The comparison is exact: a coefficient that differs in its last bit fails.
        EXPECT_EQ(HALF_TAPS[i], std::strtod(printed[i], nullptr)) << "h" << i;
        char text[40];
        // 17 significant digits are enough to bring back any double unchanged.
        std::snprintf(text, sizeof text, "%.17g", HALF_TAPS[i]);
        EXPECT_EQ(std::strtod(text, nullptr), HALF_TAPS[i]) << "h" << i;
        sum += HALF_TAPS[i];
    }
    // Each coefficient is used twice in the 96-tap filter, so its gain for constant input is 2 *
    // 0.49999848 = 0.99999696, the level that ConstantInputs expects.
    EXPECT_NEAR(sum, 0.49999848, 5e-9);
}

TEST(DecimatorTables, BitReverseAndTapSums) {
    for (int i = 0; i < 256; i++) {
        int r = 0;
        // Bit b moves to bit 7 - b, so 0x01 becomes 0x80.
        for (int b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
        ASSERT_EQ(BIT_REVERSE[i], r) << i;
    }
    // T5 covers h0..h7 with the earliest (top) bit on h0; T0 h40..h47.
    double t5 = 0, t0 = 0;
    // A set bit adds its coefficient and a clear bit subtracts it. In 0x80 only the bit on h0 is
    // set, in 0x01 only the one on h47. The sums are made in double and rounded to float once, and
    // the table entries must equal that rounding exactly.
    for (int m = 0; m < 8; m++) {
        t5 += (m == 0 ? 1 : -1) * HALF_TAPS[m];
        t0 += (m == 7 ? 1 : -1) * HALF_TAPS[40 + m];
    }
    EXPECT_EQ(TAP_TABLES[5][0x80], static_cast<float>(t5));
    EXPECT_EQ(TAP_TABLES[0][0x01], static_cast<float>(t0));
}

// The filter as defined: the 96 most recent bits as +1/-1, oldest first,
// weighted h47 ... h0 h0 ... h47, once per byte. The stream is preceded by
// DSD silence, as after a reset.
std::vector<double> reference_fir(const std::vector<uint8_t> &bytes) {
    // Eleven bytes of history plus the current one make 12 * 8 = 96 bits, so even output 0 has a
    // full window.
    std::vector<uint8_t> all(11 + bytes.size(), 0x69);
    for (size_t i = 0; i < bytes.size(); i++) all[11 + i] = bytes[i];
    double coef[96];
    for (int k = 0; k < 48; k++) {
        // The two halves mirror each other: coef[47] and coef[48] are both h0, coef[0] and
        // coef[95] both h47.
        coef[k] = HALF_TAPS[47 - k];
        coef[48 + k] = HALF_TAPS[k];
    }
    std::vector<double> out;
    for (size_t n = 11; n < all.size(); n++) {
        double y = 0;
        for (int k = 0; k < 96; k++) {
            // k / 8 picks one of 12 bytes, from n - 11 up to n, and 7 - k % 8 takes the top bit
            // first, as the earliest in time.
            uint8_t byte = all[n - 11 + k / 8];
            int bit = (byte >> (7 - k % 8)) & 1;
            y += coef[k] * (bit ? 1.0 : -1.0);
        }
        out.push_back(y);
    }
    return out;
}

std::vector<float> translate(const std::vector<uint8_t> &bytes, bool lsb_first = false) {
    // A new decimator for each call means that the result depends on the bytes alone. One input
    // byte gives one output float.
    DsdDecimator *d = decimator_new();
    EXPECT_NE(d, nullptr);
    std::vector<float> out(bytes.size());
    decimator_translate(d, static_cast<uint32_t>(bytes.size()), bytes.data(), 1, lsb_first, out.data(), 1);
    decimator_free(d);
    return out;
}

TEST(Decimator, MatchesFirDefinitionFromFirstOutput) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(5000);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    auto ref = reference_fir(bytes);
    auto got = translate(bytes);
    for (size_t i = 0; i < bytes.size(); i++) ASSERT_NEAR(got[i], ref[i], 1e-6) << "output " << i;

    // Least-significant-first input is the same stream with each byte reversed.
    std::vector<uint8_t> reversed(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) reversed[i] = BIT_REVERSE[bytes[i]];
    // Exact equality is right here, unlike the tolerance above, because both runs must see the
    // same bits after the reversal.
    EXPECT_EQ(translate(reversed, true), got);
}

TEST(Decimator, ConstantInputs) {
    // Reversing the bits of 0x69 gives 0x96, which is also its complement. So bits k and 95 - k of
    // the window are always opposite while their coefficients are equal, and the sum cancels to
    // exactly zero.
    auto silence = translate(std::vector<uint8_t>(200, 0x69));
    for (size_t i = 0; i < silence.size(); i++) ASSERT_EQ(silence[i], 0.0f) << "output " << i;

    const struct {
        uint8_t byte;
        double level;
    } cases[] = {{0xFF, 0.999997}, {0x00, -0.999997}};
    for (const auto &c : cases) {
        auto out = translate(std::vector<uint8_t>(100, c.byte));
        // Output 10 covers bytes 0 to 10 and one byte of the initial history; output 11 is the
        // first to cover twelve input bytes.
        EXPECT_GT(std::fabs(out[10] - out[11]), 2e-6) << "output 11 still sees the silence history";
        for (size_t i = 11; i < out.size(); i++) ASSERT_NEAR(out[i], c.level, 5e-7) << "output " << i;
    }
}

TEST(Decimator, ChunkedCallsAndInterleavedChannelsMatchOneCall) {
    std::mt19937 rng(11);
    std::vector<uint8_t> left(3001), right(3001);
    for (auto &b : left) b = static_cast<uint8_t>(rng());
    for (auto &b : right) b = static_cast<uint8_t>(rng());
    auto whole_left = translate(left);
    auto whole_right = translate(right);

    std::vector<uint8_t> interleaved;
    for (size_t i = 0; i < left.size(); i++) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    DsdDecimator *dl = decimator_new(), *dr = decimator_new();
    std::vector<float> out(interleaved.size());
    // The chunks add up to 3001 and mix single bytes with runs shorter and longer than the 11
    // bytes of history, so the history has to survive every kind of boundary.
    const uint32_t chunks[] = {1, 7, 16, 500, 1, 1000, 1476};
    uint32_t at = 0;
    for (uint32_t n : chunks) {
        // Both strides are 2, so each decimator touches just its own channel's slots in the shared
        // buffers.
        decimator_translate(dl, n, interleaved.data() + 2 * at, 2, false, out.data() + 2 * at, 2);
        decimator_translate(dr, n, interleaved.data() + 2 * at + 1, 2, false, out.data() + 2 * at + 1, 2);
        at += n;
    }
    ASSERT_EQ(at, left.size());
    for (size_t i = 0; i < left.size(); i++) {
        ASSERT_EQ(out[2 * i], whole_left[i]) << i;
        ASSERT_EQ(out[2 * i + 1], whole_right[i]) << i;
    }

    // A reset starts the history over.
    decimator_reset(dl);
    std::vector<float> again(left.size());
    decimator_translate(dl, static_cast<uint32_t>(left.size()), left.data(), 1, false, again.data(), 1);
    EXPECT_EQ(again, whole_left);
    decimator_free(dl);
    decimator_free(dr);
}

// A 1 kHz sine through a second-order sigma-delta modulator at 64 x 44.1 kHz;
// the decimated PCM must carry the tone at its amplitude and little else.
TEST(Decimator, ToneKeepsItsFrequency) {
    const double bit_rate = 2822400, tone = 1000, amp = 0.5;
    const size_t nbytes = 35280;  // 0.1 s: exactly 100 cycles at the output rate
    std::vector<uint8_t> bytes(nbytes);
    double i1 = 0, i2 = 0, y = 1;
    for (size_t n = 0; n < nbytes * 8; n++) {
        double x = amp * std::sin(2 * M_PI * tone * static_cast<double>(n) / bit_rate);
        // Both integrators subtract the previous output bit before the new one is chosen; that
        // feedback pushes the quantization noise up to high frequencies, which the filter removes.
        i1 += x - y;
        i2 += i1 - y;
        y = i2 >= 0 ? 1 : -1;
        if (y > 0) bytes[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
    }
    auto pcm = translate(bytes);
    const double out_rate = bit_rate / 8;
    // Skip the filter's start; analyse a whole number of cycles (0.09 s).
    const size_t start = 3528, len = 31752;
    auto power_at = [&](double f) {
        double re = 0, im = 0;
        for (size_t k = 0; k < len; k++) {
            double ph = 2 * M_PI * f * static_cast<double>(k) / out_rate;
            re += pcm[start + k] * std::cos(ph);
            im += pcm[start + k] * std::sin(ph);
        }
        // A sine of amplitude a correlates to a * len / 2, so the squared sum times 4 / len^2
        // gives a^2.
        return (re * re + im * im) * 4 / (static_cast<double>(len) * len);  // squared amplitude
    };
    double total = 0;
    for (size_t k = 0; k < len; k++) total += static_cast<double>(pcm[start + k]) * pcm[start + k];
    // The mean square of a sine is a^2 / 2; doubling it makes the ratio to at_tone come out at 1
    // for a pure tone.
    total = total * 2 / static_cast<double>(len);  // squared amplitude of the whole signal
    double at_tone = power_at(tone);
    EXPECT_NEAR(std::sqrt(at_tone), amp, 0.02);
    EXPECT_GT(at_tone / total, 0.98) << "energy outside 1 kHz";
    for (double f : {500.0, 2000.0, 3000.0, 7000.0}) EXPECT_LT(power_at(f), at_tone * 1e-4) << f;
}

// The vector sums (SSE2 on x86, NEON on arm64) against the portable loop,
// float for float in their bits, for every count around the step of four and
// a whole block, over random bytes and the extremes (all ones, all zeros);
// where the build has vector instructions they must have made the bulk.
TEST(DecimatorKernels, VectorMatchesPortableBitForBit) {
#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
    const bool have_vector = true;
#else
    const bool have_vector = false;
#endif
    std::mt19937 rng(5);
    for (int fill : {-1, 0x00, 0xFF}) {
        for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 64u, 511u, 512u}) {
            // Each output needs its own byte and the 11 before it, so n outputs take n + 11 row
            // offsets.
            std::vector<uint16_t> off(n + 11);
            for (auto &o : off)
                o = decimator_row_offset(static_cast<uint8_t>(fill < 0 ? rng() : static_cast<unsigned>(fill)));
            // The extra element keeps its -7 unless a kernel writes past n outputs. memcmp covers
            // it for the vector result.
            std::vector<float> portable(n + 1, -7.0f), vector(n + 1, -7.0f);
            EXPECT_EQ(decimator_convert_kernel(false, off.data(), n, portable.data()), 0u);
            // The return value is the number of outputs made by vector instructions: 12 of 13, or
            // 0 of 3, with the remainder left to the portable loop.
            EXPECT_EQ(decimator_convert_kernel(true, off.data(), n, vector.data()), have_vector ? n / 4 * 4 : 0u);
            ASSERT_EQ(std::memcmp(portable.data(), vector.data(), vector.size() * sizeof(float)), 0)
                << n << " outputs, fill " << fill;
            EXPECT_EQ(portable[n], -7.0f);
        }
    }
}

}  // namespace
