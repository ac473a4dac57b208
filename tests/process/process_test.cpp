/*
 * Tests the processing stage that sits between the decoder and outputbuf and converts a track's
 * sample rate. A test starts a track, puts frames into process_status.inbuf, runs process_samples,
 * and reads the result from the ring, the status counters and the captured log. The stage, the
 * ring and the resampler settings are globals, so the fixture sets them up and takes them down
 * around each test. Besides plain conversion, the tests cover buffer sizing and reuse, failed
 * allocations, a full ring, flushing and partly consumed batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "output/output_api.h"
#include "process/log_capture.h"
#include "process/process_api.h"
#include "process/resample.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count
    // separately. An empty log gives zero.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Both channels carry the same sine with a peak of 1e9, a little under half of full scale, so the
// conversion has headroom.
std::vector<int32_t> tone(size_t frames, double rate, double freq) {
    std::vector<int32_t> v(2 * frames);
    for (size_t i = 0; i < frames; i++)
        v[2 * i] = v[2 * i + 1] = static_cast<int32_t>(std::lround(1e9 * std::sin(2 * M_PI * freq * i / rate)));
    return v;
}

class ProcessStage : public testing::Test {
protected:
    bool init_ok = false;

    void SetUp() override {
        // One MiB holds 131072 frames of 8 bytes, more than any track these tests play.
        ring_init(outputbuf, 1 << 20);
        init_ok = process_init("");
    }
    void TearDown() override {
        process_flush();
        // The allocator hook is global and would carry over into the next test; a null pointer
        // selects the default one again.
        process_set_allocator(nullptr);
        ring_destroy(outputbuf);
    }

    // Starts a track as decode_newstream does.
    uint32_t start_track(uint32_t min_space, uint32_t rate, std::vector<uint32_t> rates, bool *direct,
                         std::string *log = nullptr) {
        // The stage reads a fixed-length list in which zeros mark unused entries. The vector is
        // taken by value so that padding it leaves the caller's list alone.
        rates.resize(MAX_SUPPORTED_RATES, 0);
        uint32_t out = 0;
        std::string l = capture_log(
            LOG_DEBUG, [&] { out = process_newstream(direct, rate, rates.data(), min_space / FRAME_BYTES); });
        if (log) *log = l;
        return out;
    }

    // Feeds the input through the stage in batches of its capacity, as the
    // decode thread would, and drains it at the end.
    std::string play_through(const std::vector<int32_t> &input) {
        return capture_log(LOG_DEBUG, [&] {
            size_t frames = input.size() / 2, pos = 0;
            // The bound on i ends the loop if the capacity is zero, when pos would not move.
            for (int i = 0; pos < frames && i < 10000; i++) {
                uint32_t n = static_cast<uint32_t>(std::min<size_t>(process_status.max_in_frames, frames - pos));
                std::memcpy(process_status.inbuf, input.data() + 2 * pos, n * FRAME_BYTES);
                process_status.in_frames = n;
                process_samples();
                // Frames left behind here would be overwritten by the next batch, so the stage has
                // to take all of them.
                EXPECT_EQ(process_status.in_frames, 0u);
                pos += n;
            }
            process_drain();
        });
    }

    // What a codec's step leaves: a batch of tone in the input buffer.
    void fill_batch(uint32_t frames) {
        auto input = tone(frames, 44100, 1000);
        std::memcpy(process_status.inbuf, input.data(), input.size() * 4);
        process_status.in_frames = frames;
    }
};

std::vector<int32_t> read_all(RingBuffer &buf) {
    std::lock_guard<std::mutex> g(buf.lock);
    std::vector<int32_t> out;
    // One pass reads only up to the end of the storage, so wrapped data needs two. The bound of
    // four stops the loop should the ring fail to empty.
    for (int i = 0; i < 4 && ring_used(buf); i++) {
        uint32_t n = ring_cont_read(buf);
        const int32_t *p = reinterpret_cast<const int32_t *>(buf.read_pos);
        out.insert(out.end(), p, p + n / 4);
        ring_advance_read(buf, n);
    }
    return out;
}

TEST_F(ProcessStage, InitTurnsTheStageOn) {
    EXPECT_TRUE(init_ok);
    // Init leaves the buffers unset because their size depends on the track; the first one that
    // needs conversion creates them.
    EXPECT_EQ(process_status.inbuf, nullptr);
    EXPECT_EQ(process_status.max_in_frames, 0u);
}

struct CapacityCase {
    // min_space is in bytes, the last two fields are capacities in frames.
    uint32_t min_space, rate;
    std::vector<uint32_t> rates;
    uint32_t out_rate, in_frames, out_frames;
};

TEST_F(ProcessStage, CapacityRules) {
    // The input capacity is min_space / 8. A whole multiple upwards scales it exactly: 2560 x 4 =
    // 10240. Other ratios add ten percent: 12800 x 1.1 x 44100 / 48000 = 12936.
    const CapacityCase cases[] = {
        {204800, 44100, {88200}, 88200, 25600, 51200},  // exact multiple
        {204800, 44100, {48000}, 48000, 25600, 30650},  // 25600 x 1.1 x 48000 / 44100, truncated
        {102400, 48000, {44100}, 44100, 12800, 12936},  // downwards
        {20480, 44100, {176400}, 176400, 2560, 10240},
        {20480, 96000, {48000}, 48000, 2560, 1408},  // an exact divisor still takes the margin
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " -> " + std::to_string(c.out_rate));
        // The flag starts at the opposite of the expected value, so the check passes only if the
        // stage wrote it.
        bool direct = true;
        std::string log;
        EXPECT_EQ(start_track(c.min_space, c.rate, c.rates, &direct, &log), c.out_rate);
        EXPECT_FALSE(direct);
        EXPECT_NE(log.find("processing: active"), std::string::npos) << log;
        EXPECT_EQ(process_status.max_in_frames, c.in_frames);
        EXPECT_EQ(process_status.max_out_frames, c.out_frames);
        EXPECT_NE(process_status.inbuf, nullptr);
        EXPECT_NE(process_status.outbuf, nullptr);
        EXPECT_EQ(process_status.in_sample_rate, c.rate);
        EXPECT_EQ(process_status.out_sample_rate, c.out_rate);
    }
}

// The allocator hook passes only a size, so the counter has to be a global, and the test resets it
// before use.
int allocations = 0;
uint8_t *counting_allocate(size_t bytes) {
    allocations++;
    return new uint8_t[bytes];
}

TEST_F(ProcessStage, BuffersAreKeptUntilTheCapacityChanges) {
    allocations = 0;
    process_set_allocator(counting_allocate);
    bool direct = true;
    std::string log;
    start_track(204800, 44100, {88200}, &direct, &log);
    // One allocation for the input buffer and one for the output buffer.
    EXPECT_EQ(allocations, 2);
    EXPECT_NE(log.find("creating process buf in frames: 25600"), std::string::npos) << log;
    EXPECT_NE(log.find("creating process buf out frames: 51200"), std::string::npos) << log;
    uint8_t *in = process_status.inbuf, *out = process_status.outbuf;

    // The same capacities again: nothing reallocated.
    start_track(204800, 44100, {88200}, &direct, &log);
    EXPECT_FALSE(direct);
    EXPECT_EQ(log.find("creating process buf"), std::string::npos) << log;
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(process_status.inbuf, in);
    EXPECT_EQ(process_status.outbuf, out);

    // A track at the output's rate goes direct and leaves the buffers alone.
    EXPECT_EQ(start_track(204800, 88200, {88200}, &direct, &log), 88200u);
    EXPECT_TRUE(direct);
    EXPECT_NE(log.find("processing: inactive"), std::string::npos) << log;
    EXPECT_EQ(process_status.inbuf, in);
    EXPECT_EQ(process_status.max_out_frames, 51200u);

    // Only the output side changes for 44100 -> 48000.
    start_track(204800, 44100, {48000}, &direct, &log);
    EXPECT_FALSE(direct);
    EXPECT_EQ(log.find("creating process buf in frames"), std::string::npos) << log;
    EXPECT_NE(log.find("creating process buf out frames: 30650"), std::string::npos) << log;
    EXPECT_EQ(process_status.inbuf, in);
    EXPECT_EQ(process_status.max_out_frames, 30650u);
    // The input capacity stays 25600 and only the output shrinks from 51200 to 30650, so one more
    // allocation is made, the third.
    EXPECT_EQ(allocations, 3);
}

int allocations_left = 0;
uint8_t *fail_after(size_t bytes) {
    // With allocations_left at 1 the first call sees 1 and succeeds, the second sees 0 and returns
    // null. The count is tested before it is lowered.
    if (allocations_left-- <= 0) return nullptr;
    return new uint8_t[bytes];
}

TEST_F(ProcessStage, AllocationFailurePlaysTheTrackDirect) {
    for (int succeed : {0, 1}) {  // no buffer at all, or only the input buffer
        SCOPED_TRACE(succeed);
        // The previous pass ends with buffers of these same capacities, which would be kept
        // without asking the allocator. Starting the stage afresh makes both requests happen
        // again.
        process_init("");
        allocations_left = succeed;
        process_set_allocator(fail_after);
        bool direct = false;
        std::string log;
        // On failure the returned rate is the track's own, so the output plays it unconverted.
        EXPECT_EQ(start_track(102400, 44100, {48000}, &direct, &log), 44100u);
        EXPECT_TRUE(direct);
        EXPECT_NE(log.find("malloc fail creating process buffers"), std::string::npos) << log;
        EXPECT_EQ(resample_settings()->resampler, nullptr);

        // Memory is back for the next track, which converts again.
        process_set_allocator(nullptr);
        EXPECT_EQ(start_track(102400, 44100, {48000}, &direct, &log), 48000u);
        EXPECT_FALSE(direct);
        EXPECT_NE(process_status.inbuf, nullptr);
        EXPECT_NE(process_status.outbuf, nullptr);
    }
}

TEST_F(ProcessStage, ConvertsIntoOutputbufAcrossItsWrap) {
    bool direct = true;
    start_track(20480, 44100, {48000}, &direct);
    ASSERT_FALSE(direct);
    auto input = tone(30000, 44100, 1000);

    // Reference: the same batches through the resampler alone.
    ProcessStatus ref = process_status;
    std::vector<int32_t> ref_in(2 * ref.max_in_frames), ref_out(2 * ref.max_out_frames), expect;
    // The copied status still points at the stage's buffers, so both pointers are moved to local
    // storage.
    ref.inbuf = reinterpret_cast<uint8_t *>(ref_in.data());
    ref.outbuf = reinterpret_cast<uint8_t *>(ref_out.data());
    {
        const uint32_t rates[MAX_SUPPORTED_RATES] = {48000};
        // There is one global resampler, and this call replaces the one the stage opened. That is
        // why the track is started again below before the stage plays it.
        ASSERT_TRUE(resample_newstream(ref, 44100, rates));
        for (size_t pos = 0; pos < 30000;) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(ref.max_in_frames, 30000 - pos));
            std::memcpy(ref_in.data(), input.data() + 2 * pos, n * 8);
            ref.in_frames = n;
            resample_samples(ref);
            // Only the first out_frames frames of the buffer belong to this batch; what follows is
            // left from earlier ones.
            expect.insert(expect.end(), ref_out.begin(), ref_out.begin() + 2 * ref.out_frames);
            pos += n;
        }
        while (!resample_drain(ref)) expect.insert(expect.end(), ref_out.begin(), ref_out.begin() + 2 * ref.out_frames);
    }
    // 30000 frames at 44100 make about 32653 at 48000. This guards against comparing two equally
    // short results.
    ASSERT_NEAR(expect.size() / 2.0, 30000 * 48000.0 / 44100, 2);

    start_track(20480, 44100, {48000}, &direct);
    {
        // Start close to the end so that copies split at the wrap point.
        std::lock_guard<std::mutex> g(outputbuf.lock);
        uint32_t near_end = outputbuf.size - 3000 * FRAME_BYTES;
        // Moving both positions by the same amount leaves the ring empty but 3000 frames short of
        // its end, so the 32653 output frames must cross it.
        ring_advance_write(outputbuf, near_end);
        ring_advance_read(outputbuf, near_end);
    }
    std::string log = play_through(input);
    std::vector<int32_t> got = read_all(outputbuf);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(process_status.total_in, 30000u);
    EXPECT_EQ(process_status.total_out, expect.size() / 2);
    EXPECT_NE(log.find("processing track complete - frames in: 30000 out: " + std::to_string(expect.size() / 2)),
              std::string::npos)
        << log;
    EXPECT_EQ(resample_settings()->resampler, nullptr);
}

// Fills outputbuf to leave `free_frames` of room.
void leave_room(uint32_t free_frames) {
    std::lock_guard<std::mutex> g(outputbuf.lock);
    // The space is rounded down to whole frames first. From 1007 free bytes it takes 1000, keeps
    // 800 for 100 frames and moves the write position by 200. No data is written, and the ring
    // must have at least that room or the unsigned subtraction wraps.
    ring_advance_write(outputbuf, ring_space(outputbuf) / FRAME_BYTES * FRAME_BYTES - free_frames * FRAME_BYTES);
}

TEST_F(ProcessStage, FullOutputbufDropsTheRestAfterRetries) {
    bool direct = true;
    start_track(102400, 44100, {48000}, &direct);
    leave_room(100);
    // A full batch of 12800 frames converts to roughly 13900, far more than the 100 that fit.
    fill_batch(process_status.max_in_frames);
    uint8_t *before = outputbuf.write_pos;
    std::string log = capture_log(LOG_WARN, [] { process_samples(); });
    ASSERT_GT(process_status.total_out, 100u);
    EXPECT_EQ(count_of(log, "unable to get space in output buffer"), 1u) << log;
    EXPECT_EQ(outputbuf.write_pos - before, 100 * FRAME_BYTES);  // what fitted went in
    // The input counts as consumed even though its output was dropped, so decoding can go on.
    EXPECT_EQ(process_status.in_frames, 0u);
}

struct Consumer {
    // Set by the consumer thread and read by the test after the join.
    std::atomic<bool> emptied{false};
};
void *consume_when_full(void *arg) {
    auto *c = static_cast<Consumer *>(arg);
    for (int i = 0; i < 400; i++) {  // at most 2 s
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            // Less than a frame of room means the stage has filled the ring and is waiting, so
            // emptying it now proves that the write resumes.
            if (ring_space(outputbuf) < FRAME_BYTES) {
                ring_advance_read(outputbuf, ring_used(outputbuf));
                c->emptied = true;
                return nullptr;
            }
        }
        // The lock is released before sleeping, since the stage needs it to write.
        sleep_ms(5);
    }
    return nullptr;
}

TEST_F(ProcessStage, WriteWaitsForTheOutputToMakeRoom) {
    bool direct = true;
    start_track(102400, 44100, {48000}, &direct);
    leave_room(100);
    fill_batch(process_status.max_in_frames);

    Consumer c;
    Thread t;
    ASSERT_TRUE(thread_start(t, consume_when_full, &c, 64 * 1024));
    uint8_t *before = outputbuf.write_pos;
    std::string log = capture_log(LOG_WARN, [] { process_samples(); });
    // The thread uses c, which lives on this stack, so it is joined before any assertion that
    // could leave the test.
    thread_join(t);
    ASSERT_TRUE(c.emptied);
    EXPECT_EQ(log.find("unable to get space"), std::string::npos) << log;
    // Every produced frame went in: the write position moved by all of them.
    uint32_t moved = static_cast<uint32_t>((outputbuf.write_pos - before + outputbuf.size) % outputbuf.size);
    // The ring may wrap during the write, so the distance is taken modulo its size. The output of
    // about 111000 bytes is well under one turn, which keeps the result unambiguous.
    EXPECT_EQ(moved, process_status.total_out * FRAME_BYTES);
}

TEST_F(ProcessStage, FlushDiscardsTheTrackWithoutDraining) {
    bool direct = true;
    start_track(102400, 44100, {48000}, &direct);
    fill_batch(process_status.max_in_frames);
    process_samples();
    ASSERT_NE(resample_settings()->resampler, nullptr);
    uint32_t used = ring_used(outputbuf);

    process_status.in_frames = 500;  // a step's frames not yet handed on
    std::string log = capture_log(LOG_INFO, [] { process_flush(); });
    EXPECT_NE(log.find("process flush"), std::string::npos) << log;
    EXPECT_EQ(process_status.in_frames, 0u);
    EXPECT_EQ(resample_settings()->resampler, nullptr);
    // No tail comes out after a flush.
    process_drain();
    // The drain after the flush finds no resampler, so the ring must hold exactly what it held
    // before.
    EXPECT_EQ(ring_used(outputbuf), used);

    // The next track starts from zero.
    start_track(102400, 44100, {48000}, &direct);
    EXPECT_FALSE(direct);
    EXPECT_EQ(process_status.total_in, 0u);
    EXPECT_EQ(process_status.total_out, 0u);
}

TEST_F(ProcessStage, UnconsumedFramesAreOfferedAgain) {
    bool direct = true;
    start_track(102400, 44100, {48000}, &direct);
    // Only the limit is lowered; the buffer keeps its larger allocation. The 4000 input frames
    // need about 4354 output frames, so one conversion cannot deliver them all and the rest must
    // be offered again.
    process_status.max_out_frames = 2000;  // too small for a whole batch
    fill_batch(4000);
    std::string log = capture_log(LOG_ERROR, [] { process_samples(); });
    EXPECT_GE(count_of(log, "partial sox process"), 1u) << log;
    EXPECT_EQ(process_status.total_in, 4000u);  // nothing was lost
    EXPECT_EQ(process_status.in_frames, 0u);
    // The output of all the partial conversions reached the ring, not just that of the last one.
    EXPECT_EQ(ring_used(outputbuf), process_status.total_out * FRAME_BYTES);
}

}  // namespace
