/*
 * Checks the immediate log macros by capturing stderr: the stamp's format, the function and line
 * number in front of the text, the filtering by level, and the evaluation of arguments. The level
 * is shared state that the tests set through a reference, and those that change it leave it at
 * LOG_WARN.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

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
