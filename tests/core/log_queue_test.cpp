/*
 * Checks queued logging through what reaches stderr: lines go in with the LOGQ macros and come out
 * when log_queue_drain() runs here or when the writer thread started by log_queue_start() takes
 * them. Output is captured, split into lines and compared with what was queued. The tests share
 * one queue, so each begins with a drain to clear what an earlier test left. Where the writer
 * thread runs, it is stopped before the capture is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_queue.h"

static LogLevel loglevel = LOG_INFO;  // what LOGQ_AT reads in this file

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    // A tail without a newline is left out: "a\nb" gives just "a".
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// Milliseconds of the day of a line's "[hh:mm:ss.mmm]" stamp.
int stamp_ms(const std::string &line) {
    int h, m, s, ms;
    // A line without all four numbers gives -1. "[01:00:00.250]" gives 3600250.
    if (std::sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &s, &ms) != 4) return -1;
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

TEST(LogQueue, LinesWaitForTheWriterKeepTheirTimeAndArguments) {
    log_queue_drain();
    testing::internal::CaptureStderr();
    LOGQI("four: %u %d %u %u", 1u, -5, 0xFFFFFFFFu, 7);
    LOGQI("none");
    LOGQ_AT(LOG_DEBUG, "below the level: %u", 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a queued line was written at once";

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_queue_drain(), 2u);
    // LOGE writes at once, so its stamp tells when the drain wrote the two lines before it.
    LOGE("now");
    auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    const std::regex head(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \w+:\d+ )");
    for (const auto &l : lines) EXPECT_TRUE(std::regex_search(l, head)) << l;
    EXPECT_NE(lines[0].find(" four: 1 -5 4294967295 7"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " none");
    // Stamped when queued, not when written.
    int queued = stamp_ms(lines[0]), written = stamp_ms(lines[2]);
    // Adding a day keeps the gap right across midnight: queued at 86399900 and written at 200
    // gives 300.
    int gap = (written - queued + 86400000) % 86400000;
    EXPECT_GE(gap, 300) << lines[0] << " / " << lines[2];
}

TEST(LogQueue, AFullQueueDropsAndCountsTheRest) {
    log_queue_drain();
    for (uint32_t i = 0; i < LOG_QUEUE_SLOTS + 10; i++) LOGQI("line %u", i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log_queue_drain(), LOG_QUEUE_SLOTS);
    auto lines = lines_of(testing::internal::GetCapturedStderr());
    // The extra line is the drop report, which the drain's return value does not count.
    ASSERT_EQ(lines.size(), LOG_QUEUE_SLOTS + 1);
    // The last slot holds the line of that number, so the newest lines are dropped and the oldest
    // kept.
    EXPECT_NE(lines[LOG_QUEUE_SLOTS - 1].find("line " + std::to_string(LOG_QUEUE_SLOTS - 1)), std::string::npos);
    EXPECT_NE(lines.back().find("10 queued log lines dropped"), std::string::npos) << lines.back();
}

void produce(uint32_t lines) {
    for (uint32_t i = 0; i < lines; i++) {
        LOGQI("seq %u", i);
        if (i % 64 == 0) std::this_thread::yield();
    }
}

// The writer thread takes every line a producer queues, in order, or counts it as dropped.
TEST(LogQueue, TheWriterThreadTakesEveryLineInOrder) {
    log_queue_drain();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(log_queue_start());
    constexpr uint32_t N = 5000;
    std::thread producer(produce, N);
    producer.join();
    log_queue_stop();
    auto lines = lines_of(testing::internal::GetCapturedStderr());
    uint32_t seen = 0, dropped = 0;
    int64_t last = -1;
    for (const auto &l : lines) {
        unsigned v;
        size_t at = l.find(" seq ");
        if (at != std::string::npos && std::sscanf(l.c_str() + at, " seq %u", &v) == 1) {
            EXPECT_GT(static_cast<int64_t>(v), last) << l;
            last = v;
            seen++;
        } else if ((at = l.find("] ")) != std::string::npos &&
                   l.find("queued log lines dropped") != std::string::npos) {
            // Finds the space before the count; stoul then stops at the space after it.
            size_t num = l.rfind(' ', l.find(" queued log lines dropped") - 1);
            dropped += static_cast<uint32_t>(std::stoul(l.substr(num + 1)));
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    EXPECT_EQ(seen + dropped, N);
    EXPECT_GT(seen, 0u);
}

// A line queued while the writer is busy with the one before must not wait
// for a later line to wake it.
TEST(LogQueue, ALineQueuedWhileTheWriterWritesIsNotLeftBehind) {
    log_queue_drain();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(log_queue_start());
    bool emptied = true;
    for (int round = 0; round < 150 && emptied; round++) {
        LOGQI("first %d", round);
        // The delay grows from 0 to 596 microseconds, so the second line lands at different
        // moments of the writer's work. The loop spins because a sleep is too coarse for such
        // steps.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 4);
        while (std::chrono::steady_clock::now() < until) {
        }
        LOGQI("second %d", round);
        emptied = false;
        for (int i = 0; i < 2000 && !emptied; i++) {
            emptied = log_queue_waiting() == 0;
            if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    log_queue_stop();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(emptied) << "queued lines waited for the next line to be written";
}

}  // namespace
