// Log capture shared by the processing tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/log.h"

// Runs fn with the decode level at `level` and returns what it logged.
inline std::string capture_log(LogLevel level, const std::function<void()> &fn) {
    LogLevel saved = loglevel_decode;
    loglevel_decode = level;
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    loglevel_decode = saved;
    return out;
}
