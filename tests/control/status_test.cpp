// The status pass's phase moves and the STAT arithmetic, driven directly.
// No control connection exists here, so the reports are dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "control/control.h"
#include "core/platform.h"
#include "core/ring.h"
#include "core/util.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

namespace {

// Puts the stream, decoder and output records into a chosen state, runs status_pass on the test's
// own thread and checks the phases it moved to, the reports it marked as sent and the wait it
// returned. The byte layout from build_stat is checked apart from that, with a snapshot filled by
// hand. Because the pass works on shared globals, PassFixture restores defaults, and tests that
// loop over rows call SetUp and TearDown for each row. This buffer stands behind
// stream_status.header while the fixture is up.
char header_buf[STREAM_HEADER_SIZE];

struct PassFixture : ::testing::Test {
    void SetUp() override {
        ring_init(streambuf, 4096);
        ring_init(outputbuf, 8192);
        stream_status = StreamStatus{};
        // Must follow the assignment above, which overwrites the whole record, this pointer
        // included.
        stream_status.header = header_buf;
        decode_status.state = DECODE_IDLE;
        output_status = OutputStatus{};
        status_reset();
        status_state() = StatusState{};
        // Set after the record is replaced, or the value would be lost. With 1, a buffered stream
        // starts the decoder and the output without waiting for a cont.
        status_state().autostart = 1;
    }
    void TearDown() override {
        stream_status.header = nullptr;
        ring_destroy(streambuf);
        ring_destroy(outputbuf);
    }
    // Only moves the write position: the pass looks at how much is buffered, so the bytes
    // themselves are left as they are. It takes the ring's lock, so a caller must not hold that
    // already.
    void fill_output(uint32_t bytes) {
        std::lock_guard<std::mutex> lk(outputbuf.lock);
        ring_advance_write(outputbuf, bytes);
    }
};

TEST(StatusReport, StatLayout) {
    status_reset();
    status_state().snapshot.stream_capacity = 0x01020304;
    status_state().snapshot.stream_fill = 0x0A0B0C0D;
    // More than 32 bits, to show the split into two words: 5 goes to offset 23 and 0x12345678 to
    // offset 27.
    status_state().snapshot.stream_bytes = 0x0000000512345678ull;
    status_state().snapshot.output.capacity = 3528000;
    status_state().snapshot.output.fill = 77;
    const uint8_t ts[4] = {1, 2, 3, 4};
    uint8_t p[STAT_BYTES];
    // A non-zero filler, so that a field build_stat failed to write would not pass for zero.
    std::memset(p, 0xEE, sizeof p);
    build_stat(p, "STMt", ts, 0xCAFEBABE, 925);
    EXPECT_EQ(0, std::memcmp(p, "STAT", 4));
    // The length leaves out the 4-byte code and itself: 8 + 53 = 61, which is where the last
    // field, two bytes at offset 59, ends.
    EXPECT_EQ(get_be32(p + 4), 53u);
    EXPECT_EQ(0, std::memcmp(p + 8, "STMt", 4));
    EXPECT_EQ(p[12] | p[13] | p[14], 0);
    EXPECT_EQ(get_be32(p + 15), 0x01020304u);
    EXPECT_EQ(get_be32(p + 19), 0x0A0B0C0Du);
    EXPECT_EQ(get_be32(p + 23), 5u);
    EXPECT_EQ(get_be32(p + 27), 0x12345678u);
    EXPECT_EQ(get_be16(p + 31), 0xFFFF);
    EXPECT_EQ(get_be32(p + 33), 0xCAFEBABEu);
    EXPECT_EQ(get_be32(p + 37), 3528000u);
    EXPECT_EQ(get_be32(p + 41), 77u);
    EXPECT_EQ(get_be32(p + 45), 0u);  // 925 ms is 0 whole seconds
    EXPECT_EQ(get_be16(p + 49), 0);
    EXPECT_EQ(get_be32(p + 51), 925u);
    EXPECT_EQ(0, std::memcmp(p + 55, ts, 4));
    EXPECT_EQ(get_be16(p + 59), 0);

    // Without a timestamp the field must be written as zeros; p still holds 1, 2, 3, 4 from the
    // first report. The elapsed 61234 ms round down to 61 seconds.
    build_stat(p, "STMs", nullptr, 0, 61234);
    EXPECT_EQ(get_be32(p + 45), 61u);
    EXPECT_EQ(get_be32(p + 55), 0u);
}

// Autostart 1 starts decoder and output together. With 0 the decoder starts but the output stays
// idle, and STMl is marked as sent instead. With 2 or 3 nothing starts until a cont has lowered
// the value.
TEST_F(PassFixture, BufferedStreamStartsDecoderByAutostart) {
    struct Case {
        const char *name;
        StreamPhase phase;
        DisconnectReason reason;
        int autostart;
        DecodePhase want_decode;
        int32_t want_output;
        bool want_stml;
    };
    // A disconnected stream still starts the decoder if it ended normally or by a read error,
    // since its data is worth playing. One that was never reached or was closed from this side
    // does not.
    const Case cases[] = {
        {"http, autostart 1", STREAM_HTTP, DISCONNECT_NORMAL, 1, DECODE_ACTIVE, OUTPUT_FILLING, false},
        {"file, autostart 1", STREAM_FILE, DISCONNECT_NORMAL, 1, DECODE_ACTIVE, OUTPUT_FILLING, false},
        {"ended normally", STREAM_DISCONNECTED, DISCONNECT_NORMAL, 1, DECODE_ACTIVE, OUTPUT_FILLING, false},
        // A reset before the threshold: what arrived is still played.
        {"ended by a read error", STREAM_DISCONNECTED, DISCONNECT_REMOTE, 1, DECODE_ACTIVE, OUTPUT_FILLING, false},
        {"never reached", STREAM_DISCONNECTED, DISCONNECT_UNREACHABLE, 1, DECODE_READY, OUTPUT_IDLE, false},
        {"ended by this side", STREAM_DISCONNECTED, DISCONNECT_LOCAL, 1, DECODE_READY, OUTPUT_IDLE, false},
        {"still buffering", STREAM_BUFFERING, DISCONNECT_NORMAL, 1, DECODE_READY, OUTPUT_IDLE, false},
        {"autostart 0", STREAM_HTTP, DISCONNECT_NORMAL, 0, DECODE_ACTIVE, OUTPUT_IDLE, true},
        {"autostart 2 waits for cont", STREAM_HTTP, DISCONNECT_NORMAL, 2, DECODE_READY, OUTPUT_IDLE, false},
        {"autostart 3 waits for cont", STREAM_HTTP, DISCONNECT_NORMAL, 3, DECODE_READY, OUTPUT_IDLE, false},
    };
    for (const Case &c : cases) {
        SetUp();
        stream_status.state = c.phase;
        stream_status.disconnect = c.reason;
        stream_status.headers_complete = true;
        decode_status.state = DECODE_READY;
        status_state().autostart = c.autostart;
        fill_output(64);  // something buffered: the pass must not call it over
        status_pass();
        EXPECT_EQ(decode_status.state, c.want_decode) << c.name;
        EXPECT_EQ(output_status.phase, c.want_output) << c.name;
        EXPECT_EQ(status_state().stml_sent, c.want_stml) << c.name;
        // The pass uses up a disconnect whatever its reason, even when the decoder was not
        // started.
        if (c.phase == STREAM_DISCONNECTED) {
            EXPECT_EQ(stream_status.state, STREAM_IDLE) << c.name;
        }
        TearDown();
    }
}

TEST_F(PassFixture, DecoderEndClosesAnOpenStream) {
    stream_status.state = STREAM_HTTP;
    // The head counts as already taken, so the pass has only the decoder's end to deal with.
    stream_status.headers_complete = stream_status.sent_headers = true;
    decode_status.state = DECODE_DONE;
    output_status.phase = OUTPUT_PLAYING;
    fill_output(800);
    status_pass();
    EXPECT_EQ(decode_status.state, DECODE_IDLE);
    // Nothing is left to read the stream, so it is closed although it was still open.
    EXPECT_EQ(stream_status.state, STREAM_IDLE);
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);  // still has frames to play
    EXPECT_FALSE(status_state().stmu_sent);
}

// Playback ends only if the output is empty, the stream is idle and the decoder has nothing more
// to give. An empty output while the stream still arrives is marked by stmo_sent and goes on
// playing.
TEST_F(PassFixture, UnderrunEndsPlaybackOnlyWhenEverythingIsOver) {
    struct Case {
        const char *name;
        StreamPhase phase;
        DecodePhase decode;
        uint32_t fill;
        int32_t want_output;
        bool want_stmu, want_stmo;
    };
    // In the second row DECODE_DONE is turned to idle early enough for the same pass to see that
    // all is over, so the end needs no further pass.
    const Case cases[] = {
        {"all over", STREAM_IDLE, DECODE_IDLE, 0, OUTPUT_IDLE, true, false},
        {"decoder finished in this pass", STREAM_IDLE, DECODE_DONE, 0, OUTPUT_IDLE, true, false},
        {"frames left", STREAM_IDLE, DECODE_IDLE, 8, OUTPUT_PLAYING, false, false},
        {"decoder still busy", STREAM_IDLE, DECODE_ACTIVE, 0, OUTPUT_PLAYING, false, false},
        {"stream still arriving", STREAM_HTTP, DECODE_ACTIVE, 0, OUTPUT_PLAYING, false, true},
    };
    for (const Case &c : cases) {
        SetUp();
        stream_status.state = c.phase;
        decode_status.state = c.decode;
        output_status.phase = OUTPUT_PLAYING;
        fill_output(c.fill);
        status_pass();
        EXPECT_EQ(output_status.phase, c.want_output) << c.name;
        EXPECT_EQ(status_state().stmu_sent, c.want_stmu) << c.name;
        EXPECT_EQ(status_state().stmo_sent, c.want_stmo) << c.name;
        TearDown();
    }
}

TEST_F(PassFixture, TrackShorterThanThresholdStillPlays) {
    // The stream has ended and the decoder has just finished, but the output
    // never reached its start threshold.
    stream_status.state = STREAM_IDLE;
    decode_status.state = DECODE_DONE;
    output_status.phase = OUTPUT_FILLING;
    // No more frames will come, so waiting for this threshold would hold the output in
    // OUTPUT_FILLING for good. The pass has to start it with what there is.
    output_status.start_threshold = 50;
    fill_output(800);
    status_pass();
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
    EXPECT_FALSE(status_state().stmu_sent);

    // Once played out, the end is reported.
    {
        // The inner braces release the lock before the next pass runs.
        std::lock_guard<std::mutex> lk(outputbuf.lock);
        ring_advance_read(outputbuf, 800);
    }
    status_pass();
    EXPECT_TRUE(status_state().stmu_sent);
    EXPECT_EQ(output_status.phase, OUTPUT_IDLE);

    // While the decoder still works, filling goes on.
    SetUp();
    stream_status.state = STREAM_IDLE;
    // The only difference that matters from the first part: an active decoder may still add
    // frames, so the output keeps waiting for its threshold.
    decode_status.state = DECODE_ACTIVE;
    output_status.phase = OUTPUT_FILLING;
    fill_output(800);
    status_pass();
    EXPECT_EQ(output_status.phase, OUTPUT_FILLING);
}

TEST_F(PassFixture, ResponseHeadIsTakenOnceWhenComplete) {
    struct Case {
        const char *name;
        StreamPhase phase;
        DisconnectReason reason;
        bool complete;
        bool want_taken;
    };
    // The head is taken exactly when it is complete, whatever the phase or reason. A disconnected
    // stream appears with both outcomes to show that the phase alone does not decide.
    const Case cases[] = {
        {"buffering", STREAM_BUFFERING, DISCONNECT_NORMAL, true, true},
        {"awaiting cont", STREAM_AWAIT_CONT, DISCONNECT_NORMAL, true, true},
        {"body already ended", STREAM_DISCONNECTED, DISCONNECT_NORMAL, true, true},
        {"ended after the head, read error", STREAM_DISCONNECTED, DISCONNECT_REMOTE, true, true},
        {"head too long", STREAM_DISCONNECTED, DISCONNECT_LOCAL, false, false},
        {"closed during the head", STREAM_IDLE, DISCONNECT_LOCAL, false, false},
        {"unreachable", STREAM_DISCONNECTED, DISCONNECT_UNREACHABLE, false, false},
    };
    for (const Case &c : cases) {
        SetUp();
        stream_status.state = c.phase;
        stream_status.disconnect = c.reason;
        stream_status.headers_complete = c.complete;
        // Rows with an incomplete head get the same text, so the answer must come from
        // headers_complete and not from the buffer. The length of 19 leaves out the closing zero.
        std::strcpy(header_buf, "HTTP/1.0 200 OK\r\n\r\n");
        stream_status.header_len = 19;
        status_pass();
        EXPECT_EQ(stream_status.sent_headers, c.want_taken) << c.name;
        TearDown();
    }
}

TEST_F(PassFixture, IdleOutputSwitchesOffAfterTimeout) {
    const uint32_t now = clock_ms();
    output_status.phase = OUTPUT_IDLE;
    output_status.idle_timeout_ms = 5000;
    // 1000 ms short of the limit, which leaves room for the time between reading the clock here
    // and the pass reading it again.
    output_status.idle_since_ms = now - 4000;
    status_pass();
    EXPECT_EQ(output_status.phase, OUTPUT_IDLE);
    output_status.idle_since_ms = now - 5100;
    status_pass();
    EXPECT_EQ(output_status.phase, OUTPUT_OFF);

    SetUp();
    output_status.phase = OUTPUT_IDLE;
    // Zero means no timeout: even 100 seconds of idling leave the output on.
    output_status.idle_timeout_ms = 0;
    output_status.idle_since_ms = now - 100000;
    status_pass();
    EXPECT_EQ(output_status.phase, OUTPUT_IDLE);
}

// While the output plays, the control loop is told to come back when the
// next periodic STMt is due, so one goes out every second, not every two.
TEST_F(PassFixture, PeriodicStmtIsDueEverySecondWhilePlaying) {
    const struct {
        const char *name;
        int32_t phase;
        uint32_t since_last;  // ms since the last periodic STMt
        bool sent;
        // The wait is what remains of the second: 400 ms after the last report it is 600. The
        // lower bound allows 10 ms for the test itself to run. After a report has just gone out, a
        // full second remains.
        uint32_t lo, hi;  // the wait returned
    } cases[] = {
        {"playing, due exactly now", OUTPUT_PLAYING, 1000, true, 990, 1000},
        {"playing, 400 ms since", OUTPUT_PLAYING, 400, false, 590, 600},
        {"playing, long overdue", OUTPUT_PLAYING, 5000, true, 990, 1000},
        {"idle", OUTPUT_IDLE, 5000, false, 1000, 1000},
    };
    for (const auto &c : cases) {
        SetUp();
        output_status.phase = c.phase;
        // With an empty ring and an idle stream and decoder, the pass would take playback as over
        // and leave OUTPUT_PLAYING.
        fill_output(64);
        uint32_t last = clock_ms() - c.since_last;
        status_state().snapshot.last_stmt_ms = last;
        uint32_t wait = status_pass();
        // A changed time is the sign that a report was made, as there is no connection to see it
        // on.
        EXPECT_EQ(status_state().snapshot.last_stmt_ms != last, c.sent) << c.name;
        EXPECT_GE(wait, c.lo) << c.name;
        EXPECT_LE(wait, c.hi) << c.name;
        TearDown();
    }
}

TEST_F(PassFixture, TrackStartCopiesItsTime) {
    // A one-time mark: the pass copies the start time into the snapshot and clears the mark, so
    // one track start is not taken twice.
    output_status.track_begun = true;
    output_status.track_start_ms = 4242;
    output_status.rate_now = 48000;
    output_status.frames_played_snapshot = 480;
    status_pass();
    EXPECT_FALSE(output_status.track_begun);
    EXPECT_EQ(status_state().snapshot.output.track_start_ms, 4242u);
    EXPECT_EQ(status_state().snapshot.output.rate, 48000u);
    EXPECT_EQ(status_state().snapshot.output.frames_played, 480u);
    // The next pass begins no track but keeps the current one's start.
    status_pass();
    EXPECT_FALSE(status_state().snapshot.output.track_begun);
    // Still the first track's time: a pass without a new track must not wipe it.
    EXPECT_EQ(status_state().snapshot.output.track_start_ms, 4242u);
}

}  // namespace
