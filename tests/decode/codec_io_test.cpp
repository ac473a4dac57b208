// The codecs' write side: where frames go (outputbuf, or the processing
// stage's input while a track is resampled), how much fits, and the track
// starts, which set the output up for the coming track.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ring.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "process/process_api.h"
#include "stream/stream_api.h"
#include "decode/codec_io.h"
#include "support/codec_harness.h"
#include "support/dsd_gen.h"
#include "support/media.h"
#include "support/mp3_media.h"

namespace {

std::vector<int32_t> numbered_frames(uint32_t frames) {
    std::vector<int32_t> v(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int32_t>(0x01000000 + i);
    return v;
}

// Reads what outputbuf holds, across its wrap point, and empties it.
std::vector<int32_t> drain_outputbuf() {
    std::vector<int32_t> out;
    std::lock_guard<std::mutex> g(outputbuf.lock);
    while (ring_used(outputbuf)) {
        uint32_t n = ring_cont_read(outputbuf);
        const auto *p = reinterpret_cast<const int32_t *>(outputbuf.read_pos);
        out.insert(out.end(), p, p + n / 4);
        ring_advance_read(outputbuf, n);
    }
    return out;
}

// outputbuf of `ring_frames` frames whose write position is `write_at`
// frames in, with `unread` frames before it not yet taken by the output.
void place_outputbuf(uint32_t ring_frames, uint32_t write_at, uint32_t unread) {
    ring_init(outputbuf, ring_frames * FRAME_BYTES);
    std::lock_guard<std::mutex> g(outputbuf.lock);
    ring_advance_write(outputbuf, write_at * FRAME_BYTES);
    ring_advance_read(outputbuf, (write_at - unread) * FRAME_BYTES);
}

TEST(CodecWrite, DirectWritesWrapAroundAndStopAtTheRoom) {
    struct Case {
        const char *what;
        uint32_t ring_frames, write_at, unread, want;
        uint32_t room, span, written;
    } cases[] = {
        // One byte of the ring always stays free: 15 frames fit in 16.
        {"empty ring", 16, 0, 0, 10, 15, 15, 10},
        {"up to the room", 16, 0, 0, 20, 15, 15, 15},
        {"across the end", 16, 12, 4, 10, 11, 4, 10},
        {"across the end up to the room", 16, 12, 4, 20, 11, 4, 11},
        {"full", 16, 15, 15, 3, 0, 0, 0},
    };
    std::lock_guard<std::mutex> d(decode_status.mutex);
    decode_status.direct = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        place_outputbuf(c.ring_frames, c.write_at, c.unread);
        EXPECT_EQ(codec_room(), c.room);
        CodecSpan span = codec_span();
        EXPECT_EQ(span.frames, c.span);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            EXPECT_EQ(reinterpret_cast<uint8_t *>(span.at), outputbuf.write_pos);
        }
        std::vector<int32_t> src = numbered_frames(c.want);
        EXPECT_EQ(codec_write(src.data(), c.want), c.written);
        std::vector<int32_t> got = drain_outputbuf();
        // The unread frames come first, then what was written, in order.
        ASSERT_EQ(got.size(), static_cast<size_t>(c.unread + c.written) * 2);
        EXPECT_TRUE(std::equal(got.begin() + c.unread * 2, got.end(), src.begin()));
    }
    ring_destroy(outputbuf);
}

// A full outputbuf that the output has since emptied has room again: a
// codec never stops on room that was freed.
TEST(CodecWrite, RoomFreedAfterAFullBufferIsSeen) {
    std::lock_guard<std::mutex> d(decode_status.mutex);
    decode_status.direct = true;
    place_outputbuf(16, 0, 0);
    std::vector<int32_t> src = numbered_frames(40);
    EXPECT_EQ(codec_write(src.data(), 40), 15u);
    EXPECT_EQ(codec_span().frames, 0u);
    EXPECT_EQ(drain_outputbuf().size(), 30u);
    EXPECT_GT(codec_span().frames, 0u);
    // What follows goes on after the frames taken, across the end of the ring.
    EXPECT_EQ(codec_write(src.data() + 30, 25), 15u);
    std::vector<int32_t> got = drain_outputbuf();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), src.begin() + 30));
    EXPECT_EQ(got.size(), 30u);
    ring_destroy(outputbuf);
}

// While a track is resampled, frames are added after those already in the
// stage's input, up to its capacity; outputbuf is not touched.
TEST(CodecWrite, ProcessingInputAppendsUpToItsCapacity) {
    ring_init(outputbuf, 64 * FRAME_BYTES);
    std::vector<int32_t> inbuf(16, -1);
    process_status = ProcessStatus{};
    process_status.inbuf = reinterpret_cast<uint8_t *>(inbuf.data());
    process_status.max_in_frames = 8;
    process_status.in_frames = 3;
    std::lock_guard<std::mutex> d(decode_status.mutex);
    decode_status.direct = false;

    EXPECT_EQ(codec_room(), 5u);
    CodecSpan span = codec_span();
    EXPECT_EQ(span.frames, 5u);
    EXPECT_EQ(span.at, inbuf.data() + 6);
    std::vector<int32_t> src = numbered_frames(7);
    EXPECT_EQ(codec_write(src.data(), 7), 5u);
    EXPECT_EQ(process_status.in_frames, 8u);
    EXPECT_TRUE(std::equal(inbuf.begin() + 6, inbuf.end(), src.begin()));
    EXPECT_EQ(inbuf[5], -1);
    EXPECT_EQ(codec_room(), 0u);
    EXPECT_TRUE(drain_outputbuf().empty());

    decode_status.direct = true;
    process_status = ProcessStatus{};
    ring_destroy(outputbuf);
}

// The three kinds of track start, from the output's point of view.
TEST(CodecWrite, TrackStartsSetTheOutputUp) {
    // The frame rate of a native DSD format, as the DSD codec computes it.
    auto native = [](DsdFormat f, uint32_t rate) { return f == DSD_U32_BE ? rate / 32 : rate / 16; };
    struct Case {
        const char *what;
        int kind;  // 0: PCM, 1: DoP, 2: DSD
        uint32_t rate;
        DsdFormat wanted;
        uint32_t device_max;
        DsdFormat format;  // dsd_format_next
        uint32_t rate_next;
        FadeState fade;  // PENDING: a fade-in is set up; IDLE: the running fade is stopped
    } cases[] = {
        {"pcm", 0, 48000, DOP, 192000, PCM, 48000, FADE_PENDING},
        {"dop as asked", 1, 176400, DOP_S24_3LE, 192000, DOP_S24_3LE, 176400, FADE_IDLE},
        {"dop by default", 1, 176400, PCM, 192000, DOP, 176400, FADE_IDLE},
        {"native dsd", 2, 2822400, DSD_U32_BE, 192000, DSD_U32_BE, 88200, FADE_IDLE},
        {"dsd too fast for the device", 2, 5644800, DOP, 176400, PCM, 705600, FADE_PENDING},
        {"dsd as pcm when no dsd is asked", 2, 2822400, PCM, 192000, PCM, 352800, FADE_PENDING},
    };
    ring_init(outputbuf, 1024 * FRAME_BYTES);
    std::lock_guard<std::mutex> d(decode_status.mutex);
    decode_status.direct = true;
    decode_status.process = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(outputbuf.lock);
            output_status = OutputStatus{};
            output_status.supported_rates[0] = c.device_max;
            output_status.dsd_format_wanted = c.wanted;
            output_status.fade_mode = FADE_MODE_IN;
            output_status.fade_seconds = 1;
            output_status.fade_state = FADE_RUNNING;
            ring_advance_write(outputbuf, 5 * FRAME_BYTES);
        }
        decode_status.new_stream = true;
        if (c.kind == 0) codec_start_track(c.rate);
        if (c.kind == 1) codec_start_dop_track(c.rate);
        if (c.kind == 2) {
            EXPECT_EQ(codec_start_dsd_track(c.rate, native), c.format);
        }
        EXPECT_FALSE(decode_status.new_stream);
        std::lock_guard<std::mutex> g(outputbuf.lock);
        EXPECT_EQ(output_status.track_start, outputbuf.write_pos);
        EXPECT_EQ(output_status.dsd_format_next, c.format);
        EXPECT_EQ(output_status.rate_next, c.rate_next);
        EXPECT_EQ(output_status.fade_state, c.fade);
    }
    std::lock_guard<std::mutex> g(outputbuf.lock);
    output_status = OutputStatus{};
}

// Every codec that writes through the interface gives the same frames
// whether they go to outputbuf or to the processing stage's input (emptied
// after each step as the stage does).
TEST(CodecWrite, ProcessingGetsTheFramesOutputbufGets) {
    struct Case {
        const char *what;
        const char *codec;  // its -c name
        std::vector<uint8_t> input;
        uint8_t size, rate, chans, endian;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < 30000; i++) {
        auto v = static_cast<uint16_t>(i * 2654435761u >> 16);
        raw.push_back(static_cast<uint8_t>(v));
        raw.push_back(static_cast<uint8_t>(v >> 8));
    }
    cases.push_back({"pcm", "pcm", raw, '1', '3', '2', '1'});
    std::vector<std::vector<uint8_t>> dsd = {dsd_sine(2822400, 40000, 1000, 0.5), dsd_sine(2822400, 40000, 1500, 0.5)};
    cases.push_back({"dsf to pcm", "dsd", make_dsf(dsd, 2822400), '?', '?', '?', '?'});
    cases.push_back({"dsdiff to pcm", "dsd", make_dsdiff(dsd, 2822400), '?', '?', '?', '?'});
#ifndef QUORVEL_NO_MAD
    if (have_tool("lame")) {
        mp3test::Bytes mp3 = mp3test::lame_encode(mp3test::make_source(30000, 2, 44100), 2, 44100, "-b 128");
        ASSERT_FALSE(mp3.empty());
        cases.push_back({"mp3 (mad)", "mad", mp3, '?', '?', '?', '?'});
    }
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecEntry *codec = test_codec(c.codec);
        ASSERT_NE(codec, nullptr);
        CodecRun runs[2];
        for (int processing = 0; processing < 2; processing++) {
            CodecRunOptions o;
            o.network = true;
            o.processing = processing;
            o.in_frames = codec->min_space / FRAME_BYTES;
            runs[processing] = run_codec(codec, c.input, c.size, c.rate, c.chans, c.endian, o);
        }
        EXPECT_EQ(runs[0].result, DECODE_DONE);
        EXPECT_EQ(runs[1].result, DECODE_DONE);
        EXPECT_GT(runs[0].samples.size(), 20000u) << runs[0].samples.size();
        EXPECT_TRUE(runs[0].samples == runs[1].samples);
        EXPECT_EQ(runs[0].track_rate, runs[1].track_rate);
    }
}

}  // namespace
