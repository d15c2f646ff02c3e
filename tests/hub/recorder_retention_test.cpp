// The history's limits: what is over the age or the size goes, oldest first, and a history
// within both keeps every sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"

namespace tavik::hub {
namespace {

class RetentionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tavik-retention-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Records `count` samples of card 0, one per `step_ms`, the last one now, every one a
    // change, and returns the times of those the limits leave.
    std::vector<std::int64_t> Record(RecorderConfig config, int count, std::int64_t step_ms) {
        config.path = dir_ + "/history.sqlite";
        Recorder recorder(config);
        EXPECT_TRUE(recorder.Open()) << recorder.Problem();
        const std::int64_t now = NowMillis();
        for (int i = 0; i < count; ++i) {
            CardState state;
            state.time_ms = now - (count - 1 - i) * step_ms;
            state.inputs.counters = {static_cast<std::uint16_t>(i), 0};
            state.inputs.analog = {static_cast<std::uint8_t>(i), 0};
            recorder.OnCardEvent(CardEvent{state, kChangedInputs});
        }
        recorder.Flush();
        // The limits are applied at most once a second, after a write: once more now that every
        // sample is in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        recorder.Flush();
        std::vector<std::int64_t> kept;
        EXPECT_TRUE(recorder.Query(0, 0, now + 1, [&](const std::vector<Sample>& page) {
            for (const Sample& s : page) kept.push_back(s.time_ms);
            return true;
        }));
        done_ = NowMillis();
        first_ = now - (count - 1) * step_ms;
        last_ = now;
        return kept;
    }

    std::string dir_;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    std::int64_t done_ = 0;  // after the limits were applied
};

TEST_F(RetentionTest, WhatIsOverALimitGoesOldestFirstAndNothingElse) {
    struct Case {
        const char* what;
        std::int64_t max_age_ms;
        std::int64_t max_bytes;
        bool trimmed;
    };
    constexpr int kCount = 30000;  // about 2 MB with its indexes
    constexpr std::int64_t kStepMs = 20;
    const Case cases[] = {
        {"within both limits", 3600 * 1000, 64 << 20, false},
        {"over the age", 60 * 1000, 64 << 20, true},
        {"over the size", 3600 * 1000, 512 << 10, true},
    };
    for (const Case& c : cases) {
        RecorderConfig config;
        config.max_age_ms = c.max_age_ms;
        config.max_bytes = c.max_bytes;
        const std::vector<std::int64_t> kept = Record(config, kCount, kStepMs);
        std::filesystem::remove_all(dir_ + "/history.sqlite");
        ASSERT_FALSE(kept.empty()) << c.what;
        EXPECT_EQ(kept.back(), last_) << c.what << ": the newest sample stays";
        if (!c.trimmed) {
            EXPECT_EQ(kept.size(), static_cast<std::size_t>(kCount)) << c.what;
            continue;
        }
        EXPECT_LT(kept.size(), static_cast<std::size_t>(kCount)) << c.what;
        EXPECT_GT(kept.front(), first_) << c.what;
        // What is kept is the newest part, whole.
        EXPECT_EQ(static_cast<std::int64_t>(kept.size()), (last_ - kept.front()) / kStepMs + 1)
            << c.what;
        if (c.max_age_ms < 3600 * 1000) {
            // Everything within the age when the limits were applied stays.
            EXPECT_GE(kept.front(), last_ - c.max_age_ms - 1000) << c.what;
            EXPECT_LE(kept.front(), done_ - c.max_age_ms + kStepMs) << c.what;
        } else {
            // Trimmed to the limit, not far below it: some 7,000 samples fit in 512 KiB.
            EXPECT_GT(kept.size(), static_cast<std::size_t>(kCount / 10)) << c.what;
        }
    }
}

}  // namespace
}  // namespace tavik::hub
