/*
 * Checks how command lines become options by running the parser on made-up argument lists and
 * comparing the options, the result code and the printed text. Nearly all tests go through one
 * helper, which builds argv, starts from fresh options with a known hardware address, and gathers
 * what goes to the output stream, the error stream and stderr. Most tests are tables of cases run
 * in a loop, so a new rule usually needs only a new row. The usage text is also printed directly
 * under another program name, to pin its layout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/control_api.h"
#include "app/cmdline.h"
#include "core/log.h"
#include "output/output_api.h"

namespace {

// The hardware address in place before parsing. Its six bytes all differ, so a test can tell which
// of them -m replaced: after "ab:cd" the last four are still 0x30 to 0x60.
constexpr uint8_t ADAPTER[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// All that one parse leaves behind. The text options are pointers into `words`, so they can be
// read only while this object lives, and `words` must not be changed after the parse.
struct Parsed {
    std::vector<std::string> words;  // keeps argv alive: options point into it
    Options opts;
    CmdlineResult result = CMDLINE_RUN;
    std::string out, err;
};

// Turns a finished open_memstream into a string. The stream is closed first because `buf` and
// `len` are only sure to be current after a flush or close, which is also why they come in by
// reference. The buffer is malloc's and belongs to the caller, so it is freed here once copied.
std::string drain(FILE *f, char *&buf, size_t &len) {
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Runs the parser as the program would, with its name as the first word. The result is held by
// pointer, so the record and the words its options point into stay at one address when it is
// handed back.
std::unique_ptr<Parsed> parse(const std::vector<std::string> &args) {
    auto p = std::make_unique<Parsed>();
    p->words.push_back("quorvel");
    for (auto &a : args) p->words.push_back(a);
    std::vector<char *> argv;
    // The pointers are taken only once all words are in: a later push_back could move the strings
    // and leave argv dangling. No null pointer closes the list, so the parser has to go by the
    // count.
    for (auto &w : p->words) argv.push_back(w.data());
    // Must come before the parse, since -m overwrites only the bytes it was given and the rest
    // show through.
    std::memcpy(p->opts.mac, ADAPTER, 6);
    char *obuf = nullptr, *ebuf = nullptr;
    size_t olen = 0, elen = 0;
    FILE *out = open_memstream(&obuf, &olen);
    FILE *err = open_memstream(&ebuf, &elen);
    testing::internal::CaptureStderr();  // the -m notice is a log line
    p->result = parse_command_line(static_cast<int>(argv.size()), argv.data(), p->opts, out, err);
    // Ends the capture right after the call. gtest allows one stderr capture at a time, so one
    // left open would break the next parse.
    p->err = testing::internal::GetCapturedStderr();
    p->out = drain(out, obuf, olen);
    // Log lines are put ahead of the error stream's text, whatever order they were written in. A
    // test that looks at the start of `err` therefore sees any log line first.
    p->err += drain(err, ebuf, elen);
    return p;
}

// The rates in their stored order with zero entries left out, so a test can list just the rates it
// expects and not the unused slots.
std::vector<uint32_t> rates(const Options &o) {
    std::vector<uint32_t> v;
    for (uint32_t r : o.rates)
        if (r) v.push_back(r);
    return v;
}

}  // namespace

TEST(Cmdline, Defaults) {
    auto p = parse({});
    EXPECT_EQ(p->result, CMDLINE_RUN);
    EXPECT_EQ(p->opts.server, nullptr);
    EXPECT_STREQ(p->opts.output_device, "default");
    EXPECT_EQ(p->opts.stream_buf_size, 2097152u);
    EXPECT_EQ(output_buffer_size(p->opts), 3528000u);
    EXPECT_STREQ(p->opts.exclude_codecs, "");
    EXPECT_EQ(p->opts.log_plexo, LOG_WARN);
    EXPECT_EQ(std::memcmp(p->opts.mac, ADAPTER, 6), 0);
    // With no -r the list starts with 0, which is how the options show that no rates were given.
    EXPECT_EQ(p->opts.rates[0], 0u);
    EXPECT_EQ(p->opts.dsd_format, PCM);
}

// "-bc" acts as -b: its value 100 becomes 100 * 1024 bytes, and the -s after it is still read as
// an option of its own. Not every longer word passes; "-oZ" is refused in ErrorsAndExits.
TEST(Cmdline, OptionTextIsMatchedAsSubstring) {
    auto p = parse({"-bc", "100", "-s", "127.0.0.1:5"});
    ASSERT_EQ(p->result, CMDLINE_RUN) << p->err;
    EXPECT_EQ(p->opts.stream_buf_size, 100u * 1024);
    EXPECT_STREQ(p->opts.server, "127.0.0.1:5");
}

// Sizes are given in KB and kept in bytes, so ":4096" gives 4096 * 1024 = 4194304; an empty side
// keeps its default. When resampling, the default output size is multiplied by the highest rate
// over 44100, in whole numbers from 1 to 8: 96000 gives 2, 22050 gives 0 and is raised to 1,
// 768000 gives 17 and is cut to 8.
TEST(Cmdline, BufferSizes) {
    struct Case {
        std::vector<std::string> args;
        uint32_t stream, output;
    } cases[] = {
        {{"-b", ":4096"}, 2097152, 4194304},
        {{"-b", "512"}, 524288, 3528000},
        {{"-b", "512:1024"}, 524288, 1048576},
        {{"-b", "::"}, 2097152, 3528000},
        {{"-R"}, 2097152, 8 * 3528000},                  // no rates: factor 8
        {{"-R", "-r", "96000"}, 2097152, 2 * 3528000},   // 96000 / 44100
        {{"-r", "22050", "-R"}, 2097152, 3528000},       // factor at least 1
        {{"-u", "-r", "768000"}, 2097152, 8 * 3528000},  // at most 8
        {{"-R", "-b", ":100"}, 2097152, 102400},         // a given size is kept
    };
    // A case needs at least one argument, because the failure messages read the first and the last
    // one.
    for (const Case &c : cases) {
        auto p = parse(c.args);
        ASSERT_EQ(p->result, CMDLINE_RUN) << c.args[0] << p->err;
        EXPECT_EQ(p->opts.stream_buf_size, c.stream) << c.args[0] << " " << c.args.back();
        // The output size is asked for after the whole line is parsed, as it depends on -b, -r and
        // resampling together; {"-r", "22050", "-R"} shows that their order does not matter.
        EXPECT_EQ(output_buffer_size(p->opts), c.output) << c.args[0] << " " << c.args.back();
    }
}

// A single rate is a ceiling: it heads the list, even when it is an unusual one like 50000, and
// the standard rates below it follow. A range takes the standard rates between its ends, both
// included. A comma list takes just its own entries, sorted and without repeats, and drops 1000000
// and -5 as out of range. The number after the colon is the delay; with nothing before the colon,
// all the standard rates are taken.
TEST(Cmdline, SupportedRates) {
    struct Case {
        const char *arg;
        // Highest rate first, whatever order the argument used.
        std::vector<uint32_t> want;
        uint32_t delay;
    } cases[] = {
        {"96000", {96000, 88200, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}, 0},
        {"44100-96000", {96000, 88200, 48000, 44100}, 0},
        {"96000-44100", {96000, 88200, 48000, 44100}, 0},  // swapped
        {"44100,96000,44100", {96000, 44100}, 0},
        {"48000,1000000,-5,32000:250", {48000, 32000}, 250},
        {"50000", {50000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}, 0},
        {":300",
         {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
          11025, 8000},
         300},
    };
    for (const Case &c : cases) {
        auto p = parse({"-r", c.arg});
        ASSERT_EQ(p->result, CMDLINE_RUN) << c.arg;
        EXPECT_EQ(rates(p->opts), c.want) << c.arg;
        EXPECT_EQ(p->opts.rate_delay_ms, c.delay) << c.arg;
    }
}

// Hex bytes fill the address from the front. Empty fields are skipped, so "::fe::1" sets the first
// two bytes to fe and 01, and a seventh byte is ignored. An address starting 00:04:20 is refused
// as a whole: the adapter's stays, a notice is logged, and the program still runs.
TEST(Cmdline, MacAddress) {
    struct Case {
        const char *arg;
        uint8_t want[6];
        bool notice;
    } cases[] = {
        {"ab:cd", {0xab, 0xcd, 0x30, 0x40, 0x50, 0x60}, false},
        {"01:02:03:04:05:06:07", {1, 2, 3, 4, 5, 6}, false},
        {"::fe::1", {0xfe, 0x01, 0x30, 0x40, 0x50, 0x60}, false},
        {"00:04:20:01:02:03", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, true},
    };
    for (const Case &c : cases) {
        auto p = parse({"-m", c.arg});
        ASSERT_EQ(p->result, CMDLINE_RUN);
        EXPECT_EQ(std::memcmp(p->opts.mac, c.want, 6), 0) << c.arg;
        // Compared with the flag both ways, so a notice that turns up for an accepted address
        // fails as well.
        EXPECT_EQ(p->err.find("ignoring mac address from hardware player range 00:04:20:**:**:**") != std::string::npos,
                  c.notice)
            << c.arg << ": " << p->err;
    }
}

// "all" sets the four logs checked here, and a later -d overrides an earlier one for the log it
// names. Logs not named stay at LOG_WARN. Extra equals signs are skipped, so "==stream==info"
// reads as stream=info.
TEST(Cmdline, LogLevels) {
    struct Case {
        std::vector<std::string> args;
        LogLevel plexo, stream, decode, output;
    } cases[] = {
        {{"-d", "all=debug"}, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG},
        {{"-d", "==stream==info"}, LOG_WARN, LOG_INFO, LOG_WARN, LOG_WARN},
        {{"-d", "all=sdebug", "-d", "output=info"}, LOG_SDEBUG, LOG_SDEBUG, LOG_SDEBUG, LOG_INFO},
    };
    for (const Case &c : cases) {
        auto p = parse(c.args);
        ASSERT_EQ(p->result, CMDLINE_RUN) << c.args[1];
        EXPECT_EQ(p->opts.log_plexo, c.plexo) << c.args[1];
        EXPECT_EQ(p->opts.log_stream, c.stream) << c.args[1];
        EXPECT_EQ(p->opts.log_decode, c.decode) << c.args[1];
        EXPECT_EQ(p->opts.log_output, c.output) << c.args[1];
    }
}

// The value of -D is optional: an option right after it, as in "-D -o -", is not taken as its
// value. The value is a delay and a format around a colon. Without a delay it is 0, and an unknown
// format falls back to DOP while the delay is kept, as "20:bogus" shows.
TEST(Cmdline, DsdOutput) {
    struct Case {
        std::vector<std::string> args;
        DsdFormat format;
        uint32_t delay;
        const char *device;
    } cases[] = {
        {{"-D", "500:u32be"}, DSD_U32_BE, 500, "default"},
        {{"-D", "-o", "-"}, DOP, 0, "-"},
        {{"-D"}, DOP, 0, "default"},
        {{"-D", ":dop24_3"}, DOP_S24_3LE, 0, "default"},
        {{"-D", "20:bogus"}, DOP, 20, "default"},
        {{"-D", "0:u8"}, DSD_U8, 0, "default"},
    };
    for (const Case &c : cases) {
        auto p = parse(c.args);
        ASSERT_EQ(p->result, CMDLINE_RUN) << p->err;
        EXPECT_EQ(p->opts.dsd_format, c.format) << c.args.size();
        EXPECT_EQ(p->opts.dsd_delay_ms, c.delay);
        EXPECT_STREQ(p->opts.output_device, c.device);
    }
}

// Both -R and -u turn resampling on, with or without parameters. A following option is not
// mistaken for them.
TEST(Cmdline, ResampleParametersAreOptional) {
    auto with = parse({"-R", "vLs:0:1", "-o", "-"});
    ASSERT_EQ(with->result, CMDLINE_RUN);
    EXPECT_TRUE(with->opts.resample);
    EXPECT_STREQ(with->opts.resample_params, "vLs:0:1");
    EXPECT_STREQ(with->opts.output_device, "-");
    auto without = parse({"-u", "-o", "-"});
    ASSERT_EQ(without->result, CMDLINE_RUN);
    EXPECT_TRUE(without->opts.resample);
    EXPECT_STREQ(without->opts.resample_params, "");
    EXPECT_FALSE(parse({})->opts.resample);
}

// -W takes no value and stands in the middle on purpose of the check: -f after it must still get
// its own. Times are given in seconds and kept in milliseconds, so -C 5 gives 5000, and a negative
// time counts as 0.
TEST(Cmdline, ValuedOptions) {
    auto p = parse({"-C", "0", "-Z", "192000", "-n", "kitchen", "-M", "box", "-c", "flac,pcm", "-e", "mp3", "-a", "24",
                    "-W", "-f", "/tmp/x.log"});
    ASSERT_EQ(p->result, CMDLINE_RUN);
    EXPECT_EQ(p->opts.idle_timeout_ms, 0u);
    EXPECT_EQ(p->opts.max_sample_rate, 192000u);
    EXPECT_STREQ(p->opts.name, "kitchen");
    EXPECT_STREQ(p->opts.model_name, "box");
    EXPECT_STREQ(p->opts.include_codecs, "flac,pcm");
    EXPECT_STREQ(p->opts.exclude_codecs, "mp3");
    EXPECT_STREQ(p->opts.output_params, "24");
    EXPECT_TRUE(p->opts.read_wav_header);
    EXPECT_STREQ(p->opts.log_file, "/tmp/x.log");
    // The parsed record is a temporary that lives to the end of this statement, so its text must
    // be compared here and the pointer not kept for later.
    EXPECT_STREQ(parse({"-N", "/tmp/name"})->opts.name_file, "/tmp/name");
    EXPECT_EQ(parse({"-C", "5"})->opts.idle_timeout_ms, 5000u);
    EXPECT_EQ(parse({"-C", "-3"})->opts.idle_timeout_ms, 0u);
    // The device's stream stops after 5 idle seconds unless -S says otherwise; 0 never.
    struct {
        std::vector<std::string> args;
        uint32_t ms;
    } stops[] = {{{}, 5000}, {{"-S", "2"}, 2000}, {{"-S", "0"}, 0}, {{"-S", "-4"}, 0}, {{"-S", "x"}, 0}};
    // The first case has no arguments, so the message gives their count instead of reading the
    // first one.
    for (const auto &c : stops) EXPECT_EQ(parse(c.args)->opts.stop_when_idle_ms, c.ms) << c.args.size();
}

// Covers how a line can end: run, list devices, exit well or exit with an error. Words that print
// and end take effect at once, so the unknown -x after --help or -l is never reported. A size of
// 4194304 KB is refused because 4194304 * 1024 is 2^32 bytes, one more than 32 bits can hold.
TEST(Cmdline, ErrorsAndExits) {
    struct Case {
        std::vector<std::string> args;
        CmdlineResult result;
        const char *err;  // expected at the start of the error text
        bool usage;
    } cases[] = {
        // Errors: the error, then one hint, and no usage.
        {{"-s"}, CMDLINE_EXIT_ERROR, "Option error: -s: needs a value\ntry: -s <server>", false},
        {{"-x"}, CMDLINE_EXIT_ERROR, "Option error: -x: no such option\ntry: quorvel -h lists", false},
        {{"-oZ", "a"}, CMDLINE_EXIT_ERROR, "Option error: -oZ: no such option\n", false},  // not a substring
        {{"-d", "plexo"}, CMDLINE_EXIT_ERROR, "Debug settings error: -d plexo: needs a log and a level\n", false},
        {{"-d", "plexo="}, CMDLINE_EXIT_ERROR, "Debug settings error: -d plexo=: needs a log", false},
        {{"-d", "decode=verbose"}, CMDLINE_EXIT_ERROR, "Debug settings error: -d decode=verbose: no level", false},
        {{"-d", "nosuch=debug"}, CMDLINE_EXIT_ERROR, "Debug settings error: -d nosuch=debug: no log", false},
        {{"-b", "0:100"}, CMDLINE_EXIT_ERROR, "Option error: -b 0:100: a stream buffer of 0 KB", false},
        {{"-b", "abc"}, CMDLINE_EXIT_ERROR, "Option error: -b abc: the stream size \"abc\" is not a number", false},
        {{"-b", ":x"}, CMDLINE_RUN, "warning: -b :x: taken as stream buffer 2048 KB, output buffer computed", false},
        {{"-b", "4194304"}, CMDLINE_EXIT_ERROR, "Option error: -b 4194304: 4194304 KB is more than", false},
        {{"-b", "1:4194304"}, CMDLINE_EXIT_ERROR, "Option error: -b 1:4194304: 4194304 KB is more than", false},
        {{"-c", ""}, CMDLINE_EXIT_ERROR, "Option error: -c : leaves no codec", false},
        {{"-c", "mp3", "-e", "mad,mpg"}, CMDLINE_EXIT_ERROR, "Option error: -c mp3 -e mad,mpg: leaves no codec", false},
        {{"-c", "mp3", "-e", "mad"}, CMDLINE_RUN, "", false},  // mpg123 stands in for mad
        {{"-s", "127.0.0.1", "stray"},
         CMDLINE_EXIT_ERROR,
         "Error: command line argument error: \"stray\" follows no option\ntry: ",
         false},
        {{"-"}, CMDLINE_EXIT_ERROR, "Error: command line argument error: \"-\" follows no option\n", false},
        {{"-n", "a", "-N", "/tmp/n"},
         CMDLINE_EXIT_ERROR,
         "-n and -N option should not be used at same time\ntry: ",
         false},
        {{"-p", "1", "-s", "h"}, CMDLINE_RUN, "Arg error: -s\n", false},
        // IPv6: bracketed with a port, or bare; only those that name an IPv4 host can be reached.
        {{"-s", "[::1]:3483"}, CMDLINE_RUN, "", false},
        {{"-s", "::1"}, CMDLINE_RUN, "", false},
        {{"-s", "[::ffff:127.0.0.1]:9000"}, CMDLINE_RUN, "", false},
        {{"-s", "[::1]:0"}, CMDLINE_EXIT_ERROR, "Option error: -s [::1]:0: the port is not a number", false},
        {{"-s", "[2001:db8::1]:3483"},
         CMDLINE_EXIT_ERROR,
         "Option error: -s [2001:db8::1]:3483: the player connects over IPv4 only",
         false},
        {{"-s", "2001:db8::1"},
         CMDLINE_EXIT_ERROR,
         "Option error: -s 2001:db8::1: the player connects over IPv4",
         false},
        {{"-z"}, CMDLINE_RUN, "Arg error: \n", false},
        // The words that print and end.
        {{"-?"}, CMDLINE_EXIT_OK, "", true},
        {{"-h"}, CMDLINE_EXIT_OK, "", true},
        {{"--help", "-x"}, CMDLINE_EXIT_OK, "", true},
        {{"--version"}, CMDLINE_EXIT_OK, "", false},
        {{"-t"}, CMDLINE_EXIT_OK, "", false},
        {{"-l", "-x"}, CMDLINE_LIST_DEVICES, "", false},
    };
    for (const Case &c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p->result, c.result) << c.args[0];
        // rfind from position 0 can match only at the very start, so this is a prefix test and
        // more text may follow. An empty expectation matches anything and so does not show that
        // nothing was printed.
        EXPECT_EQ(p->err.rfind(c.err, 0), 0u) << c.args[0] << ": [" << p->err << "]";
        // The usage is looked for in the output stream, and its absence is checked too, so an
        // error that also prints the usage fails.
        EXPECT_EQ(p->out.find("Usage: quorvel [options]\n") != std::string::npos, c.usage) << c.args[0];
    }
    EXPECT_NE(parse({"-t"})->out.find("GNU General Public License"), std::string::npos);
    const std::string version = parse({"--version"})->out;
    // The first line break must be the last character, so the version is exactly one line.
    EXPECT_TRUE(version.starts_with("Quorvel v") && version.find('\n') == version.size() - 1) << version;
    // An error is two lines, so that it stays on screen.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-x"}, {"-b", "abc"}, {"stray"}, {"-d", "a"}}) {
        auto p = parse(args);
        EXPECT_EQ(std::count(p->err.begin(), p->err.end(), '\n'), 2) << args[0] << ": " << p->err;
        // The second line break must end the text, so nothing trails the hint.
        EXPECT_EQ(p->err.find('\n', p->err.find('\n') + 1), p->err.size() - 1) << p->err;
    }
}

TEST(Cmdline, UsageText) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print_usage(f, "prog");
    std::string text = drain(f, buf, len);
    // The usage line is the second line of the text, right after the first line break, and carries
    // the name passed in.
    EXPECT_EQ(text.find("Usage: prog [options]\n"), text.find('\n') + 1);
    EXPECT_NE(text.find("\n  -l \t\t\tList output devices\n"), std::string::npos);
    EXPECT_NE(text.find("\n  -s <server>[:<port>]\tConnect to specified server"), std::string::npos);
    EXPECT_NE(text.find("nyquist = 100%),\n"), std::string::npos);  // %% printed once
    EXPECT_NE(text.find("See -t for license terms\n"), std::string::npos);
    // Pins the end of the text, build options included, so a build that lists other features does
    // not pass.
    EXPECT_TRUE(
        text.ends_with("\n  -h, -?, --help\tDisplay this help text\n  --version\t\tPrint the version\n\n"
                       "Build options: LINUX PORTAUDIO RESAMPLE FFMPEG OPUS DSD SSL LINKALL\n\n"));
    EXPECT_NE(text.find("\n  -S <seconds>\t\tStop the output device's stream"), std::string::npos);
    EXPECT_NE(text.find("\n  -V <control>\t\tSet the volume with this mixer control"), std::string::npos);
    // One string for both searches below, so the help of -c and of -e must name the same codecs.
    const std::string known =
        "; known codecs: flac,pcm,mp3,ogg,aac,wma,alac,ops,dsd (mad,mpg for specific mp3 codec)\n";
    EXPECT_NE(text.find("otherwise load all available codecs" + known), std::string::npos);
    EXPECT_NE(text.find("one or more codecs" + known), std::string::npos);
    // 38 line breaks in all. Adding or removing a line of help means changing this sum.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 33 + 1 + 2);
    // Words a new user cannot look up stay out.
    for (const char *word : {"Vantor", "-R -u"}) EXPECT_EQ(text.find(word), std::string::npos) << word;
}
