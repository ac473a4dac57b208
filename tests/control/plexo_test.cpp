// The control connection's start and stop, driven directly. A stop asked
// for before plexo runs makes it return before any connection is tried.
#include <gtest/gtest.h>

#include <string>

#include "control/control.h"
#include "control/control_api.h"
#include "core/log.h"

namespace {

const uint8_t MAC[6] = {1, 2, 3, 4, 5, 6};

// Runs plexo at `level` with a stop already requested; returns its log.
std::string stopped_run(LogLevel level) {
    plexo_stop();
    testing::internal::CaptureStderr();
    plexo(level, "127.0.0.1:9", MAC, nullptr, nullptr, nullptr, 0);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(PlexoStop, ReportedOnceAtInfoLevelOnly) {
    const struct {
        LogLevel level;
        bool logged;
    } cases[] = {
        {LOG_ERROR, false}, {LOG_WARN, false}, {LOG_INFO, true}, {LOG_DEBUG, true}, {LOG_WARN, false},
    };
    for (const auto &c : cases) {
        std::string log = stopped_run(c.level);
        int lines = 0;
        for (size_t at = log.find(" plexo_stop:"); at != std::string::npos; at = log.find(" plexo_stop:", at + 1))
            lines++;
        EXPECT_EQ(lines, c.logged ? 1 : 0) << "level " << c.level << ": [" << log << "]";
        EXPECT_EQ(log.find(" plexo stop\n") != std::string::npos, c.logged) << log;
        // The stop was taken, whether or not it was written.
        EXPECT_FALSE(plexo_stopping()) << "level " << c.level;
    }
    loglevel_plexo = LOG_WARN;
}
