#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "core/log.h"

// A reference, not a copy: assigning to loglevel changes loglevel_stream itself.
static LogLevel &loglevel = loglevel_stream;

namespace {

std::string log_all_levels() {
    testing::internal::CaptureStderr();
    LOGE("error %d", 0);
    LOGW("warn %d", 1);
    LOGI("info %d", 2);
    LOGD("debug %d", 3);
    LOGSD("sdebug %d", 4);
    return testing::internal::GetCapturedStderr();
}

int count_lines(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Standard error as the write end of a pipe the test reads, put back by
// restore() or at the end of the scope.
struct StderrPipe {
    int read_end = -1;
    int saved = -1;
    bool take() {
        int p[2];
        if (::pipe(p) != 0) return false;
        saved = dup(STDERR_FILENO);
        read_end = p[0];
        bool ok = saved >= 0 && dup2(p[1], STDERR_FILENO) == STDERR_FILENO;
        close(p[1]);
        return ok;
    }
    void restore() {
        if (saved < 0) return;
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    ~StderrPipe() {
        restore();
        if (read_end >= 0) close(read_end);
    }
};

}  // namespace

TEST(Log, StampFormat) {
    EXPECT_STREQ(format_stamp({9, 5, 3, 7}).text, "[09:05:03.007]");
    EXPECT_STREQ(format_stamp({23, 59, 59, 999}).text, "[23:59:59.999]");
    EXPECT_TRUE(std::regex_match(log_stamp().text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\])")));
}

TEST(Log, LineCarriesStampFunctionAndLine) {
    loglevel = LOG_WARN;
    testing::internal::CaptureStderr();
    // Must stay directly above the LOGW call, as the expected number is this line's plus one.
    int line = __LINE__ + 1;
    LOGW("hello %s %u", "there", 42u);
    std::string out = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] (\w+):(\d+) hello there 42\n)")))
        << out;
    // googletest puts the body of a TEST in a method called TestBody.
    EXPECT_EQ(m[1].str(), "TestBody");
    EXPECT_EQ(std::stoi(m[2].str()), line);
}

TEST(Log, LevelFiltering) {
    struct Case {
        LogLevel level;
        int lines;
        const char *last;
    } cases[] = {
        {LOG_ERROR, 1, "error 0\n"}, {LOG_WARN, 2, "warn 1\n"},     {LOG_INFO, 3, "info 2\n"},
        {LOG_DEBUG, 4, "debug 3\n"}, {LOG_SDEBUG, 5, "sdebug 4\n"},
    };
    for (const Case &c : cases) {
        loglevel = c.level;
        std::string out = log_all_levels();
        // Each level lets one more line through: LOG_WARN gives the error and warn lines, so 2.
        EXPECT_EQ(count_lines(out), c.lines) << "level " << c.level;
        EXPECT_TRUE(out.ends_with(c.last)) << out;
    }
    loglevel = LOG_WARN;
}

TEST(Log, ArgumentsAreEvaluatedOnceAtEveryLevel) {
    // A side effect in the arguments (a retry count) must not depend on
    // whether the line is printed.
    struct Case {
        LogLevel level;
        const char *out;
    } cases[] = {{LOG_WARN, ""}, {LOG_DEBUG, " 1\n"}};
    for (const Case &c : cases) {
        loglevel = c.level;
        int evaluated = 0;
        testing::internal::CaptureStderr();
        LOGD("%d", ++evaluated);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(evaluated, 1) << "level " << c.level;
        // Every string ends with "", so the silent case needs this check besides ends_with.
        EXPECT_EQ(out.empty(), !*c.out) << out;
        EXPECT_TRUE(out.ends_with(c.out)) << out;
    }
    loglevel = LOG_WARN;
}

TEST(Log, RepeatsFromOnePlaceAreLimitedAndCounted) {
    // At the default level a line a server can provoke comes a few times per
    // window; the rest are counted, each place on its own.
    loglevel = LOG_WARN;
    log_limit_repeats(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; i++) LOGW("again %d", i);
    LOGW("elsewhere");
    log_report_left_out();
    std::string out = testing::internal::GetCapturedStderr();
    log_limit_repeats(false);
    EXPECT_EQ(count_lines(out), 7) << out;
    for (int i = 0; i < 5; i++) EXPECT_NE(out.find("again " + std::to_string(i) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("again 5"), std::string::npos) << out;
    EXPECT_NE(out.find(" elsewhere\n"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\w+:\d+) again 0\n)"))) << out;
    EXPECT_NE(out.find(m[1].str() + " 7 more lines from here left out"), std::string::npos) << out;

    // With info or more the user asked for every line.
    loglevel = LOG_INFO;
    log_limit_repeats(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; i++) LOGW("all %d", i);
    out = testing::internal::GetCapturedStderr();
    log_limit_repeats(false);
    EXPECT_EQ(count_lines(out), 12) << out;
    loglevel = LOG_WARN;
}

// Standard error a pipe nobody reads: logging goes on without waiting, the
// lines that do not fit are counted, and the count is written once the
// reader is back.
TEST(Log, AStalledReaderCostsLinesNeverTheCaller) {
    StderrPipe pipe;
    ASSERT_TRUE(pipe.take());
    ASSERT_TRUE(log_writer_start(nullptr));
    constexpr int N = 20000;  // about 1.5 MB: many times the pipe and the buffer
    std::atomic<int> made{0};
    std::thread producer([&] {
        for (int i = 0; i < N; i++) {
            // NOLINTNEXTLINE(bugprone-lambda-function-name): the line's function name is not what is tested
            LOGE("line %06d of a log nobody reads for now, padded to about seventy bytes", i);
            made++;
        }
    });
    // Nothing reads yet: the producer still gets through all its lines.
    for (int i = 0; i < 1000 && made < N; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int made_unread = made;
    std::string text;
    std::mutex text_lock;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(pipe.read_end, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> g(text_lock);
            text.append(buf, static_cast<size_t>(n));
        }
    });
    producer.join();
    // The reader is back: the writer empties its buffer, then reports.
    auto reported = [&] {
        std::lock_guard<std::mutex> g(text_lock);
        return text.find("log lines lost") != std::string::npos;
    };
    for (int i = 0; i < 500 && !reported(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log_writer_stop();
    pipe.restore();  // closes the pipe's last writer: the reader ends
    reader.join();
    EXPECT_EQ(made_unread, N) << "logging waited for the reader";
    int written = 0;
    int last = -1;
    bool ordered = true;
    for (size_t at = 0; (at = text.find(" line ", at)) != std::string::npos; at++) {
        int v = std::atoi(text.c_str() + at + 6);
        ordered &= v > last;
        last = v;
        written++;
    }
    EXPECT_TRUE(ordered);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex(R"(\] log_writer:\d+ (\d+) log lines lost while standard error could not be written\n)")))
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    EXPECT_EQ(written + std::stoi(m[1].str()), N);
    EXPECT_GT(std::stoi(m[1].str()), 0);
}

// With the log's thread running and a reader keeping up, a line is in the
// pipe when the call returns: whoever reads the log after a report the
// player sent next finds the line that came before it.
TEST(Log, ALineIsWrittenBeforeTheCallReturnsWhileTheReaderKeepsUp) {
    StderrPipe pipe;
    ASSERT_TRUE(pipe.take());
    ASSERT_EQ(fcntl(pipe.read_end, F_SETFL, O_NONBLOCK), 0);
    ASSERT_TRUE(log_writer_start(nullptr));
    std::string missing;
    for (int i = 0; i < 50; i++) {
        LOGE("in order %d", i);
        char buf[4096];
        ssize_t n = read(pipe.read_end, buf, sizeof buf);  // non-blocking: what is there now
        std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (got.find("in order " + std::to_string(i) + "\n") == std::string::npos) missing += got + "|";
    }
    log_writer_stop();
    pipe.restore();
    EXPECT_EQ(missing, "");
}
