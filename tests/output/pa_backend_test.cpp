// The device backend's callback, driven without a device:
// the callback is called as the library would call it, on a real outputbuf.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/ring.h"
#include "output/output_api.h"
#include "output/output_pa.h"

namespace {

constexpr uint32_t RATE = 44100;

// Frame i carries (i + 1) * 256 on the left and -(i + 1) * 4096 on the right, so frame 0 is 256
// and -4096. For the frame numbers used here neither channel is zero, which tells audio from
// padding, and the opposite signs would show swapped channels.
int32_t left_of(uint32_t i) { return static_cast<int32_t>((i + 1) << 8); }
int32_t right_of(uint32_t i) { return -static_cast<int32_t>((i + 1) << 12); }

class PaBackendTest : public ::testing::Test {
protected:
    // silencebuf and silencebuf_dsd point into these two vectors, so neither may be resized while
    // a test runs.
    std::vector<uint8_t> silence = std::vector<uint8_t>(SILENCE_FRAMES * FRAME_BYTES, 0);
    std::vector<uint8_t> silence_dsd = std::vector<uint8_t>(SILENCE_FRAMES * FRAME_BYTES, 0);

    void SetUp() override {
        ring_init(outputbuf, 64 * 1024);
        silencebuf = silence.data();
        dsd_silence(silence_dsd.data(), SILENCE_FRAMES);
        silencebuf_dsd = silence_dsd.data();
        OutputStatus &o = output_status;
        o = OutputStatus{};
        o.phase = OUTPUT_PLAYING;
        o.rate_now = o.rate_next = RATE;
        o.backend = &DEVICE_BACKEND;
        pa_backend.stream_rate = RATE;
        pa_backend.handed = 0;
        pa_backend.drain_to = 0;
    }

    void TearDown() override {
        // These pointers are global while the vectors behind them die with the fixture, so they
        // are cleared here.
        silencebuf = silencebuf_dsd = nullptr;
        ring_destroy(outputbuf);
    }

    // Appends frames numbered from `first` to outputbuf.
    void write_frames(uint32_t first, uint32_t count) {
        for (uint32_t i = first; i < first + count; i++) {
            int32_t s[2] = {left_of(i), right_of(i)};
            // Room in the ring is not checked. The longest test queues 400 frames of 8 bytes, 3200
            // bytes of the 65536 set up.
            std::memcpy(outputbuf.write_pos, s, FRAME_BYTES);
            ring_advance_write(outputbuf, FRAME_BYTES);
        }
    }

    // One device request of `frames` frames; the device holds `in_device` frames.
    int request(std::vector<int32_t> &out, uint32_t frames, uint32_t in_device = 0) {
        out.assign(frames * 2, 0x5A5A5A5A);  // never what the callback writes
        PaStreamCallbackTimeInfo t{};
        t.currentTime = 100.0;
        // Latency is expressed as DAC time minus current time: 441 frames at 44100 Hz give 100.01
        // against 100.0, so 10 ms.
        t.outputBufferDacTime = 100.0 + static_cast<double>(in_device) / pa_backend.stream_rate;
        return pa_callback(nullptr, out.data(), frames, &t, 0, nullptr);
    }
};

TEST_F(PaBackendTest, PlaysBufferedFramesThenPadsWithZeros) {
    write_frames(0, 100);
    output_status.frames_played = 7;
    std::vector<int32_t> out;
    EXPECT_EQ(request(out, 256, 441), paContinue);
    for (uint32_t i = 0; i < 100; i++) {
        ASSERT_EQ(out[2 * i], left_of(i)) << i;
        ASSERT_EQ(out[2 * i + 1], right_of(i)) << i;
    }
    for (uint32_t i = 200; i < 512; i++) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(ring_used(outputbuf), 0u);
    // The position is taken before the engine runs; the device latency from the callback's times.
    EXPECT_EQ(output_status.frames_played_snapshot, 7u);
    EXPECT_EQ(output_status.frames_played, 107u);
    // What the stream still holds at a moment after it, from the callback's timing.
    const struct {
        double after_s;  // from when the buffer's first frame leaves the DAC
        uint64_t held;
    } moments[] = {{-0.5, 256}, {0.0, 256}, {100.5 / RATE, 156}, {255.5 / RATE, 1}, {1.0, 0}};
    for (const auto &m : moments) EXPECT_EQ(unplayed_at(pa_backend, pa_backend.last_dac_time + m.after_s), m.held);
}

TEST_F(PaBackendTest, OutputOffEndsTheStreamWithSilence) {
    write_frames(0, 100);
    output_status.phase = OUTPUT_OFF;
    std::vector<int32_t> out;
    EXPECT_EQ(request(out, 64), paComplete);
    for (int32_t s : out) ASSERT_EQ(s, 0);
    // Switching off must not consume queued audio; all 100 frames are still there afterwards.
    EXPECT_EQ(ring_used(outputbuf), 100u * FRAME_BYTES);
}

// A rate switch in the middle of a request: the new track stays in outputbuf
// for the next stream, and the stream ends only once the device has played
// the old track's last frame (ending a stream drops what the device holds).
TEST_F(PaBackendTest, RateSwitchKeepsTheNewTrackAndDrainsTheOld) {
    write_frames(0, 100);
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        // Taken after the old track's 100 frames and before the new track's are written, so it
        // marks the exact byte where the rate changes.
        output_status.track_start = outputbuf.write_pos;
        output_status.rate_next = 48000;
    }
    write_frames(1000, 300);

    std::vector<int32_t> out;
    EXPECT_EQ(request(out, 256, 0), paContinue);
    EXPECT_EQ(output_status.rate_now, 48000u);
    EXPECT_TRUE(output_status.track_begun);
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(out[2 * i], left_of(i)) << i;
    for (uint32_t i = 200; i < 512; i++) ASSERT_EQ(out[i], 0) << "new track played at the old rate, sample " << i;
    EXPECT_EQ(ring_used(outputbuf), 300u * FRAME_BYTES);

    // 100 frames of audio went first: the stream may end once the device has
    // played 100 of what it was handed (256 more with each request).
    struct Step {
        // Played frames are those handed over before the request minus those still in the device.
        // The steps give 256 - 300, below zero and so nothing played, then 512 - 450 = 62, 768 -
        // 669 = 99 and 1024 - 924 = 100. Only the last reaches the 100 frames of old audio, so 99
        // must still continue.
        uint32_t in_device;
        int result;
    } steps[] = {{300, paContinue}, {450, paContinue}, {769 - 100, paContinue}, {1024 - 100, paComplete}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.in_device);
        EXPECT_EQ(request(out, 256, s.in_device), s.result);
        for (int32_t v : out) ASSERT_EQ(v, 0);
        EXPECT_EQ(ring_used(outputbuf), 300u * FRAME_BYTES);
    }
}

// The callback's buffer gets what the engine's pass made of the frames:
// the volume on PCM, DSD inverted or DoP-marked but never scaled, silence
// of the current format.
TEST_F(PaBackendTest, DeviceGetsTheEnginesFinishedFrames) {
    const int32_t half = 0x8000;
    struct Case {
        const char *name;
        DsdFormat dsd;
        bool invert;
        bool silence;
        int32_t gain;
    } cases[] = {
        {"pcm unity", PCM, false, false, 0x10000},
        {"pcm half gain", PCM, false, false, half},
        {"pcm inverted", PCM, true, false, half},
        {"pcm silence", PCM, false, true, half},
        {"dop marked", DOP, false, false, half},
        {"dop inverted", DOP, true, false, 0x10000},
        {"native dsd inverted", DSD_U32_LE, true, false, 0x10000},
        {"native dsd as is, not scaled", DSD_U32_LE, false, false, half},
        {"dop silence is marked", DOP, false, true, 0x10000},
        {"native dsd silence is the idle pattern", DSD_U32_LE, true, true, 0x10000},
    };
    constexpr uint32_t N = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ring_flush(outputbuf);
        write_frames(0, N);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            output_status.dsd_format_now = c.dsd;
            output_status.invert = c.invert;
            output_status.gain_left = output_status.gain_right = c.gain;
            output_status.phase = c.silence ? OUTPUT_IDLE : OUTPUT_PLAYING;
        }
        std::vector<int32_t> out;
        EXPECT_EQ(request(out, N), paContinue);
        EXPECT_EQ(ring_used(outputbuf), c.silence ? N * FRAME_BYTES : 0u);

        uint8_t prev_marker = 0;
        for (uint32_t i = 0; i < N; i++) {
            for (int ch = 0; ch < 2; ch++) {
                int32_t src = ch ? right_of(i) : left_of(i);
                uint32_t got = static_cast<uint32_t>(out[2 * i + ch]);
                if (c.silence && c.dsd == PCM) {
                    ASSERT_EQ(got, 0u);
                } else if (c.silence && c.dsd != DOP) {
                    ASSERT_EQ(got, 0x69696969u) << i;
                } else if (c.silence || c.dsd == DOP) {
                    uint32_t body = c.silence ? 0x69696969u : static_cast<uint32_t>(src) ^ (c.invert ? ~0u : 0u);
                    ASSERT_EQ(got & 0x00FFFFFFu, body & 0x00FFFF00u) << i;
                    uint8_t marker = static_cast<uint8_t>(got >> 24);
                    ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << i;
                    if (ch == 1) {
                        ASSERT_EQ(marker, static_cast<uint8_t>(static_cast<uint32_t>(out[2 * i]) >> 24));
                    } else if (i > 0) {
                        ASSERT_EQ(marker, static_cast<uint8_t>(0xFF - prev_marker)) << i;
                    }
                    prev_marker = marker;
                } else if (c.dsd != PCM) {
                    ASSERT_EQ(got, static_cast<uint32_t>(src) ^ (c.invert ? ~0u : 0u)) << i;
                } else {
                    ASSERT_EQ(static_cast<int32_t>(got), gain_mul(c.invert ? -c.gain : c.gain, src)) << i;
                }
            }
        }
    }
}

// Silence is the engine's, the same on both backends: zeros for PCM, the
// idle pattern for native DSD (a DoP marker would be audio there), and the
// idle pattern with running markers for DoP.
TEST_F(PaBackendTest, SilenceOfEachFormatIsTheSameOnBothBackends) {
    constexpr uint32_t N = 16;
    for (DsdFormat f : {PCM, DOP, DSD_U32_LE}) {
        SCOPED_TRACE(static_cast<int>(f));
        std::vector<int32_t> device;
        std::vector<uint32_t> staged(N * 2);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            output_status.dsd_format_now = f;
            output_status.pack_format = S32_LE;
            output_status.phase = OUTPUT_IDLE;
        }
        EXPECT_EQ(request(device, N), paContinue);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            output_status.backend = &STDOUT_BACKEND;
            stdout_use_staging(reinterpret_cast<uint8_t *>(staged.data()), FRAME_BYTES);
            EXPECT_EQ(output_frames(N), N);
            EXPECT_EQ(stdout_staged_frames(), N);
            output_status.backend = &DEVICE_BACKEND;
        }
        std::vector<uint32_t> from_device(device.begin(), device.end());
        for (const auto *out : {&from_device, &staged}) {
            for (uint32_t i = 0; i < N * 2; i++) {
                uint32_t v = (*out)[i];
                if (f == PCM) {
                    ASSERT_EQ(v, 0u) << i;
                } else if (f == DOP) {
                    ASSERT_EQ(v & 0x00FFFFFFu, 0x00696900u) << i;
                    ASSERT_TRUE(v >> 24 == 0x05 || v >> 24 == 0xFA) << i;
                    if (i >= 2) {
                        ASSERT_EQ(v >> 24, 0xFFu - ((*out)[i - 2] >> 24)) << i;
                    }
                } else {
                    ASSERT_EQ(v, 0x69696969u) << i;
                }
            }
        }
        if (f == DOP) {
            EXPECT_EQ(staged[0] >> 24, 0xFFu - (from_device.back() >> 24))
                << "the markers run on from one to the other";
        }
    }
}

}  // namespace
