// Handlers of the server commands, called directly with built messages.
// No control connection exists here, so their reports are dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "core/ring.h"
#include "core/util.h"
#include "output/output_api.h"
#include "stream/stream_api.h"
#include "support/media.h"

namespace {

// Builds raw messages byte by byte, passes them to handle_message and then reads the global
// output, stream, status and server-link records to see what the handler changed. The fixture
// makes fresh rings and default stream and output records before a test, while strm and run cover
// the 28-byte strm form. SetUp does not assign server_link itself, so tests that set name_file or
// new_server put them back before they end.
std::vector<uint8_t> strm(char sub, uint32_t field) {
    std::vector<uint8_t> m(28, 0);
    std::memcpy(m.data(), "strm", 4);
    m[4] = static_cast<uint8_t>(sub);
    m[5] = '1';
    m[6] = 'p';
    // Bytes 18 to 21 hold the sub-command's number, big-endian: milliseconds for p and a, the
    // start time for u.
    put_be32(m.data() + 18, field);
    return m;
}

struct Commands : ::testing::Test {
    void SetUp() override {
        ring_init(streambuf, 4096);
        ring_init(outputbuf, 8192);
        stream_status = StreamStatus{};
        output_status = OutputStatus{};
        status_reset();
    }
    void TearDown() override {
        ring_destroy(streambuf);
        ring_destroy(outputbuf);
    }
    void run(std::vector<uint8_t> m) { handle_message(m.data(), m.size()); }
};

TEST_F(Commands, PauseAndSkipIntervalsInFrames) {
    struct Case {
        char sub;
        uint32_t interval, rate, want_arg;
        int32_t want_phase;
    };
    // The argument is interval * rate / 1000 in frames: 500 ms at 44100 gives 22050. A p of zero
    // has no length to count down and goes to idle instead. In the large rows the quotient,
    // 7,680,000,000, also exceeds 32 bits, so its low 32 bits, 3,385,032,704, are expected.
    const Case cases[] = {
        {'p', 500, 44100, 22050, OUTPUT_PAUSING},
        {'p', 0, 44100, 0, OUTPUT_IDLE},
        {'a', 250, 48000, 12000, OUTPUT_SKIPPING},
        // 10^7 ms at 768 kHz: the product needs more than 32 bits.
        {'p', 10000000, 768000, static_cast<uint32_t>(10000000ull * 768000 / 1000), OUTPUT_PAUSING},
        {'a', 10000000, 768000, static_cast<uint32_t>(10000000ull * 768000 / 1000), OUTPUT_SKIPPING},
    };
    for (const Case &c : cases) {
        // Fresh records for each row, so a phase or argument left by the row before cannot satisfy
        // this one.
        SetUp();
        output_status.phase = OUTPUT_PLAYING;
        output_status.rate_now = c.rate;
        run(strm(c.sub, c.interval));
        EXPECT_EQ(output_status.phase_arg, c.want_arg) << c.sub << " " << c.interval;
        EXPECT_EQ(output_status.phase, c.want_phase) << c.sub << " " << c.interval;
        TearDown();
    }
}

// Zero starts the output at once; another value is kept in phase_arg as the time to start at. The
// second message arrives while the output already plays and still takes it to OUTPUT_START_AT.
TEST_F(Commands, UnpauseAtOnceOrAtATime) {
    output_status.phase = OUTPUT_IDLE;
    run(strm('u', 0));
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
    run(strm('u', 123456));
    EXPECT_EQ(output_status.phase, OUTPUT_START_AT);
    EXPECT_EQ(output_status.phase_arg, 123456u);
}

TEST_F(Commands, ShortMessagesChangeNothing) {
    // These starting values differ from what the full messages would leave: aude would switch the
    // output off, audg would set 0x100, cont would turn autostart 3 into 1.
    output_status.phase = OUTPUT_PLAYING;
    output_status.gain_left = output_status.gain_right = 0x10000;
    status_state().autostart = 3;
    stream_status.state = STREAM_AWAIT_CONT;
    std::vector<uint8_t> start = strm('s', 0);
    std::vector<uint8_t> g(22, 0);
    std::memcpy(g.data(), "audg", 4);
    g[12] = 1;
    put_be32(g.data() + 14, 0x100);
    put_be32(g.data() + 18, 0x100);
    const uint8_t aude[] = {'a', 'u', 'd', 'e', 0};
    const uint8_t serv[] = {'s', 'e', 'r', 'v', 10, 0, 0, 1};
    const uint8_t cont[] = {'c', 'o', 'n', 't'};
    // The length is passed apart from the buffer, and the missing bytes do exist behind it. A
    // handler that read past len would find valid values and act on them, which the checks below
    // would show.
    struct Case {
        const uint8_t *msg;
        size_t len;
    };
    // Each one byte short of a field its use needs.
    const Case cases[] = {
        {start.data(), 4},   // no sub-command
        {start.data(), 27},  // strm s needs its whole layout
        {g.data(), 12},      // no adjust flag
        {g.data(), 21},      // adjust set, right gain cut
        {aude, 4},          {serv, 7}, {cont, 3},
    };
    for (const Case &c : cases) handle_message(c.msg, c.len);
    EXPECT_EQ(output_status.phase, OUTPUT_PLAYING);
    EXPECT_EQ(output_status.gain_left, 0x10000);
    EXPECT_EQ(server_link().new_server, 0u);
    EXPECT_EQ(status_state().autostart, 3);
    EXPECT_EQ(stream_status.state, STREAM_AWAIT_CONT);
    // The full messages do act.
    handle_message(g.data(), 22);
    // Same buffer, one byte longer: only the length held the gains back before.
    EXPECT_EQ(output_status.gain_left, 0x100);
}

TEST_F(Commands, AbsentTrailingFieldsAreZero) {
    // A cont of the code and the loop byte alone releases the stream, with
    // no metadata interval.
    const uint8_t cont[] = {'c', 'o', 'n', 't', 1};
    status_state().autostart = 3;
    stream_status.state = STREAM_AWAIT_CONT;
    handle_message(cont, sizeof cont);
    EXPECT_EQ(status_state().autostart, 1);
    EXPECT_EQ(stream_status.state, STREAM_BUFFERING);
    // In the 9-byte form the interval fills bytes 4 to 7, so byte 4 alone does not make one and it
    // counts as zero.
    EXPECT_EQ(stream_status.meta_interval, 0u);

    // A pause without its interval pauses until resumed.
    output_status.phase = OUTPUT_PLAYING;
    std::vector<uint8_t> pause = strm('p', 500);
    // The buffer still holds 500 at byte 18, but only 5 bytes are announced. Reading the interval
    // anyway would give OUTPUT_PAUSING.
    handle_message(pause.data(), 5);
    EXPECT_EQ(output_status.phase, OUTPUT_IDLE);

    // aude without the DAC byte; audg without the gains when not adjusting.
    const uint8_t aude[] = {'a', 'u', 'd', 'e', 0};
    handle_message(aude, sizeof aude);
    EXPECT_EQ(output_status.phase, OUTPUT_OFF);
    // Moved away from 0x10000 first, so that the return to it is visible.
    output_status.gain_left = output_status.gain_right = 0x100;
    std::vector<uint8_t> g(13, 0);
    std::memcpy(g.data(), "audg", 4);
    handle_message(g.data(), g.size());
    EXPECT_EQ(output_status.gain_left, 0x10000);
    EXPECT_EQ(output_status.gain_right, 0x10000);
}

TEST_F(Commands, VolumeAdjustFlag) {
    std::vector<uint8_t> g(22, 0);
    std::memcpy(g.data(), "audg", 4);
    put_be32(g.data() + 14, 0x8000);
    put_be32(g.data() + 18, 0x4000);
    g[12] = 1;
    handle_message(g.data(), 22);
    EXPECT_EQ(output_status.gain_left, 0x8000);
    EXPECT_EQ(output_status.gain_right, 0x4000);
    // The gains stay in the message, but with the flag at zero they are ignored and both sides go
    // to 0x10000.
    g[12] = 0;
    handle_message(g.data(), 22);
    EXPECT_EQ(output_status.gain_left, 0x10000);
    EXPECT_EQ(output_status.gain_right, 0x10000);
}

// Enabling wakes an output that is off only when no idle timeout is set; with 5000 ms it stays
// off. Enabling one that plays changes nothing, and disabling ends in OUTPUT_OFF from either
// phase.
TEST_F(Commands, OutputEnable) {
    struct Case {
        int32_t phase;
        uint32_t idle_timeout;
        uint8_t enable;
        int32_t want;
    };
    const Case cases[] = {
        {OUTPUT_PLAYING, 0, 0, OUTPUT_OFF},     {OUTPUT_OFF, 0, 1, OUTPUT_IDLE}, {OUTPUT_OFF, 5000, 1, OUTPUT_OFF},
        {OUTPUT_PLAYING, 0, 1, OUTPUT_PLAYING}, {OUTPUT_OFF, 0, 0, OUTPUT_OFF},
    };
    for (const Case &c : cases) {
        output_status.phase = c.phase;
        output_status.idle_timeout_ms = c.idle_timeout;
        uint8_t m[6] = {'a', 'u', 'd', 'e', c.enable, 0};
        handle_message(m, 6);
        // The cast prints the flag as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(output_status.phase, c.want) << c.phase << " " << c.idle_timeout << " " << int(c.enable);
    }
}

TEST_F(Commands, ContReleasesOnlyAWaitingStream) {
    uint8_t m[9] = {'c', 'o', 'n', 't', 0, 0, 0x3E, 0x80, 0};  // metaint 16000
    status_state().autostart = 3;
    stream_status.state = STREAM_AWAIT_CONT;
    handle_message(m, 9);
    EXPECT_EQ(status_state().autostart, 1);
    EXPECT_EQ(stream_status.state, STREAM_BUFFERING);
    EXPECT_EQ(stream_status.meta_interval, 16000u);
    EXPECT_EQ(stream_status.meta_next, 16000u);

    // With autostart 1 no cont is expected, so the message must leave everything alone. The record
    // is cleared first because the interval of 16000 from the first half would hide a wrong write.
    status_state().autostart = 1;
    stream_status = StreamStatus{};
    stream_status.state = STREAM_AWAIT_CONT;
    handle_message(m, 9);
    EXPECT_EQ(status_state().autostart, 1);
    EXPECT_EQ(stream_status.state, STREAM_AWAIT_CONT);
    EXPECT_EQ(stream_status.meta_interval, 0u);
}

TEST_F(Commands, ContBeforeTheHeadReleasesTheStreamWhenItComes) {
    uint8_t m[9] = {'c', 'o', 'n', 't', 0, 0, 0x3E, 0x80, 0};  // metaint 16000
    status_state().autostart = 3;
    stream_status.state = STREAM_READ_HEADERS;
    // Marks that a cont is still owed. When it comes early, the handler stores the interval and
    // clears this flag, but leaves the state to the header reader.
    stream_status.cont_wait = true;
    handle_message(m, 9);
    EXPECT_EQ(status_state().autostart, 1);
    EXPECT_EQ(stream_status.state, STREAM_READ_HEADERS);  // the head moves it on
    EXPECT_FALSE(stream_status.cont_wait);
    EXPECT_EQ(stream_status.meta_interval, 16000u);
}

TEST_F(Commands, RenameStoresTheNameInTheFile) {
    std::string path = test_temp_dir() + "/name";
    write_file(path, {'o', 'l', 'd', '\n'});
    // The link is given a pointer into path, so path must outlive its use here.
    server_link().name_file = path.c_str();
    std::string name(70, 'x');
    name[0] = 'A';
    // The zero is the setting number that selects the name. It is added as a char because inside a
    // literal it would end the string.
    std::string text = std::string("setd") + '\0' + name;
    std::vector<uint8_t> m(text.begin(), text.end());
    m.push_back(0);
    m.push_back('z');  // after the zero: not part of the name
    handle_message(m.data(), m.size());
    EXPECT_EQ(std::string(server_link().player_name), name.substr(0, 64));
    std::vector<uint8_t> stored = read_file(path);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), name.substr(0, 64));

    // Another setting number is ignored.
    std::vector<uint8_t> other = {'s', 'e', 't', 'd', 1, 'b', 0};
    handle_message(other.data(), other.size());
    EXPECT_EQ(std::string(server_link().player_name), name.substr(0, 64));

    // An unwritable file still renames.
    server_link().name_file = "/nonexistent-dir-quorvel/name";
    std::vector<uint8_t> again = {'s', 'e', 't', 'd', 0, 'b', 'o', 'b'};
    // No closing zero here: the name then ends with the message.
    handle_message(again.data(), again.size());
    EXPECT_STREQ(server_link().player_name, "bob");
    server_link().name_file = nullptr;
}

TEST_F(Commands, ServerSwitchAndSyncGroup) {
    uint8_t m[18] = {'s', 'e', 'r', 'v', 127, 0, 0, 2, 'g', 'r', 'o', 'u', 'p', '1', '2', '3', '4', '5'};
    handle_message(m, 18);
    uint32_t want;
    // Copied without a byte swap: the address is kept in the order it has in the message.
    std::memcpy(&want, m + 4, 4);
    EXPECT_EQ(server_link().new_server, want);
    EXPECT_TRUE(server_link().new_server_caps_set);
    EXPECT_STREQ(server_link().new_server_caps, ",SyncgroupID=group12345");

    // Index 11 is the u of group, which leaves gro.
    m[11] = 0;  // an id cut by a zero byte
    handle_message(m, 18);
    EXPECT_STREQ(server_link().new_server_caps, ",SyncgroupID=gro");

    // Eight bytes carry the address alone, so the sync group set by the previous message must be
    // dropped.
    handle_message(m, 8);
    EXPECT_FALSE(server_link().new_server_caps_set);
    server_link().new_server = 0;
}

}  // namespace
