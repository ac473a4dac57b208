// Codec registry, codec_open and the decode thread's step conditions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/ring.h"
#include "decode/codec_io.h"
#include "decode/decode.h"
#include "decode/decode_api.h"
#include "output/output_api.h"
#include "stream/stream_api.h"

namespace {

// Expected registration values of one codec. The tests also use them in reverse, to recognise
// which codec an entry belongs to.
struct Row {
    const char *name;
    char id;
    uint32_t min_read_bytes;
    uint32_t min_space;
};
const Row ROWS[] = {
    {"dsd", 'd', 8192, 32768},  {"alac", 'l', 16384, 262144}, {"wma", 'w', 16384, 262144},  {"aac", 'a', 2048, 20480},
    {"ogg", 'o', 4096, 20480},  {"ops", 'u', 4096, 20480},    {"flac", 'f', 16384, 204800}, {"pcm", 'p', 4096, 102400},
    {"mad", 'm', 2048, 206800}, {"mpg", 'm', 512, 32768},
};

const Row &row(const std::string &name) {
    for (const Row &r : ROWS)
        if (name == r.name) return r;
    // ADD_FAILURE does not leave the function, so a valid reference must still be returned; the
    // test is already marked as failed by then.
    ADD_FAILURE() << "no row " << name;
    return ROWS[0];
}

// Empty text gives an empty list, not a list with one empty name, which is what the cases
// expecting no codecs rely on. For "pcm,mad" the first pass takes 0 to 3 and the next starts at 4.
std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The registry as "name,name,...", identified by each entry's letter and sizes.
std::string registry_names() {
    std::string out;
    for (CodecEntry *e : codec_registry) {
        if (!e) continue;
        const char *name = "?";
        // The letter alone can't tell mad from mpg, as both use 'm'; their sizes do, 2048 against
        // 512 for min_read_bytes. An entry that fits no row stays "?" and so makes the comparison
        // fail.
        for (const Row &r : ROWS)
            if (r.id == e->id && r.min_read_bytes == e->min_read_bytes && r.min_space == e->min_space) name = r.name;
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

// With an include text the order follows that text, while null gives the built-in order. An empty
// include text is different from null: it selects nothing.
TEST(Registry, OrderAndSelectionFromTheCodecTexts) {
    struct Case {
        const char *include;
        const char *exclude;
        const char *expect;  // rows in registry order, before dropping those not built in
    } cases[] = {
        {nullptr, "", "dsd,alac,wma,aac,ogg,ops,flac,pcm,mad"},
        {"flac,pcm,mp3", "", "flac,pcm,mad"},
        {"mp3,flac", "", "mad,flac"},
        {"pcm,mad,flac", "", "pcm,mad,flac"},
        {nullptr, "mad", "dsd,alac,wma,aac,ogg,ops,flac,pcm,mpg"},
        {nullptr, "mp3", "dsd,alac,wma,aac,ogg,ops,flac,pcm"},
        {"mpg", "", "mpg"},
        {"mp3,mpg", "mad", "mpg"},
        {"flac,pcm", "flac", "pcm"},
        {"nothing known", "", ""},
        {"", "", ""},
    };
    std::string missing;
    for (const Row &r : ROWS)
        if (!codec_built_in(r.name)) missing += std::string(" ") + r.name;
    if (!missing.empty()) RecordProperty("codecs_not_built_in", missing);

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("include=") + (c.include ? c.include : "(none)") + " exclude=" + c.exclude);
        std::string want;
        for (const std::string &name : split(c.expect)) {
            // Names not built in are dropped from the expectation as well, so the table holds for
            // any selection of codecs in the build.
            if (!codec_built_in(name.c_str())) continue;
            if (!want.empty()) want += ",";
            want += name;
        }
        build_registry(c.include, c.exclude);
        EXPECT_EQ(registry_names(), want);
    }
}

// Each name -c knows registers the codec of its row alone, under the
// row's letter; "mp3" takes mad as the registry does without -c.
TEST(Registry, EveryNameRegistersItsOwnCodecUnderItsLetter) {
    std::vector<std::string> seen;
    // The list of names ends with a null pointer.
    for (const char *const *n = codec_names(); *n; n++) {
        SCOPED_TRACE(*n);
        // Recorded before the check for built-in codecs, so the full list is compared below even
        // if some of them are left out of the build.
        seen.push_back(*n);
        if (!codec_built_in(*n)) continue;
        build_registry(*n, "");
        // "mp3" is the one name that is not a row of its own: it stands for mad, or for mpg when
        // mad is not built in.
        std::string want = std::string(*n) != "mp3" ? *n : codec_built_in("mad") ? "mad" : "mpg";
        EXPECT_EQ(registry_names(), want);
        ASSERT_NE(codec_registry[0], nullptr);
        EXPECT_EQ(codec_registry[0]->id, codec_letter(*n));
        EXPECT_EQ(codec_registry[0]->id, row(want).id);
    }
    std::vector<std::string> listed = {"flac", "pcm", "mp3", "ogg", "aac", "wma", "alac", "ops", "dsd", "mad", "mpg"};
    EXPECT_EQ(seen, listed);
    EXPECT_STREQ(codec_names_text(), "flac,pcm,mp3,ogg,aac,wma,alac,ops,dsd,mad,mpg");
    // The registry is global; this puts the default selection back after the loop has narrowed it
    // to single codecs.
    build_registry(nullptr, nullptr);
}

// A fallback row stands in for the row before it when that one registers
// nothing, also because it is not built in: a program without mad plays MP3
// with mpg123 by default and for "mp3".
// Each told apart by its min_read_bytes.
CodecPtr reg_mad() { return std::make_unique<CodecEntry>('m', "mp3", 1, 1, nullptr, nullptr); }
CodecPtr reg_mpg() { return std::make_unique<CodecEntry>('m', "mp3", 2, 2, nullptr, nullptr); }
CodecPtr reg_flac() { return std::make_unique<CodecEntry>('f', "flc", 3, 3, nullptr, nullptr); }

std::string table_names() {
    std::string out;
    for (CodecEntry *e : codec_registry) {
        if (!e) continue;
        if (!out.empty()) out += ",";
        // The fake entries carry min_read_bytes 1, 2 and 3, which serve as the index here;
        // anything above 3 becomes "?".
        const char *names[] = {"?", "mad", "mpg", "flac"};
        out += names[e->min_read_bytes < 4 ? e->min_read_bytes : 0];
    }
    return out;
}

// The fallback applies to the default selection and to "mp3", not to a codec asked for by its own
// name: "mad,flac" without mad gives just flac. Excluding mad also lets mpg step in, whereas
// excluding "mp3" removes both.
TEST(Registry, FallbackStandsInForARowNotBuiltIn) {
    struct Case {
        bool mad_built;
        const char *include;
        const char *exclude;
        const char *expect;
    } cases[] = {
        {true, nullptr, "", "flac,mad"},     {false, nullptr, "", "flac,mpg"}, {true, "mp3,flac", "", "mad,flac"},
        {false, "mp3,flac", "", "mpg,flac"}, {false, "mad,flac", "", "flac"},  {false, "mpg", "", "mpg"},
        {true, nullptr, "mad", "flac,mpg"},  {false, nullptr, "mp3", "flac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mad_built ? "with" : "without") +
                     " mad, include=" + (c.include ? c.include : "(none)") + " exclude=" + c.exclude);
        // A null register function marks a row as not built in. The true flag on the mpg row makes
        // it the fallback for the mad row directly above, so these two must stay adjacent and in
        // this order.
        const CodecRow table[] = {
            {'f', "flac", nullptr, 0, false, reg_flac},
            {'m', "mp3", "mad", 1, false, c.mad_built ? reg_mad : nullptr},
            {'m', "mp3", "mpg", 1, true, reg_mpg},
        };
        build_registry_from(table, 3, c.include, c.exclude);
        EXPECT_EQ(table_names(), c.expect);
    }
    build_registry(nullptr, nullptr);
}

TEST(Registry, PcmAnnouncesWavOnlyWithTheHeaderFlag) {
    ASSERT_TRUE(codec_built_in("pcm"));
    // The flag is read when the codec registers, so it has to be set before each codec_register
    // call. It is global and goes back to false after use.
    pcm_check_header = false;
    EXPECT_STREQ(codec_register("pcm")->types, "aif,pcm");
    pcm_check_header = true;
    EXPECT_STREQ(codec_register("pcm")->types, "wav,aif,pcm");
    pcm_check_header = false;
    const Row &r = row("pcm");
    EXPECT_EQ(codec_register("pcm")->min_read_bytes, r.min_read_bytes);
    EXPECT_EQ(codec_register("pcm")->min_space, r.min_space);
}

// Fake codecs counting their calls, each in its own state.
struct Calls {
    int open = 0, close = 0, decode = 0;
    uint8_t last_size = 0;
};
Calls flac_calls, pcm_calls;
// Atomic because the decode thread writes the count and reads the result while the test thread
// does the opposite.
std::atomic<int> step_calls{0};
std::atomic<DecodePhase> step_result{DECODE_ACTIVE};

void fake_open(void *state, uint8_t size, uint8_t, uint8_t, uint8_t) {
    auto &calls = *static_cast<Calls *>(state);
    calls.open++;
    calls.last_size = size;
}
void fake_close(void *state) { static_cast<Calls *>(state)->close++; }
// Takes no input and writes no output, so the buffers stay as the test set them and the thread
// would go on stepping until the phase or the result stops it.
DecodePhase fake_decode(void *) {
    step_calls++;
    return step_result.load();
}

constexpr CodecOps FAKE_OPS = {fake_open, fake_close, fake_decode, nullptr};
CodecEntry fake_flac{'f', "flc", 100, 1000, &FAKE_OPS, &flac_calls};
CodecEntry fake_pcm{'p', "pcm", 100, 1000, &FAKE_OPS, &pcm_calls};

// "none" matches no codec name, which leaves the registry empty for the fakes. Clearing
// current_codec keeps the first codec_open from closing a codec of an earlier test and upsetting
// the counts.
void install_fakes() {
    build_registry("none", "");
    codec_registry[0] = &fake_pcm;
    codec_registry[1] = &fake_flac;
    current_codec = nullptr;
    flac_calls = {};
    pcm_calls = {};
}

TEST(CodecOpen, ReusesTheSameCodecAndClosesOnChange) {
    install_fakes();
    codec_open('f', 'f', '3', '2', '1');
    EXPECT_EQ(current_codec, &fake_flac);
    {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        EXPECT_EQ(decode_status.state, DECODE_READY);
        EXPECT_TRUE(decode_status.new_stream);
        EXPECT_TRUE(decode_status.direct);
    }
    codec_open('f', 'f', '3', '2', '1');  // same container: kept
    // Keeping the codec means that it is not closed in between; its open function still runs for
    // each track, hence two opens and no close.
    EXPECT_EQ(flac_calls.open, 2);
    EXPECT_EQ(flac_calls.close, 0);

    codec_open('f', 'o', '3', '2', '1');  // another container: the codec's own affair
    EXPECT_EQ(flac_calls.open, 3);
    EXPECT_EQ(flac_calls.close, 0);
    EXPECT_EQ(flac_calls.last_size, 'o');

    codec_open('p', '1', '3', '2', '1');
    // A change of letter closes the old codec once, and the new one is then opened.
    EXPECT_EQ(flac_calls.close, 1);
    EXPECT_EQ(pcm_calls.open, 1);
    codec_open('p', '2', '3', '2', '1');  // other codecs ignore the size byte for this
    EXPECT_EQ(pcm_calls.close, 0);
    EXPECT_EQ(pcm_calls.open, 2);

    codec_open('f', 'o', '3', '2', '1');
    EXPECT_EQ(pcm_calls.close, 1);
    EXPECT_EQ(flac_calls.close, 1);
    codec_open('f', 'o', '3', '2', '1');
    EXPECT_EQ(flac_calls.close, 1);
}

TEST(CodecOpen, UnknownLetterLeavesTheCodecAndStaysIdle) {
    install_fakes();
    codec_open('p', '1', '3', '2', '1');
    codec_open('x', '1', '3', '2', '1');
    EXPECT_EQ(current_codec, &fake_pcm);
    EXPECT_EQ(pcm_calls.close, 0);
    std::lock_guard<std::mutex> g(decode_status.mutex);
    // The first open had left the phase at READY, so the failed one must have set it back to IDLE
    // although the codec stays current.
    EXPECT_EQ(decode_status.state, DECODE_IDLE);
}

TEST(CodecOpen, EmptyRegistryFindsNothing) {
    build_registry("nothing known", "");
    current_codec = nullptr;
    codec_open('p', '1', '3', '2', '1');
    EXPECT_EQ(current_codec, nullptr);
    std::lock_guard<std::mutex> g(decode_status.mutex);
    EXPECT_EQ(decode_status.state, DECODE_IDLE);
}

// The real decode thread against a fake codec with min_read_bytes 100 and
// min_space 1000.
class DecodeThread : public ::testing::Test {
protected:
    static inline std::atomic<int> ends{0};  // what the control loop would hear

    // The listener and both rings are in place before decode_init starts the thread, which uses
    // them. The final codec_open leaves the phase at READY, so no step runs until a test sets
    // ACTIVE.
    void SetUp() override {
        ends = 0;
        DecodeListener l;
        // The lambda can do without a capture because ends is a static member.
        l.ended = [] { ends++; };
        decode_set_listener(l);
        ring_init(streambuf, 4096);
        ring_init(outputbuf, 8192);
        stream_status.state = STREAM_HTTP;
        decode_init(LOG_WARN, "none", "");
        codec_registry[0] = &fake_pcm;
        current_codec = nullptr;
        step_result = DECODE_ACTIVE;
        codec_open('p', '1', '3', '2', '1');
        step_calls = 0;
    }
    void TearDown() override {
        // Closing joins the decode thread, so this has to come before the rings it reads are
        // destroyed.
        decode_close();
        decode_set_listener(DecodeListener{});
        ring_destroy(streambuf);
        ring_destroy(outputbuf);
    }
    static void set_phase(DecodePhase p) {
        {
            std::lock_guard<std::mutex> g(decode_status.mutex);
            decode_status.state = p;
        }
        decode_wake_thread();  // as the status pass does when it releases decoding
    }
    static DecodePhase phase() {
        std::lock_guard<std::mutex> g(decode_status.mutex);
        return decode_status.state;
    }
    // Leaves exactly this many unread bytes, at most 4095 in the 4096-byte ring. Their contents
    // are never set, since the fake codecs ignore the values.
    static void fill_stream(uint32_t bytes) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        ring_flush_locked();
        ring_advance_write(streambuf, bytes);
        decode_input_arrived(ring_used(streambuf));  // as the stream thread does
    }
    // The caller must hold streambuf.lock. It is not taken here because std::mutex can't be locked
    // twice by the same thread.
    static void ring_flush_locked() { streambuf.read_pos = streambuf.write_pos = streambuf.data; }
    static void set_output_space(uint32_t space) {
        std::lock_guard<std::mutex> g(outputbuf.lock);
        outputbuf.read_pos = outputbuf.data;
        // One byte of the ring stays free, so the used part is size - 1 - space: for 5000 free
        // bytes of 8192 the write position is 3191. A space above 8191 would wrap the unsigned
        // subtraction.
        outputbuf.write_pos = outputbuf.data + (outputbuf.size - 1 - space);
        decode_room_freed(ring_space(outputbuf));  // as the output does
    }
    static void end_stream(bool ended) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.state = ended ? STREAM_DISCONNECTED : STREAM_HTTP;
        // The largest count exceeds any min_read_bytes, so the thread is woken even if the buffer
        // is almost empty. Nothing is announced when the stream is merely set back to open.
        if (ended) decode_input_arrived(UINT32_MAX);
    }
    // Sets the buffers with decoding held, lets the thread's notes of them
    // catch up (it samples them before taking the decode lock), then releases it.
    static void arm(uint32_t bytes, uint32_t space, bool ended) {
        set_phase(DECODE_READY);
        fill_stream(bytes);
        set_output_space(space);
        end_stream(ended);
        step_calls = 0;
        sleep_ms(250);
        set_phase(DECODE_ACTIVE);
    }
    // Waits (bounded) for a step; false when none came.
    static bool stepped_within(int ms) {
        // Polls every 10 ms and returns at the first step, so a long limit costs time only when no
        // step comes.
        for (int i = 0; i < ms / 10 && step_calls == 0; i++) sleep_ms(10);
        return step_calls > 0;
    }
};

TEST_F(DecodeThread, StepsOnlyWhenActive) {
    fill_stream(2000);
    set_output_space(5000);
    EXPECT_FALSE(stepped_within(300));  // READY after the open
    set_phase(DECODE_ACTIVE);
    EXPECT_TRUE(stepped_within(2000));
}

// Both limits are strict: 100 bytes or 1000 bytes of space are not enough, 101 and 1001 are. The
// end of the stream lifts the input limit, even for 0 bytes, but not the one on space.
TEST_F(DecodeThread, InputAndRoomConditions) {
    struct Case {
        const char *what;
        uint32_t bytes, space;
        bool ended, step;
    } cases[] = {
        {"input equal to min_read_bytes", 100, 5000, false, false},
        {"input above min_read_bytes", 101, 5000, false, true},
        {"little input, stream going on", 10, 5000, false, false},
        {"little input, stream ended", 10, 5000, true, true},
        {"no input, stream ended", 0, 5000, true, true},
        {"space equal to min_space", 2000, 1000, false, false},
        {"space above min_space", 2000, 1001, false, true},
        {"ended stream but no room", 10, 1000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        arm(c.bytes, c.space, c.ended);
        // Cases that expect no step always wait their full time, so they get 300 ms; the others
        // may take up to 2 s on a slow machine and normally end at once.
        EXPECT_EQ(stepped_within(c.step ? 2000 : 300), c.step);
    }
}

TEST_F(DecodeThread, EndOfTrackStopsTheSteps) {
    fill_stream(2000);
    set_output_space(5000);
    step_result = DECODE_DONE;
    set_phase(DECODE_ACTIVE);
    ASSERT_TRUE(stepped_within(2000));
    // The step count rises inside the codec, before the thread has stored the returned phase, so
    // the phase needs a wait of its own.
    for (int i = 0; i < 100 && phase() == DECODE_ACTIVE; i++) sleep_ms(10);
    EXPECT_EQ(phase(), DECODE_DONE);
    sleep_ms(300);
    EXPECT_EQ(step_calls, 1);
    EXPECT_EQ(ends, 1);
}

TEST_F(DecodeThread, FlushStopsDecodingAndKeepsTheCodec) {
    fill_stream(2000);
    set_output_space(5000);
    set_phase(DECODE_ACTIVE);
    ASSERT_TRUE(stepped_within(2000));
    decode_flush();
    EXPECT_EQ(phase(), DECODE_IDLE);
    EXPECT_EQ(current_codec, &fake_pcm);
    // Reset after the flush has returned, so steps made before it are not counted against it.
    step_calls = 0;
    EXPECT_FALSE(stepped_within(300));
}

TEST_F(DecodeThread, CloseJoinsTheThreadAndClosesTheCodec) {
    fill_stream(2000);
    set_output_space(5000);
    set_phase(DECODE_ACTIVE);
    ASSERT_TRUE(stepped_within(2000));
    // The counter carries over from earlier tests that used the same fake, so the difference is
    // checked and not the value.
    int closes = pcm_calls.close;
    decode_close();
    EXPECT_EQ(pcm_calls.close, closes + 1);
    EXPECT_EQ(current_codec, nullptr);
    int after = step_calls;
    sleep_ms(200);
    EXPECT_EQ(step_calls, after);
    decode_init(LOG_WARN, "none", "");  // TearDown closes again
}

// A codec that pulls its input as the callback-driven libraries do: it reads
// until it has 1000 bytes or a read gives nothing.
std::atomic<bool> in_pull{false};
std::atomic<int> pulled{0};
// Whether the last step saw itself cancelled, kept so that a test can look after the step is over.
std::atomic<bool> pull_cancelled{false};
DecodePhase pull_decode(void *) {
    in_pull = true;
    uint8_t buf[64];
    size_t n = 0;
    while (pulled < 1000 && (n = codec_read(buf, sizeof buf)) > 0) pulled += static_cast<int>(n);
    // A read that gives nothing can mean the end of the stream or a cancelled step; this tells
    // them apart.
    pull_cancelled = codec_cancelled();
    // Cleared last, so a test that sees false here can rely on pull_cancelled being final.
    in_pull = false;
    // Returned even when cancelled: the thread must discard it.
    return n == 0 ? DECODE_DONE : DECODE_ACTIVE;
}
constexpr CodecOps PULL_OPS = {fake_open, fake_close, pull_decode, nullptr};
// Shares its counters with the fake pcm codec, so opens and closes of the two add up in pcm_calls.
CodecEntry fake_pull{'u', "ops", 100, 1000, &PULL_OPS, &pcm_calls};

class PullingCodec : public DecodeThread {
protected:
    // Brings the thread to a known point inside a step. 200 bytes are above min_read_bytes, so a
    // step begins, but below the 1000 the codec wants, so it blocks in codec_read after reads of
    // 64, 64, 64 and 8 bytes.
    void SetUp() override {
        DecodeThread::SetUp();
        codec_registry[1] = &fake_pull;
        // The codec adds to this total across steps, so it must be zero before the new codec gets
        // its first step.
        pulled = 0;
        pull_cancelled = false;
        codec_open('u', '?', '?', '?', '?');
        fill_stream(200);
        set_output_space(5000);
        set_phase(DECODE_ACTIVE);
        // The step has read the 200 bytes and waits for more (bounded: a
        // loaded machine may be slow to run the thread).
        for (int i = 0; i < 1000 && !(in_pull && pulled == 200); i++) sleep_ms(10);
        ASSERT_TRUE(in_pull) << "no step began";
        ASSERT_EQ(pulled, 200);
    }
    // Appends without resetting the pointers, unlike fill_stream, because the codec is in the
    // middle of reading this buffer.
    static void add_stream(uint32_t bytes) {
        std::lock_guard<std::mutex> g(streambuf.lock);
        ring_advance_write(streambuf, bytes);
        decode_input_arrived(ring_used(streambuf));
    }
    static bool wait_for(const std::atomic<bool> &flag, bool value) {
        // Gives up after 300 polls of 10 ms, about 3 seconds; the caller gets the final
        // comparison.
        for (int i = 0; i < 300 && flag != value; i++) sleep_ms(10);
        return flag == value;
    }
};

TEST_F(PullingCodec, AnEmptyBufferOnAnOpenStreamWaitsWithTheDecodeLockFree) {
    ASSERT_TRUE(in_pull);
    ASSERT_EQ(pulled, 200);
    sleep_ms(300);
    EXPECT_TRUE(in_pull) << "the read gave up while the stream was open";
    bool locked = false;
    for (int i = 0; i < 100 && !locked; i++) {
        // A plain lock would hang the test if the waiting step held the mutex. Several tries are
        // made because the thread may hold it for a moment at other times.
        std::unique_lock<std::mutex> g(decode_status.mutex, std::try_to_lock);
        locked = g.owns_lock();
        if (locked) {
            EXPECT_EQ(decode_status.state, DECODE_ACTIVE);
        } else {
            sleep_ms(10);
        }
    }
    EXPECT_TRUE(locked) << "the waiting step holds the decode lock";
    // 200 + 800 is exactly the 1000 the codec waits for. Its last read returns bytes, so the step
    // ends as ACTIVE, and the emptied buffer is below the limit for another step.
    add_stream(800);
    ASSERT_TRUE(wait_for(in_pull, false));
    EXPECT_EQ(pulled, 1000);
    EXPECT_FALSE(pull_cancelled);
    EXPECT_EQ(phase(), DECODE_ACTIVE);
}

TEST_F(PullingCodec, TheEndOfTheStreamEndsTheRead) {
    ASSERT_TRUE(in_pull);
    {
        std::lock_guard<std::mutex> g(streambuf.lock);
        stream_status.state = STREAM_DISCONNECTED;
        // The state changes before the notice, both under the stream lock, so the woken reader
        // finds the stream ended and not just empty.
        decode_input_arrived(UINT32_MAX);
    }
    ASSERT_TRUE(wait_for(in_pull, false));
    EXPECT_FALSE(pull_cancelled);
    EXPECT_EQ(pulled, 200);
    // The codec has left its step by now, but the thread may not yet have stored the result.
    for (int i = 0; i < 100 && phase() == DECODE_ACTIVE; i++) sleep_ms(10);
    EXPECT_EQ(phase(), DECODE_DONE);
}

// A flush, a new stream and shutdown cancel the waiting step and return only
// once the codec has left it; its result never replaces the new phase.
TEST_F(PullingCodec, FlushOpenAndCloseCancelTheWaitingStep) {
    struct Case {
        const char *what;
        void (*act)();
        DecodePhase after;
    } cases[] = {
        {"flush", [] { decode_flush(); }, DECODE_IDLE},
        {"new stream", [] { codec_open('u', '?', '?', '?', '?'); }, DECODE_READY},
        {"close", [] { decode_close(); }, DECODE_ACTIVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture has already prepared the first case. Later ones need a fresh thread and a
        // step that is blocked again, because the previous action ended it.
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        ASSERT_TRUE(in_pull);
        c.act();
        // Checked at once and without polling, since the action itself has to wait for the codec
        // to leave.
        EXPECT_FALSE(in_pull) << "returned while the codec was still in its step";
        EXPECT_TRUE(pull_cancelled);
        sleep_ms(200);
        // The cancelled step returned DECODE_DONE, its last read having given nothing. Finding
        // another phase after the pause shows that this result was dropped; closing leaves the
        // phase at ACTIVE.
        EXPECT_EQ(phase(), c.after);
        if (std::string(c.what) == "close") decode_init(LOG_WARN, "none", "");  // TearDown closes again
    }
}

}  // namespace
