/*
 * Runs the output engine on a ring buffer of known frames and compares what reaches the backend
 * with values worked out by hand. A typical test calls init, sets fields of output_status, fills
 * the ring with push, asks for frames with run or drain, and then reads the recorded chunks. The
 * engine state, the ring, the chunk list and the listener counters are all global, so each case
 * starts from a fresh init and ends with TearDown. The closing tests cover start-up, the timing of
 * silence and the standard output backend, partly without the fixture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "core/log_queue.h"
#include "core/platform.h"
#include "core/ring.h"
#include "output/output.h"
#include "output/output_api.h"

namespace {

// What the engine tells the parts above it, counted.
int wakes = 0;
int begun = 0;
// Holds the space given by the latest room_freed call, not a sum, so it can be compared directly
// with ring_space after a request.
uint32_t last_room = 0;

// Zeroes the counters before the new listener goes in, so that calls counted in an earlier case
// cannot leak into this one. The lambdas capture nothing because what they change is global.
void listen_to_output() {
    wakes = begun = 0;
    last_room = 0;
    OutputListener l;
    l.changed = [] { wakes++; };
    l.track_begun = [] { begun++; };
    l.room_freed = [](uint32_t space) { last_room = space; };
    output_set_listener(l);
}

// What the fake backend was handed, one write at a time.
struct Chunk {
    uint32_t frames;
    bool silence;
    // Taken while the write is running, before the engine moves the read position past these
    // frames. A chunk that begins at the storage start therefore shows 0 here.
    uint32_t read_off;  // read position, bytes from the storage start
    uint32_t rate_now;
    DsdFormat dsd_now;
    std::vector<int32_t> raw;    // audio at the read position as handed: mixed, before the gains
    std::vector<int32_t> heard;  // the 32-bit frames handed
    std::vector<uint8_t> bytes;  // the packed bytes handed, in pack_format
};

std::vector<Chunk> chunks;
// Zero makes the backend refuse everything, which ends a request. init puts it back to -1, so a
// test may leave a limit set when it ends.
int write_limit = -1;  // >= 0: take at most this many frames

// Two channels at 3, 2 or 4 bytes a sample. This must agree with how the engine packs, since
// recording_write copies exactly this many bytes per frame from the pointer it is handed.
uint32_t packed_frame_bytes() {
    switch (output_status.pack_format) {
    case S24_3LE: return 6;
    case S16_LE: return 4;
    default: return 8;
    }
}

// A backend that records every write.
uint32_t recording_write(const uint8_t *frames, uint32_t count, bool silence) {
    if (write_limit >= 0) count = std::min<uint32_t>(count, static_cast<uint32_t>(write_limit));
    // Returns before anything is recorded, so a refused write leaves no chunk and tests can check
    // that the list stayed empty.
    if (count == 0) return 0;
    // The rate and the DSD format are stored with the chunk because the engine changes them at a
    // track start. The pause test relies on this to tell silence at the old rate from silence at
    // the new one.
    Chunk c{count,
            silence,
            static_cast<uint32_t>(outputbuf.read_pos - outputbuf.data),
            output_status.rate_now,
            output_status.dsd_format_now,
            {},
            {},
            std::vector<uint8_t>(frames, frames + static_cast<size_t>(count) * packed_frame_bytes())};
    // Only the 32-bit format can be read back as whole samples: count * 2 words are count * 8
    // bytes, the same size as the packed copy. In the other formats heard stays empty and a test
    // must look at bytes.
    if (output_status.pack_format == S32_LE) {
        c.heard.resize(count * 2);
        std::memcpy(c.heard.data(), frames, c.bytes.size());
    }
    // Silence does not come from the ring, so raw stays empty for it. For audio the copy runs
    // straight on from the read position with no wrap, which relies on the engine ending a chunk
    // at the storage end.
    if (!silence) {
        c.raw.resize(count * 2);
        std::memcpy(c.raw.data(), outputbuf.read_pos, static_cast<size_t>(count) * FRAME_BYTES);
    }
    chunks.push_back(std::move(c));
    return count;
}
const OutputBackend RECORDING_BACKEND = {.name = "recording", .write = recording_write};

using FrameGen = std::function<std::pair<int32_t, int32_t>(uint32_t)>;
// Equal samples everywhere, so that a difference between two frames handed over can come only from
// the gain applied to them.
const FrameGen CONSTANT = [](uint32_t) { return std::pair<int32_t, int32_t>{0x40000000, 0x40000000}; };
// Puts the frame number into the samples: frame 0 gives 256 and -256, frame 300 gives 301 << 8 =
// 77056. Adding one keeps the first frame from looking like silence, and the opposite sign on the
// right shows up swapped channels.
const FrameGen INDEXED = [](uint32_t i) {
    return std::pair<int32_t, int32_t>{static_cast<int32_t>((i + 1) << 8), -static_cast<int32_t>((i + 1) << 8)};
};

class Engine : public ::testing::Test {
protected:
    // The order matters. The status is cleared first, and output_init_common then leaves the phase
    // at OUTPUT_IDLE, so backend and phase are set after it. Setting rate_next to the same rate
    // keeps a track start from counting as a rate change unless a test asks for one. Anything a
    // test sets in output_status before this call is lost.
    void init(uint32_t bytes, uint32_t rate = 44100) {
        output_status = OutputStatus{};
        uint32_t rates[MAX_SUPPORTED_RATES] = {rate};
        output_init_common(LOG_WARN, "-", bytes, rates, 0);
        output_status.backend = &RECORDING_BACKEND;
        output_status.rate_next = rate;
        output_status.phase = OUTPUT_PLAYING;
        chunks.clear();
        listen_to_output();
        write_limit = -1;
    }
    // Tests that loop over cases call this themselves at the end of each one, and the framework
    // calls it once more after the test. output_free_common therefore has to accept being called
    // twice in a row.
    void TearDown() override {
        output_free_common();
        output_set_listener(OutputListener{});
    }
    // Writes a frame as left then right, 4 bytes each, straight at the write position. That needs
    // positions on frame boundaries and a storage size that is a multiple of 8. If the ring is
    // full, the assertion marks the test as failed but returns only from this helper, so the test
    // itself runs on with fewer frames.
    static void push(uint32_t n, const FrameGen &gen = INDEXED) {
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_GE(ring_space(outputbuf), FRAME_BYTES);
            auto [l, r] = gen(i);
            std::memcpy(outputbuf.write_pos, &l, 4);
            std::memcpy(outputbuf.write_pos + 4, &r, 4);
            ring_advance_write(outputbuf, FRAME_BYTES);
        }
    }
    // Takes the ring lock around the engine call. The result counts the frames the backend took,
    // silence as well as audio.
    static uint32_t run(uint32_t avail) {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        return output_frames(avail);
    }
    // Moves both positions to frame `frame` of an empty buffer.
    static void place_at(uint32_t frame) {
        // Any frames between the two positions would be dropped, hence the empty ring. Frame 900
        // of a 1000-frame ring leaves 100 frames before the storage end, which is how the tests
        // provoke a wrap.
        outputbuf.read_pos = outputbuf.write_pos = outputbuf.data + frame * FRAME_BYTES;
    }
    // Requests until the buffer is empty and no pause is left, at most `calls` times.
    static void drain(uint32_t avail, int calls = 400) {
        // The phase is checked along with the ring, because an empty ring can still have a pause
        // to play out. The check comes before each request and not after the last, so a ring
        // emptied by the final permitted call still counts as a failure.
        for (int i = 0; i < calls; i++) {
            if (ring_used(outputbuf) == 0 && output_status.phase == OUTPUT_PLAYING) return;
            run(avail);
        }
        FAIL() << "buffer not drained";
    }
    static std::vector<int32_t> heard_audio() {
        std::vector<int32_t> all;
        for (const auto &c : chunks) all.insert(all.end(), c.heard.begin(), c.heard.end());
        return all;
    }
    // Silence chunks have an empty raw, so the positions here count audio frames alone: frame n
    // has its left sample at 2 * n and its right one at 2 * n + 1, however the engine cut the
    // chunks.
    static std::vector<int32_t> raw_audio() {
        std::vector<int32_t> all;
        for (const auto &c : chunks) all.insert(all.end(), c.raw.begin(), c.raw.end());
        return all;
    }
    static uint32_t silence_frames() {
        uint32_t n = 0;
        for (const auto &c : chunks) n += c.silence ? c.frames : 0;
        return n;
    }
    static uint32_t ring_frames_from(uint8_t *from, uint32_t read_off) {
        uint32_t f = static_cast<uint32_t>(from - outputbuf.data);
        return (read_off >= f ? read_off - f : read_off + outputbuf.size - f) / FRAME_BYTES;
    }
};

TEST_F(Engine, FillingStartsOneFrameAboveThresholdAndWakes) {
    const struct {
        // The threshold counts tenths of a second: 1 is 4410 frames at 44100 Hz and 2 is 8820. The
        // larger of threshold and min_start decides, and the ring must hold more than that. So
        // 8821 frames start with a minimum of 4096 but not with one of 9000.
        uint32_t threshold, min_start, buffered;
        bool starts;
    } cases[] = {
        {1, 0, 4410, false},   {1, 0, 4411, true},    {0, 4096, 4096, false},
        {0, 4096, 4097, true}, {2, 4096, 8821, true}, {2, 9000, 8821, false},
    };
    for (const auto &c : cases) {
        init(80000 * 8);
        output_status.phase = OUTPUT_FILLING;
        output_status.start_threshold = c.threshold;
        output_status.min_start_frames = c.min_start;
        push(c.buffered);
        uint32_t n = run(1000);
        EXPECT_EQ(output_status.phase, c.starts ? OUTPUT_PLAYING : OUTPUT_FILLING) << c.buffered;
        EXPECT_EQ(wakes, c.starts ? 1 : 0);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].silence, !c.starts);
        EXPECT_EQ(n, 1000u);
        // While filling, the request is still met in full, but with silence, and the ring keeps
        // what it had. Once started, the same request already takes its 1000 frames from the ring:
        // 4411 leaves 3411.
        EXPECT_EQ(ring_used(outputbuf) / 8, c.starts ? c.buffered - 1000 : c.buffered);
        TearDown();
    }
}

TEST_F(Engine, EmptyBufferGivesBoundedSilence) {
    for (uint32_t avail : {100u, 2048u, 5000u}) {
        init(10000 * 8);
        output_status.frames_played = 77;
        // A request for 5000 frames gets one chunk of 2048 and no more; the caller has to ask
        // again for the rest. Requests of 100 and 2048 are met whole.
        EXPECT_EQ(run(avail), std::min(avail, 2048u));
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_TRUE(chunks[0].silence);
        // Silence does not move the track position, so the preset 77 has to survive.
        EXPECT_EQ(output_status.frames_played, 77u);
        TearDown();
    }
}

TEST_F(Engine, SkipDropsAtMostWhatIsBuffered) {
    const struct {
        uint32_t start_frame, buffered, skip, dropped;
    } cases[] = {
        {0, 999, 5000, 999},   // more than buffered
        {0, 0, 300, 0},        // empty
        {900, 500, 300, 300},  // across the storage end
    };
    for (const auto &c : cases) {
        init(1000 * 8);
        place_at(c.start_frame);
        push(c.buffered);
        output_status.phase = OUTPUT_SKIPPING;
        output_status.phase_arg = c.skip;
        run(100);
        EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
        // Skipped frames count as played, since the position in the track moves on with them. With
        // 500 buffered and 300 skipped, the same request then plays 100, which gives 400. With 999
        // buffered and 5000 to skip, nothing is left to play and the count stops at 999.
        EXPECT_EQ(output_status.frames_played, c.dropped + (c.buffered > c.dropped ? 100 : 0));
        if (c.buffered > c.dropped) {
            ASSERT_FALSE(chunks[0].silence);
            EXPECT_EQ(chunks[0].raw[0], static_cast<int32_t>((c.dropped + 1) << 8)) << "first frame after the skip";
        } else {
            EXPECT_TRUE(chunks[0].silence);
            EXPECT_EQ(ring_used(outputbuf), 0u);
        }
        TearDown();
    }
}

TEST_F(Engine, SkipStopsAtTheNextTrackStart) {
    const struct {
        uint32_t start_frame, before_track, skip, dropped;
    } cases[] = {
        {0, 200, 300, 200},    // the start within the skip
        {900, 150, 300, 150},  // the start past the storage end
        {0, 0, 300, 0},        // the start is the next frame
        {0, 400, 300, 300},    // the start beyond the skip
    };
    for (const auto &c : cases) {
        init(1000 * 8);
        place_at(c.start_frame);
        push(c.before_track + 100);
        // The modulo brings a start behind the storage end back to the front: frame 900 + 150
        // becomes frame 50 of the 1000.
        output_status.track_start = outputbuf.data + (c.start_frame + c.before_track) % 1000 * FRAME_BYTES;
        output_status.phase = OUTPUT_SKIPPING;
        output_status.phase_arg = c.skip;
        drain(2048);
        EXPECT_TRUE(output_status.track_begun) << c.before_track;
        EXPECT_EQ(output_status.track_start, nullptr) << c.before_track;
        EXPECT_EQ(output_status.frames_played, 100u) << "the new track plays whole";
        std::vector<int32_t> raw = raw_audio();
        // What is left is the part of the old track behind the skip plus the 100 frames of the new
        // one. For 400 frames and a skip of 300 that is 200 frames, or 400 samples. For 200 frames
        // and the same skip it is just the new 100, so the unused part of the skip is not taken
        // from the next track.
        ASSERT_EQ(raw.size(), 2 * (c.before_track + 100 - c.dropped)) << c.before_track;
        EXPECT_EQ(raw[0], static_cast<int32_t>((c.dropped + 1) << 8)) << "first frame after the skip";
        TearDown();
    }
}

TEST_F(Engine, PausePlaysExactSilenceThenResumes) {
    init(10000 * 8);
    push(5000);
    output_status.phase = OUTPUT_PAUSING;
    output_status.phase_arg = 0;
    EXPECT_EQ(run(500), 500u);
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].silence) << "phase_arg 0 resumes in the same request";

    chunks.clear();
    output_status.phase = OUTPUT_PAUSING;
    output_status.phase_arg = 3000;
    // The pause of 3000 frames needs two requests, 2048 and then 952. The request that finishes
    // the pause does not go on into audio although it asked for 4096, so audio begins with the
    // third.
    for (int i = 0; i < 4; i++) run(4096);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].frames, 2048u);
    EXPECT_EQ(chunks[1].frames, 952u);
    EXPECT_EQ(silence_frames(), 3000u);
    EXPECT_FALSE(chunks[2].silence);

    // A backend that holds silence back until it is due takes none of it: the pause stays whole.
    chunks.clear();
    output_status.phase = OUTPUT_PAUSING;
    output_status.phase_arg = 3000;
    // The pause may count down only by what the backend took. If refused frames were counted too,
    // three refused requests would use up the whole pause without a moment of silence being heard.
    write_limit = 0;
    for (int i = 0; i < 3; i++) EXPECT_EQ(run(4096), 0u);
    EXPECT_EQ(output_status.phase_arg, 3000u);
    EXPECT_TRUE(chunks.empty());
    write_limit = -1;
    EXPECT_EQ(run(4096), 2048u);
    EXPECT_EQ(run(4096), 952u);
    EXPECT_EQ(output_status.phase_arg, 0u);
    EXPECT_EQ(silence_frames(), 3000u);
}

// The wait is counted from when the request's next frame leaves the DAC
// (the device's delay), to the frame; up to ten seconds.
TEST_F(Engine, StartAtWaitsForTheTimeAtTheDac) {
    // The wait is the time difference in frames, rounded to the nearest one. 20000 us at 44100 Hz
    // are 882 frames and 19500 us are 859.95, so 860. 11 us are 0.49 of a frame and play at once,
    // while 12 us are 0.53 and give one frame of silence.
    const struct {
        uint64_t dac_us, handed, at_us;  // the request's first frame at the DAC, frames handed before, the time
        int silence;                     // frames of silence expected, -1: plays at once
    } cases[] = {
        {1000000, 0, 500000, -1},     {1000000, 0, 1000000, -1},   {1000000, 0, 1020000, 882},
        {1000000, 0, 1000011, -1},    {1000000, 0, 1000012, 1},    {1000500, 0, 1020000, 860},
        {1000000, 441, 1020000, 441}, {1000000, 0, 6000000, 2048}, {1000000, 0, 11000001, -1},
        {1000000, 0, 11000000, 2048},
    };
    // The longer waits show the two limits. Five seconds are 220500 frames, of which one request
    // hands over 2048. A wait of exactly ten seconds is still kept, but one microsecond more is
    // taken as out of range and the audio plays at once.
    for (const auto &c : cases) {
        init(10000 * 8);
        push(5000);
        output_request_at(c.dac_us);
        // Frames handed earlier in the same request push its next frame later: 441 frames are 10
        // ms, so of a 20 ms wait 441 frames remain instead of 882.
        output_status.request_frames = static_cast<uint32_t>(c.handed);
        output_status.phase = OUTPUT_START_AT;
        output_status.phase_arg = 1;
        output_status.start_at_us = c.at_us;
        if (c.silence < 0) {
            // The request that meets the time ends there; the next plays.
            EXPECT_EQ(run(4096), 0u);
            EXPECT_EQ(output_status.phase, OUTPUT_PLAYING) << c.dac_us << " " << c.at_us;
            run(4096);
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_FALSE(chunks[0].silence);
        } else {
            run(4096);
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(output_status.phase, OUTPUT_START_AT) << c.dac_us << " " << c.at_us;
            EXPECT_TRUE(chunks[0].silence);
            EXPECT_EQ(chunks[0].frames, static_cast<uint32_t>(c.silence)) << c.dac_us << " " << c.at_us;
        }
        TearDown();
    }
}

// A report's position is what the DAC has played at its moment: the runs
// handed, each from when its first frame leaves the DAC.
TEST_F(Engine, ElapsedIsWhatTheDacHasPlayedAtTheMoment) {
    // Reading the position takes the ring lock, as the other engine calls in this test do. The
    // time is passed in, so the test sets the clock itself and does not depend on how fast it
    // runs.
    auto elapsed = [](uint64_t t_us) {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        return output_elapsed_ms(t_us);
    };
    auto request_at = [](uint64_t t_us) {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_request_at(t_us);
    };
    init(20000 * 8);
    output_status.rate_now = 44100;
    push(10000);
    request_at(1000000);  // the device holds a second: these frames play from 1 s on
    EXPECT_EQ(run(4410), 4410u);
    request_at(1100000);
    EXPECT_EQ(run(4410), 4410u);
    const struct {
        // The two runs of 4410 frames last 100 ms each. At 1199000 us the second is 99 ms in,
        // which gives 199 ms. After its end the position stays at 200 ms, because no more audio
        // was handed over, however late the question comes.
        uint64_t t_us;
        uint32_t ms;
    } played[] = {{0, 0}, {999999, 0}, {1000000, 0}, {1050000, 50}, {1199000, 199}, {1200000, 200}, {9000000, 200}};
    for (const auto &c : played) EXPECT_EQ(elapsed(c.t_us), c.ms) << c.t_us;

    // A pause plays silence: the position stays where the audio ended.
    output_status.phase = OUTPUT_PAUSING;
    output_status.phase_arg = 2048;
    request_at(1200000);
    EXPECT_EQ(run(2048), 2048u);
    EXPECT_EQ(elapsed(1300000), 200u);
    // The device dropped what it held from 1.15 s on: those frames never played.
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_dropped_after(1150000);
    }
    // The second run began at 1.1 s, so 50 ms of it had played when the device dropped the rest:
    // 4410 + 2205 = 6615 frames, or 150 ms. The silence of the pause adds nothing.
    EXPECT_EQ(elapsed(1300000), 150u);
    // Kept frames handed again by the backend, from 2 s on, go on from there.
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        // Puts the count back to the 6615 frames that were really heard before the kept frames are
        // handed over again. 441 more frames from 2 s on are 10 ms, so the position reads 160 ms
        // at 2010000 us and still 150 just before the run begins.
        output_status.frames_played = 6615;
        output_request_at(2000000);
        output_handed(441);
    }
    EXPECT_EQ(elapsed(1999000), 150u);
    EXPECT_EQ(elapsed(2010000), 160u);
    // After a flush the DAC has not reached the next track: 0, whatever it plays.
    output_flush();
    EXPECT_EQ(elapsed(2010000), 0u);
    // Long tracks at high rates do not overflow.
    {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        output_status.rate_now = 768000;
        // Close to the top of the 32-bit frame count, where multiplying by 1000 needs a wider
        // type. 4000000000 frames at 768000 Hz are 5208333.3 ms and the 768 frames handed add one
        // more, which cuts to 5208334.
        output_status.frames_played = 4000000000u;
        output_request_at(3000000);
        output_handed(768);
    }
    EXPECT_EQ(elapsed(3001000), 5208334u);
}

TEST_F(Engine, TrackStartWithEqualRatesSwitchesWithoutSilence) {
    init(10000 * 8);
    push(100);
    output_status.track_start = outputbuf.write_pos;
    output_status.replay_gain_next = 0x8000;
    // An odd starting count, so that the zero expected later proves a reset and not merely a count
    // that never moved.
    output_status.frames_played = 999;
    push(100);
    EXPECT_EQ(run(2048), 100u) << "the request ends at the track start";
    EXPECT_TRUE(output_status.track_begun);
    EXPECT_EQ(wakes, 1) << "the control loop reports the start at once";
    EXPECT_EQ(begun, 1) << "a decoder holding back the next stream goes on";
    // The listener has to hear of the room after the read position has moved. A call made earlier
    // would report 100 frames too few.
    EXPECT_EQ(last_room, ring_space(outputbuf)) << "the decoder hears of the room the frames left";
    EXPECT_EQ(output_status.frames_played, 0u);
    EXPECT_EQ(output_status.replay_gain_now, 0x8000);
    EXPECT_EQ(output_status.track_start, nullptr);
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
    // The new track's 100 frames were already buffered during the first request, but they come out
    // only with this one. That gives the caller a chance to act on the track change between the
    // two.
    EXPECT_EQ(run(2048), 100u);
    EXPECT_EQ(silence_frames(), 0u);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].raw[0], 1 << 8);
    EXPECT_EQ(chunks[1].heard[0], gain_mul(0x8000, 1 << 8)) << "the new track's replay gain";
}

TEST_F(Engine, TrackStartPausesAroundRateOrTransportChange) {
    const struct {
        uint32_t rate_now, rate_next;
        DsdFormat now, next;
        uint32_t rate_delay, dsd_delay;
        // The delay is split in halves, one at the old rate and one at the new. For 1000 ms that
        // is 500 ms each: 22050 frames at 44100 Hz and 24000 at 48000. With a DSD delay of 100 ms
        // it is 50 ms each: 8820 frames at 176400 Hz and 2205 at 44100.
        uint32_t old_silence, new_silence;
    } cases[] = {
        {44100, 48000, PCM, PCM, 1000, 0, 22050, 24000},
        {44100, 44100, PCM, PCM, 1000, 0, 0, 0},
        {44100, 176400, PCM, DOP, 1000, 0, 0, 0},  // the DSD delay replaces the rate delay
        {44100, 44100, PCM, DSD_U32_LE, 1000, 200, 4410, 4410},
        {176400, 44100, DOP, PCM, 0, 100, 8820, 2205},
    };
    for (const auto &c : cases) {
        init(10000 * 8, c.rate_now);
        output_status.rate_now = c.rate_now;
        output_status.dsd_format_now = c.now;
        output_status.rate_delay_ms = c.rate_delay;
        output_status.dsd_delay_ms = c.dsd_delay;
        push(100);
        output_status.track_start = outputbuf.write_pos;
        output_status.rate_next = c.rate_next;
        output_status.dsd_format_next = c.next;
        push(100);
        drain(2048);
        // Runs of audio or silence at one rate and transport, in order.
        using Run = std::tuple<bool, uint32_t, DsdFormat, uint32_t>;
        // Joins neighbouring chunks of the same kind, so the comparison does not depend on where
        // the engine cuts them; 22050 frames of silence cannot come in one chunk of at most 2048.
        // Counts of zero are left out, so cases without a pause need no list of their own.
        auto add = [](std::vector<Run> &runs, bool silence, uint32_t rate, DsdFormat f, uint32_t n) {
            if (n == 0) return;
            if (!runs.empty() && std::get<0>(runs.back()) == silence && std::get<1>(runs.back()) == rate &&
                std::get<2>(runs.back()) == f)
                std::get<3>(runs.back()) += n;
            else
                runs.emplace_back(silence, rate, f, n);
        };
        std::vector<Run> got, want;
        for (const auto &ch : chunks) add(got, ch.silence, ch.rate_now, ch.dsd_now, ch.frames);
        add(want, false, c.rate_now, c.now, 100);
        add(want, true, c.rate_now, c.now, c.old_silence);
        add(want, true, c.rate_next, c.next, c.new_silence);
        add(want, false, c.rate_next, c.next, 100);
        EXPECT_EQ(got, want) << c.rate_now << "->" << c.rate_next;
        EXPECT_EQ(output_status.rate_now, c.rate_next);
        EXPECT_EQ(output_status.dsd_format_now, c.next);
        EXPECT_TRUE(output_status.track_begun);
        EXPECT_FALSE(output_status.rate_pause_half);
        TearDown();
    }
}

class Fades : public Engine, public ::testing::WithParamInterface<bool> {
protected:
    // Gain expected for a chunk whose first frame is `cur` frames into a fade of `dur`.
    static int32_t fade_gain(uint32_t cur, uint32_t dur, bool down, int32_t base, bool invert) {
        // One gain holds for a whole chunk, taken at its first frame. Falling, 1000 frames into
        // 3000, the fraction is 2000 / 3000, and with a base of 0x8000 the gain is about a third
        // of full level. The sign is turned last, so inversion does not alter the size of the
        // gain.
        float f = static_cast<float>(down ? dur - cur : cur) / static_cast<float>(dur);
        int32_t g = gain_mul(base, gain_from_fraction(f));
        return invert ? -g : g;
    }
    // Checks every audio chunk: inside [from, from + dur) the fade gain, outside `plain`.
    void check(uint32_t from_frame, uint32_t dur, bool down, int32_t plain, uint32_t first_frame, uint32_t last_frame) {
        bool inv = GetParam();
        uint32_t frame = 0, ramp_chunks = 0;
        // Starts beyond any possible sample, so the first chunk of the ramp passes the comparison
        // and each later one must be strictly quieter or louder than the one before.
        int32_t previous = down ? INT32_MAX : INT32_MIN;
        for (const auto &c : chunks) {
            if (c.silence) continue;
            // The window lets a test check two fades in one recording, one call for each
            // direction. The frame count still runs over all audio chunks, so positions are
            // counted from the first audio frame recorded.
            if (frame >= first_frame && frame < last_frame) {
                bool in_fade = frame >= from_frame && frame < from_frame + dur;
                int32_t want = in_fade ? fade_gain(frame - from_frame, dur, down, plain, inv) : (inv ? -plain : plain);
                if (in_fade) {
                    EXPECT_LE(frame + c.frames, from_frame + dur) << "chunk runs past the fade end";
                    int32_t mag = inv ? -c.heard[0] : c.heard[0];
                    if (down)
                        EXPECT_LT(mag, previous);
                    else
                        EXPECT_GT(mag, previous);
                    previous = mag;
                    ramp_chunks++;
                }
                for (size_t i = 0; i < c.heard.size(); i++)
                    ASSERT_EQ(c.heard[i], gain_mul(want, 0x40000000)) << "frame " << frame;
            }
            frame += c.frames;
        }
        // A fade made in one or two jumps would meet the gain checks above, so a minimum number of
        // steps is asked for as well.
        EXPECT_GT(ramp_chunks, 3u);
    }
};

TEST_P(Fades, FadeInIsLimitedToBufferLessOneFrame) {
    init(8000 * 8);
    output_status.invert = GetParam();
    output_status.fade_mode = FADE_MODE_IN;
    output_status.fade_seconds = 5;
    output_status.track_start = outputbuf.write_pos;
    // Must come while the ring is still empty, because a fade up is armed only then; the
    // in-and-out test below shows the refusal with frames buffered. Five seconds would be 220500
    // frames, far more than the ring of 8000, so the fade is cut to 7999.
    checkfade(true);
    ASSERT_EQ(output_status.fade_state, FADE_PENDING);
    EXPECT_EQ(output_status.fade_direction, FADE_DIR_UP);
    EXPECT_EQ(output_status.fade_from, outputbuf.data);
    EXPECT_EQ(output_status.fade_to, outputbuf.data + 7999 * 8);
    push(7999, CONSTANT);
    drain(1000);
    push(500, CONSTANT);  // reaching the fade end completes it
    drain(1000);
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
    check(0, 7999, false, 0x10000, 0, 8499);
}

TEST_P(Fades, FadeOutCoversWholeShortTail) {
    init(8000 * 8);
    output_status.invert = GetParam();
    output_status.gain_left = output_status.gain_right = 0x8000;
    // From frame 6000 of 8000, 2000 frames fit before the storage end and 1000 go to the front.
    // The fade end therefore lies at a lower address than its start, and a plain pointer
    // difference would give a wrong length.
    place_at(6000);  // the tail wraps
    push(3000, CONSTANT);
    output_status.fade_mode = FADE_MODE_OUT;
    output_status.fade_seconds = 1;
    // Called once the tail is buffered, since the fade is laid over the last frames before the
    // write position. One second would be 44100 frames; with 3000 in the ring the fade shrinks to
    // those.
    checkfade(false);
    ASSERT_EQ(output_status.fade_state, FADE_PENDING);
    EXPECT_EQ(output_status.fade_from, outputbuf.read_pos);
    EXPECT_EQ(output_status.fade_to, outputbuf.write_pos);
    drain(700);
    // The 100 frames behind the tail carry the reading past the fade end and must come out at the
    // plain gain again, which is why 3100 frames are checked.
    push(100, CONSTANT);
    drain(700);
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
    check(0, 3000, true, 0x8000, 0, 3100);
}

TEST_P(Fades, InOutFadesDownOverLastHalfThenUpOverFirstHalf) {
    init(20000 * 8, 1000);
    output_status.invert = GetParam();
    output_status.rate_now = 1000;
    output_status.fade_mode = FADE_MODE_IN_OUT;
    // Half of the ten seconds goes to each direction: 5000 frames at 1000 Hz. The old track of
    // 8000 frames falls from frame 3000 on, and the new one rises from 8000 to 13000.
    output_status.fade_seconds = 10;
    push(8000, CONSTANT);
    checkfade(false);  // end of the old track
    output_status.track_start = outputbuf.write_pos;
    checkfade(true);  // start of the new one: nothing armed, the buffer is not empty
    // Just the fall is armed here. The rise is not requested again by the test, so the engine has
    // to set it up by itself when the fall ends at the track start.
    EXPECT_EQ(output_status.fade_direction, FADE_DIR_DOWN);
    push(8000, CONSTANT);
    drain(1000);
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
    EXPECT_TRUE(output_status.track_begun);
    check(3000, 5000, true, 0x10000, 0, 8000);
    check(8000, 5000, false, 0x10000, 8000, 16000);
}

INSTANTIATE_TEST_SUITE_P(Polarity, Fades, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "inverted" : "plain"; });

// Far above the samples of the new track, which stay below 5001 << 8, and low enough that adding
// them cannot overflow. A left sample that differs from this value within the old track must have
// been mixed.
constexpr int32_t OLD = 0x20000000;
const FrameGen OLD_TRACK = [](uint32_t) { return std::pair<int32_t, int32_t>{OLD, OLD}; };

class Crossfade : public Engine {
protected:
    // 5000 frames of the old track at 1000 Hz, then the new track marked with a 2 s crossfade.
    void start(uint32_t new_frames) {
        // Two seconds at 1000 Hz are 2000 frames, so the overlap covers frames 3000 to 5000. Both
        // replay gains and the right volume differ from one another, so a gain applied twice or to
        // the wrong track changes the result. checkfade has to run before the new frames go in,
        // because the overlap ends at the write position of that moment.
        init(20000 * 8, 1000);
        output_status.rate_now = 1000;
        output_status.replay_gain_now = 0x8000;
        output_status.replay_gain_next = 0x4000;
        output_status.gain_right = 0xC000;
        output_status.fade_mode = FADE_MODE_CROSS;
        output_status.fade_seconds = 2;
        push(5000, OLD_TRACK);
        output_status.track_start = outputbuf.write_pos;
        checkfade(true);
        push(new_frames, INDEXED);
    }
};

TEST_F(Crossfade, MixesIncomingAtMatchingFrameAndSkipsItAfterwards) {
    start(5000);
    ASSERT_EQ(output_status.fade_state, FADE_PENDING);
    EXPECT_EQ(output_status.fade_direction, FADE_DIR_CROSS);
    EXPECT_EQ(output_status.fade_from, outputbuf.data + 3000 * 8);
    EXPECT_EQ(output_status.track_start, output_status.fade_from) << "the new track starts where the overlap does";
    drain(512);

    auto raw = raw_audio();
    // The whole old track, 5000 frames, and the last 3000 of the new one. The first 2000 new
    // frames were heard inside the overlap, and playing them again would repeat the beginning.
    ASSERT_EQ(raw.size(), 2u * (3000 + 2000 + 3000)) << "the crossfaded start is skipped";
    uint32_t frame = 0;
    bool mixed_any = false;
    for (const auto &c : chunks) {
        if (c.silence) continue;
        if (frame < 3000) {
            EXPECT_EQ(c.raw[0], OLD);
            EXPECT_EQ(c.heard[0], gain_mul(gain_mul(0x10000, 0x8000), OLD));
            EXPECT_EQ(c.heard[1], gain_mul(gain_mul(0xC000, 0x8000), OLD));
        } else if (frame < 5000) {
            uint32_t cur = frame - 3000;
            // Halfway, at cur = 1000, the incoming share is 0x8000. With the replay gains, the new
            // track gets 0x2000 and the old one 0x4000. The two shares add up to 0x10000 before
            // the replay gains, so the fade itself leaves no dip in the sum.
            int32_t in = gain_from_fraction(static_cast<float>(cur) / 2000.0f);
            int32_t want_in = gain_mul(in, 0x4000), want_out = gain_mul(0x10000 - in, 0x8000);
            EXPECT_LE(frame + c.frames, 5000u);
            // Mixed with the incoming frame of the same position; then the volume only.
            for (uint32_t k = 0; k < c.frames; k++) {
                auto [l, r] = INDEXED(cur + k);
                ASSERT_EQ(c.raw[2 * k], gain_mul(want_out, OLD) + gain_mul(want_in, l)) << frame + k;
                ASSERT_EQ(c.raw[2 * k + 1], gain_mul(want_out, OLD) + gain_mul(want_in, r)) << frame + k;
                // The replay gains are already part of the mixed frames, as they differ between
                // the two tracks. Applying one again at the output would lower the overlap twice,
                // so only the volume is left: full on the left, 0xC000 on the right.
                ASSERT_EQ(c.heard[2 * k], c.raw[2 * k]) << "volume only inside a crossfade";
                ASSERT_EQ(c.heard[2 * k + 1], gain_mul(0xC000, c.raw[2 * k + 1])) << frame + k;
            }
            mixed_any = true;
        } else {
            for (uint32_t k = 0; k < c.frames; k++)
                ASSERT_EQ(c.raw[2 * k], INDEXED(2000 + (frame - 5000) + k).first) << frame + k;
        }
        frame += c.frames;
    }
    EXPECT_TRUE(mixed_any);
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
    EXPECT_EQ(output_status.replay_gain_now, 0x4000);
    EXPECT_EQ(chunks.back().heard[0], gain_mul(gain_mul(0x10000, 0x4000), chunks.back().raw[0]))
        << "the new track's replay gain after the crossfade";
}

TEST_F(Crossfade, StarvedNewTrackEndsMixingAndIsNotSkipped) {
    // Half of the 2000 frames the overlap needs. Mixing can begin but not finish, and the new
    // track then plays from its own first frame, so its beginning is heard twice rather than lost.
    start(1000);
    drain(512);
    auto raw = raw_audio();
    ASSERT_EQ(raw.size(), 2u * (5000 + 1000)) << "nothing skipped";
    // The old track's tail plays out, then the new track from its first frame.
    EXPECT_EQ(raw[2 * 4999], OLD);
    EXPECT_EQ(raw[2 * 5000], INDEXED(0).first);
    EXPECT_EQ(raw.back(), INDEXED(999).second);
    bool mixed = false;
    for (size_t i = 0; i < 5000; i++) mixed |= raw[2 * i] != OLD;
    EXPECT_TRUE(mixed) << "mixing began while enough was buffered";
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
}

TEST_F(Crossfade, RefusedAcrossRatesAndCappedAtNinetyPercent) {
    init(10000 * 8, 44100);
    output_status.fade_mode = FADE_MODE_CROSS;
    output_status.fade_seconds = 10;
    push(9500);
    output_status.track_start = outputbuf.write_pos;
    // Frames of different rates cannot be added one to one. The refusal must also leave
    // track_start at the write position, since the track change still happens there.
    output_status.rate_next = 48000;
    checkfade(true);
    EXPECT_EQ(output_status.fade_state, FADE_IDLE);
    EXPECT_EQ(output_status.track_start, outputbuf.write_pos);

    output_status.rate_next = 44100;
    checkfade(true);
    ASSERT_EQ(output_status.fade_state, FADE_PENDING);
    EXPECT_EQ(output_status.fade_to, outputbuf.write_pos);
    // Ten seconds would be 441000 frames and 9500 are buffered, so it is the 90 percent of 10000
    // frames that sets the length. The overlap starts at frame 500.
    EXPECT_EQ(outputbuf.write_pos - output_status.fade_from, 9000 * 8);
}

TEST_F(Crossfade, EmptyDefaultBufferIsEnlarged) {
    const struct {
        uint32_t size;
        bool moved_read;
        // 3528000 bytes are ten seconds of 8-byte frames at 44100 Hz and grow by a fifth to
        // 4233600. A read position that has moved, or a size just one frame larger, leaves the
        // ring as it was.
        uint32_t size_after;
    } cases[] = {{3528000, false, 4233600}, {3528000, true, 3528000}, {3528000 + 8, false, 3528000 + 8}};
    for (const auto &c : cases) {
        init(c.size);
        if (c.moved_read) place_at(10);
        output_status.fade_mode = FADE_MODE_CROSS;
        output_status.fade_seconds = 5;
        // Points into the storage that checkfade may replace. Left at the old address, it would
        // not be met by the read position and the track would not begin.
        output_status.track_start = outputbuf.write_pos;
        checkfade(true);
        EXPECT_EQ(outputbuf.size, c.size_after);
        EXPECT_EQ(output_status.fade_state, FADE_IDLE) << "no crossfade for this track";
        EXPECT_EQ(output_status.track_start, outputbuf.write_pos) << "track start follows the new storage";
        push(10);
        run(100);
        EXPECT_TRUE(output_status.track_begun);
        TearDown();
    }
}

TEST_F(Engine, FlushResetsButKeepsOff) {
    const struct {
        int32_t phase;
        bool open_failed;
        int32_t phase_after;
        // The rate falls back to the default of 44100 only after a failed open in a phase other
        // than off; otherwise the 48000 in use is kept. With the output off, the failed open
        // changes neither phase nor rate, and the half-done rate pause stays marked too.
        uint32_t rate_after;
    } cases[] = {
        {OUTPUT_OFF, true, OUTPUT_OFF, 48000},
        {OUTPUT_PLAYING, false, OUTPUT_IDLE, 48000},
        {OUTPUT_PAUSING, true, OUTPUT_IDLE, 44100},
    };
    for (const auto &c : cases) {
        init(1000 * 8);
        push(100);
        output_status.phase = c.phase;
        output_status.open_failed = c.open_failed;
        output_status.rate_now = 48000;
        output_status.rate_pause_half = true;
        output_status.fade_state = FADE_RUNNING;
        output_status.frames_played = 5;
        output_flush();
        EXPECT_EQ(output_status.phase, c.phase_after);
        EXPECT_EQ(output_status.rate_now, c.rate_after);
        EXPECT_EQ(output_status.rate_pause_half, c.phase != OUTPUT_OFF ? false : true);
        EXPECT_EQ(output_status.fade_state, FADE_IDLE);
        EXPECT_EQ(output_status.frames_played, 0u);
        EXPECT_EQ(ring_used(outputbuf), 0u);
        TearDown();
    }
}

TEST_F(Engine, BackendTakingLessEndsRequestWithoutMovingFurther) {
    init(1000 * 8);
    push(500);
    write_limit = 0;
    EXPECT_EQ(run(300), 0u);
    EXPECT_EQ(outputbuf.read_pos, outputbuf.data);
    EXPECT_EQ(output_status.frames_played, 0u);
    // Taking part of a chunk does not end the request. The engine offers the rest again, so 300
    // frames go out as 120, 120 and 60; what ends a request is a write that takes nothing.
    write_limit = 120;
    EXPECT_EQ(run(300), 300u);
    EXPECT_EQ(outputbuf.read_pos, outputbuf.data + 300 * 8);
    EXPECT_EQ(output_status.frames_played, 300u);
}

TEST_F(Engine, ChunksStopAtStorageEnd) {
    init(1000 * 8);
    place_at(900);
    push(300);
    EXPECT_EQ(run(2048), 300u);
    ASSERT_EQ(chunks.size(), 2u);
    // From frame 900, 100 frames fit before the storage end. The other 200 follow in a second
    // chunk from offset 0, within the same request.
    EXPECT_EQ(chunks[0].frames, 99u + 1);
    EXPECT_EQ(chunks[1].read_off, 0u);
    auto raw = raw_audio();
    for (uint32_t i = 0; i < 300; i++) ASSERT_EQ(raw[2 * i], INDEXED(i).first) << i;
}

TEST_F(Engine, InvertNegatesGainsForPcmOnly) {
    init(1000 * 8);
    // The left volume of 0x8000 times a replay gain of 0x20000 makes 0x10000, the plain level, and
    // the right side comes out doubled. Different gains per side make an exchange of channels
    // visible.
    output_status.gain_left = 0x8000;
    output_status.replay_gain_now = 0x20000;
    output_status.invert = true;
    push(20);
    run(10);
    output_status.dsd_format_now = DSD_U32_LE;
    run(10);
    ASSERT_EQ(chunks.size(), 2u);
    for (uint32_t k = 0; k < 10; k++) {
        auto [l, r] = INDEXED(k);
        ASSERT_EQ(chunks[0].heard[2 * k], gain_mul(-0x10000, l)) << k;
        ASSERT_EQ(chunks[0].heard[2 * k + 1], gain_mul(-0x20000, r)) << k;
        // DSD: the bits inverted, never scaled.
        std::tie(l, r) = INDEXED(10 + k);
        ASSERT_EQ(chunks[1].heard[2 * k], ~l) << k;
        ASSERT_EQ(chunks[1].heard[2 * k + 1], ~r) << k;
    }
}

// The engine's one pass: what a backend is handed for audio and for silence,
// in every transport and pack format, is the frames with volume and replay
// gain (PCM), inversion, DoP markers and packing all done.
TEST_F(Engine, OnePassHandsFramesFinishedAndPacked) {
    const struct {
        const char *name;
        DsdFormat dsd;
        bool invert;
        int32_t gain_left, gain_right;  // volume; replay gain 0x8000 on top
    } contents[] = {
        {"pcm unity", PCM, false, 0x20000, 0x20000},
        {"pcm gained", PCM, false, 0x6000, 0x3000},
        {"pcm inverted", PCM, true, 0x20000, 0x10000},
        {"dop", DOP, false, 0x6000, 0x3000},
        {"dop inverted", DOP, true, 0x20000, 0x20000},
        {"native dsd", DSD_U32_LE, false, 0x6000, 0x3000},
        {"native dsd inverted", DSD_U16_BE, true, 0x20000, 0x20000},
    };
    const FrameGen source = [](uint32_t i) {
        return std::pair<int32_t, int32_t>{static_cast<int32_t>(0x12345678u + i * 0x01020304u),
                                           static_cast<int32_t>(0x9ABCDEF0u - i * 0x00112233u)};
    };
    constexpr uint32_t AUDIO = 5, SILENCE = 3;
    // Goes through every pairing of format and content with a new init, which also clears
    // pack_format, so the format has to be set after it.
    for (SampleFormat format : {S32_LE, S24_3LE, S16_LE}) {
        for (const auto &c : contents) {
            SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
            init(1000 * 8);
            output_status.pack_format = format;
            output_status.dsd_format_now = output_status.dsd_format_next = c.dsd;
            output_status.invert = c.invert;
            output_status.gain_left = c.gain_left;
            output_status.gain_right = c.gain_right;
            output_status.replay_gain_now = 0x8000;
            push(AUDIO, source);
            EXPECT_EQ(run(AUDIO), AUDIO);
            output_status.phase = OUTPUT_IDLE;
            EXPECT_EQ(run(SILENCE), SILENCE);
            ASSERT_EQ(chunks.size(), 2u);
            ASSERT_FALSE(chunks[0].silence);
            ASSERT_TRUE(chunks[1].silence);

            // The 32-bit words that should leave, then packed by hand.
            std::vector<uint32_t> words;
            // The last byte of a packed frame is the top byte of its right sample in all three
            // formats, and in DoP that is the marker. The test reads the first marker instead of
            // fixing it, because either of the two may come first.
            uint8_t marker = chunks[0].bytes[packed_frame_bytes() - 1];
            if (c.dsd == DOP) {
                ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << int{marker};
            }
            for (uint32_t i = 0; i < AUDIO + SILENCE; i++) {
                auto [l, r] = source(i);
                for (int ch = 0; ch < 2; ch++) {
                    uint32_t v = static_cast<uint32_t>(ch ? r : l);
                    if (i >= AUDIO)
                        v = c.dsd == PCM ? 0 : 0x69696969u;  // silence is never inverted
                    else if (c.dsd != PCM && c.invert)
                        v = ~v;
                    else if (c.dsd == PCM)
                        v = static_cast<uint32_t>(
                            gain_mul(gain_mul(ch ? c.gain_right : c.gain_left, 0x8000) * (c.invert ? -1 : 1),
                                     static_cast<int32_t>(v)));
                    // DoP keeps the middle 16 bits as payload, puts the marker on top and clears
                    // the low byte. This applies to silence as well, so the marker stream does not
                    // break when the audio ends.
                    if (c.dsd == DOP) v = (v & 0x00FFFF00u) | static_cast<uint32_t>(marker) << 24;
                    words.push_back(v);
                }
                // Turns 0x05 into 0xFA and back, once per frame, as both channels of a frame carry
                // the same marker.
                marker = static_cast<uint8_t>(0xFF - marker);
            }
            std::vector<uint8_t> want;
            // Packing drops the low bytes. The word 0x12345678 leaves as 78 56 34 12 in 32 bits,
            // as 56 34 12 in 24 and as 34 12 in 16.
            int first_byte = format == S32_LE ? 0 : format == S24_3LE ? 1 : 2;
            for (uint32_t w : words)
                for (int b = first_byte; b < 4; b++) want.push_back(static_cast<uint8_t>(w >> (8 * b)));
            std::vector<uint8_t> got = chunks[0].bytes;
            got.insert(got.end(), chunks[1].bytes.begin(), chunks[1].bytes.end());
            EXPECT_EQ(got, want);
            TearDown();
        }
    }
}

// The engine runs on the backend's audio thread: a track's start, a skip and
// the per-request debug lines reach the log only through the queue.
TEST_F(Engine, LogsOnlyThroughTheQueue) {
    init(1000 * 8, 48000);
    LogLevel saved = loglevel_output;
    loglevel_output = LOG_SDEBUG;
    // Empties the queue first, so that lines left by earlier tests are not taken for output of
    // this one.
    log_queue_drain();
    output_status.phase = OUTPUT_FILLING;
    push(100);
    output_status.track_start = outputbuf.data + 50 * FRAME_BYTES;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(40), 40u);
    // The track start lies at frame 50, so after 40 frames the second request ends with 10. This
    // is what puts the track start line between the two lines on frames written.
    EXPECT_EQ(run(40), 10u);
    output_status.phase = OUTPUT_SKIPPING;
    output_status.phase_arg = 5;
    run(10);
    std::string direct = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    log_queue_drain();
    std::string queued = testing::internal::GetCapturedStderr();
    // Put back before the first check, since a failed ASSERT leaves the test at once and would
    // leave the debug level on for the tests that follow.
    loglevel_output = saved;
    EXPECT_EQ(direct, "");
    size_t at = 0;
    for (const char *want :
         {"start buffer frames: 100", "avail: 40 frames: 100 silence: 0", "wrote 40 frames",
          "track start sample rate: 48000 replay_gain: 0", "wrote 10 frames", "skip 5 of 5 frames"}) {
        // Searching on from the last match checks the order along with the text. Other lines may
        // stand in between.
        size_t found = queued.find(want, at);
        ASSERT_NE(found, std::string::npos) << want << " in order in:\n" << queued;
        at = found;
    }
}

TEST(OutputInit, RatesAndDefaultRate) {
    const struct {
        std::vector<uint32_t> rates;
        // 44100 is chosen wherever it is in the list, even in last place; without it the first
        // rate counts, here 96000.
        uint32_t default_rate;
    } cases[] = {{{96000, 48000}, 96000}, {{192000, 96000, 44100}, 44100}, {{44100}, 44100}};
    for (const auto &c : cases) {
        uint32_t rates[MAX_SUPPORTED_RATES] = {};
        std::copy(c.rates.begin(), c.rates.end(), rates);
        output_status = OutputStatus{};
        output_init_common(LOG_WARN, "-", 1003, rates, 0);
        // The size is cut down to whole 8-byte frames, so 1003 becomes 1000.
        EXPECT_EQ(outputbuf.size, 1000u);
        EXPECT_EQ(std::memcmp(output_status.supported_rates, rates, sizeof rates), 0);
        EXPECT_EQ(output_status.default_rate, c.default_rate);
        EXPECT_EQ(output_status.rate_now, c.default_rate);
        EXPECT_EQ(output_status.phase, OUTPUT_IDLE);
        output_free_common();
    }
    uint32_t rates[MAX_SUPPORTED_RATES] = {44100};
    output_init_common(LOG_WARN, "-", 8000, rates, 30000);
    EXPECT_EQ(output_status.phase, OUTPUT_OFF) << "an idle timeout starts the output off";
    for (int i = 0; i < 2048 * 2; i++) {
        uint32_t a, b;
        std::memcpy(&a, silencebuf + 4 * i, 4);
        std::memcpy(&b, silencebuf_dsd + 4 * i, 4);
        ASSERT_EQ(a, 0u);
        ASSERT_EQ(b, 0x69696969u);
    }
    output_free_common();
}

// Behaves like a device with two rates, but leaves the list alone when the user gave one.
// Returning true reports that the device could be opened.
bool probe_two(const char *, uint32_t rates[MAX_SUPPORTED_RATES], bool user) {
    if (!user) {
        rates[0] = 48000;
        rates[1] = 32000;
    }
    return true;
}

// The user's list, when one was given, replaces the probed rates.
TEST(OutputInit, DeviceProbeAndUserRates) {
    const uint32_t none[MAX_SUPPORTED_RATES] = {};
    uint32_t given[MAX_SUPPORTED_RATES] = {88200};
    OutputBackend probing;
    probing.probe = probe_two;
    output_status = OutputStatus{};
    output_status.backend = &probing;
    output_init_common(LOG_WARN, "hw:1", 8000, none, 0);
    EXPECT_EQ(output_status.supported_rates[0], 48000u);
    EXPECT_EQ(output_status.supported_rates[1], 32000u);
    EXPECT_EQ(output_status.default_rate, 48000u);
    output_free_common();
    output_status = OutputStatus{};
    output_status.backend = &probing;
    output_init_common(LOG_WARN, "hw:1", 8000, given, 0);
    EXPECT_EQ(output_status.supported_rates[0], 88200u);
    EXPECT_EQ(output_status.supported_rates[1], 0u);
    output_free_common();
    // The backend object lives on this test's stack while output_status is global, so the pointer
    // must not outlast the test.
    output_status.backend = nullptr;
}

uint8_t *no_memory(size_t) { return nullptr; }

TEST(OutputInitDeathTest, FailuresEndTheProcessWithStatusTwo) {
    uint32_t rates[MAX_SUPPORTED_RATES] = {44100};
    // The statement runs in a child process, so the failing allocator it installs does not reach
    // this process and the second check starts with the usual one. The text is matched against
    // what the child writes to standard error.
    EXPECT_EXIT(
        {
            ring_set_allocator(no_memory);
            output_init_common(LOG_WARN, "-", 8000, rates, 0);
        },
        ::testing::ExitedWithCode(2), "unable to malloc output buffer");
    EXPECT_EXIT(output_init_common(LOG_WARN, "hw:9", 8000, rates, 0), ::testing::ExitedWithCode(2),
                "unable to open output device: hw:9");
}

// Silence on standard output keeps to the wall clock from the moment the
// output ran dry; audio in between starts the count again.
TEST(SilencePace, ChunksFallDueAtTheirTime) {
    const uint64_t t0 = 1000000000;
    const uint64_t span = 2048ull * 1000000 / 44100;  // 46439 us
    SilencePace p;
    // This call starts the schedule: it notes t0 plus one chunk, 46439 us, as the due time and
    // turns the chunk down. The writer can wait until wait_until and then ask again.
    EXPECT_FALSE(silence_due(p, t0, 2048, 44100)) << "the first chunk is due one chunk after running dry";
    EXPECT_EQ(p.wait_until, t0 + span);
    EXPECT_FALSE(silence_due(p, t0 + span - 1, 2048, 44100));
    EXPECT_TRUE(silence_due(p, t0 + span, 2048, 44100));
    EXPECT_EQ(p.wait_until, 0u);
    // Counted from the schedule, not from when the writer got round to it: no drift.
    EXPECT_TRUE(silence_due(p, t0 + 2 * span + 3000, 2048, 44100));
    EXPECT_FALSE(silence_due(p, t0 + 2 * span + 3000, 2048, 44100));
    // The second chunk was written 3000 us late, yet the third falls due at three spans after t0
    // and not 3000 us later. Counting from the moment of writing would add up such delays.
    EXPECT_EQ(p.wait_until, t0 + 3 * span);
    EXPECT_TRUE(silence_due(p, t0 + 3 * span, 2048, 44100));
    // A short chunk (the end of a pause) and another rate.
    EXPECT_TRUE(silence_due(p, t0 + 3 * span + 10000, 441, 44100));
    EXPECT_FALSE(silence_due(p, t0 + 3 * span + 10000, 960, 96000));
    // Each chunk moves the schedule by its own length at its own rate. 441 frames at 44100 Hz and
    // 960 at 96000 both last 10000 us, which makes 20000 after the third span.
    EXPECT_EQ(p.wait_until, t0 + 3 * span + 20000);

    // After a stalled reader, at most 100 ms of silence is owed.
    int burst = 0;
    // A minute behind, which would be more than a thousand chunks if the whole gap were made up in
    // one go.
    uint64_t late = t0 + 60000000;
    while (burst < 100 && silence_due(p, late, 2048, 44100)) burst++;
    EXPECT_EQ(burst, 2);  // 100 ms covers two whole chunks of 46 ms

    // Audio: the next silence counts from its own dry moment.
    p.dry = false;
    // Clearing dry drops the old schedule, so the next silence begins anew at late + 5, one span
    // before its first chunk is due.
    EXPECT_FALSE(silence_due(p, late + 5, 2048, 44100));
    EXPECT_EQ(p.wait_until, late + 5 + span);
}

// Standard output on DSD: DoP markers run on across audio and
// silence, inversion touches only the audio bits of real frames, and the
// DSD silence buffer is left as DSD silence for native output.
TEST_F(Engine, StdoutDsdMarkingAndInversion) {
    init(1000 * 8);
    uint8_t staging[2048 * 8];
    stdout_use_staging(staging, 6);
    // Replaces the recording backend that init has set. The frame size given to stdout_use_staging
    // has to match pack_format: 6 bytes for 24-bit samples, 8 for 32-bit ones.
    output_status.backend = &STDOUT_BACKEND;
    output_status.pack_format = S24_3LE;
    output_status.dsd_format_now = output_status.dsd_format_next = DOP;
    output_status.invert = true;
    push(3, [](uint32_t) { return std::pair<int32_t, int32_t>{0x12345678, 0x12345678}; });
    run(3);
    output_status.phase = OUTPUT_IDLE;  // silence
    run(2);
    ASSERT_EQ(stdout_staged_frames(), 5u);
    uint8_t marker = staging[2];
    ASSERT_TRUE(marker == 0x05 || marker == 0xFA);
    for (int f = 0; f < 5; f++) {
        const uint8_t *p = staging + 6 * f;
        // 0x12345678 inverted is 0xEDCBA987, whose middle bytes are A9 and CB. The top byte gives
        // way to the marker and the low one is dropped in packing. Silence keeps 69, where
        // inversion would have made it 96.
        uint8_t mid0 = f < 3 ? 0xA9 : 0x69, mid1 = f < 3 ? 0xCB : 0x69;
        for (int ch = 0; ch < 2; ch++) {
            EXPECT_EQ(p[3 * ch], mid0) << f;
            EXPECT_EQ(p[3 * ch + 1], mid1) << f;
            EXPECT_EQ(p[3 * ch + 2], marker) << f;
        }
        marker = static_cast<uint8_t>(0xFF - marker);
    }
    // Marking and inverting must work on a copy. If they changed this shared buffer in place,
    // later native silence would carry markers or flipped bits.
    for (int i = 0; i < 2048 * 2; i++) {
        uint32_t v;
        std::memcpy(&v, silencebuf_dsd + 4 * i, 4);
        ASSERT_EQ(v, 0x69696969u) << i;
    }

    // Native DSD: audio inverted whole, silence never.
    stdout_use_staging(staging, 8);
    output_status.pack_format = S32_LE;
    output_status.dsd_format_now = output_status.dsd_format_next = DSD_U32_LE;
    // Needed because the silent part above left the phase at idle, in which the pushed frame would
    // stay in the ring.
    output_status.phase = OUTPUT_PLAYING;
    push(1, [](uint32_t) { return std::pair<int32_t, int32_t>{0x0F0F0F0F, 0x11111111}; });
    run(1);
    output_status.phase = OUTPUT_IDLE;
    run(1);
    // The staging was set up anew, so frames stand from its start again: the audio frame's two
    // words, then those of the silent frame.
    uint32_t words[4];
    std::memcpy(words, staging, sizeof words);
    EXPECT_EQ(words[0], 0xF0F0F0F0u);
    EXPECT_EQ(words[1], 0xEEEEEEEEu);
    EXPECT_EQ(words[2], 0x69696969u);
    EXPECT_EQ(words[3], 0x69696969u);
}
}  // namespace
