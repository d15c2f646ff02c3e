// The history's limits: what is over the age or the size goes, oldest first, and a history
// within both keeps every sample; what is older than a while is thinned to what each interval
// held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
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

// Two cards, a sample every 500 ms for four minutes (some exactly on an interval's bounds), with
// analog levels that repeat, counters that run and are reset, digital lines that pulse for a
// single sample, and outputs that change now and then.
std::vector<Sample> BusyBoards(std::int64_t start_ms, int count) {
    std::mt19937 random(7);
    std::vector<Sample> samples;
    for (int card = 0; card < 2; ++card) {
        int counter = 0;
        int inputs = 0x3;
        int outputs = 0;
        for (int i = 0; i < count; ++i) {
            Sample s;
            s.card = card;
            s.time_ms = start_ms + i * 500 + card * 250;
            s.analog[0] = static_cast<int>(random() % 12);
            s.analog[1] = 100 + static_cast<int>(random() % 3);
            counter = random() % 40 == 0 ? 0 : counter + 1;
            s.counters[0] = counter;
            s.counters[1] = i * 3 % 7;  // every sample a change
            if (random() % 15 == 0) outputs ^= 1 << (random() % 8);
            s.digital_outputs = outputs;
            s.analog_outputs[0] = i / 100;
            s.analog_outputs[1] = 7;
            // A line flips for this one sample now and then.
            s.digital_inputs = random() % 9 == 0 ? inputs ^ (1 << (random() % 5)) : inputs;
            if (random() % 60 == 0) inputs ^= 0x10;
            samples.push_back(s);
        }
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.time_ms < b.time_ms; });
    return samples;
}

bool Same(const Sample& a, const Sample& b) {
    return a.time_ms == b.time_ms && a.card == b.card && a.digital_inputs == b.digital_inputs &&
           a.analog[0] == b.analog[0] && a.analog[1] == b.analog[1] &&
           a.counters[0] == b.counters[0] && a.counters[1] == b.counters[1] &&
           a.digital_outputs == b.digital_outputs && a.analog_outputs[0] == b.analog_outputs[0] &&
           a.analog_outputs[1] == b.analog_outputs[1];
}

// Every level a sample holds, for the extremes.
std::vector<int> Levels(const Sample& s) {
    return {s.analog[0],   s.analog[1],         s.counters[0],
            s.counters[1], s.analog_outputs[0], s.analog_outputs[1]};
}

// Each digital line's state as one of 32 marks: inputs and outputs, on and off.
unsigned LineStates(const Sample& s) {
    unsigned marks = 0;
    for (int bit = 0; bit < 8; ++bit) {
        marks |= 1u << ((s.digital_inputs >> bit & 1) ? bit : 8 + bit);
        marks |= 1u << ((s.digital_outputs >> bit & 1) ? 16 + bit : 24 + bit);
    }
    return marks;
}

TEST(Downsampling, KeepsWhatEachIntervalHeld) {
    char name[] = "/tmp/tavik-thinning-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::int64_t start = 1000000LL * 60000;  // on a minute
    constexpr int kCount = 480;                    // four minutes of each card
    const std::vector<Sample> recorded = BusyBoards(start, kCount);
    const std::int64_t end = recorded.back().time_ms;
    const std::vector<DownsampleStep> steps = {{60000, 10000}, {150000, 30000}};
    struct Case {
        const char* what;
        std::int64_t now_ms;  // when thinning runs; a few land inside an interval
    };
    const Case cases[] = {
        {"nothing old enough yet", start + 65000},
        {"the first step on a part, mid-interval", start + 127300},
        {"both steps", end + 4000},
        {"both steps, everything old", end + 400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir + "/history.sqlite");
        std::atomic<std::int64_t> now{start};
        RecorderConfig config;
        config.path = dir + "/history.sqlite";
        config.max_age_ms = 1LL << 50;
        config.downsample = steps;
        config.clock = [&] { return now.load(); };
        Recorder recorder(config);
        ASSERT_TRUE(recorder.Open()) << recorder.Problem();
        // Written in two halves, thinning running between them.
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            if (i == recorded.size() / 2) {
                recorder.Flush();
                now = std::min<std::int64_t>(c.now_ms, recorded[i].time_ms);
                recorder.Flush();
            }
            const Sample& s = recorded[i];
            CardState state;
            state.card = s.card;
            state.time_ms = s.time_ms;
            state.inputs.digital = static_cast<std::uint8_t>(s.digital_inputs);
            state.inputs.analog = {static_cast<std::uint8_t>(s.analog[0]),
                                   static_cast<std::uint8_t>(s.analog[1])};
            state.inputs.counters = {static_cast<std::uint16_t>(s.counters[0]),
                                     static_cast<std::uint16_t>(s.counters[1])};
            state.outputs.digital = static_cast<std::uint8_t>(s.digital_outputs);
            state.outputs.analog = {static_cast<std::uint8_t>(s.analog_outputs[0]),
                                    static_cast<std::uint8_t>(s.analog_outputs[1])};
            recorder.OnCardEvent(CardEvent{state, kChangedInputs});
        }
        recorder.Flush();
        now = c.now_ms;
        recorder.Flush();

        // One query over the whole span, thinned and whole parts alike, and one for each card
        // from inside a thinned interval to inside the whole part.
        std::vector<Sample> kept;
        ASSERT_TRUE(recorder.Query(std::nullopt, start, end, [&](const std::vector<Sample>& page) {
            kept.insert(kept.end(), page.begin(), page.end());
            return true;
        }));
        for (int card = 0; card < 2; ++card) {
            const std::int64_t from = start + 95000, to = start + 205000;
            std::vector<Sample> part;
            ASSERT_TRUE(recorder.Query(card, from, to, [&](const std::vector<Sample>& page) {
                part.insert(part.end(), page.begin(), page.end());
                return true;
            }));
            std::vector<Sample> expected;
            for (const Sample& s : kept) {
                if (s.card == card && s.time_ms >= from && s.time_ms <= to) expected.push_back(s);
            }
            ASSERT_EQ(part.size(), expected.size()) << "card " << card;
            for (std::size_t i = 0; i < part.size(); ++i) EXPECT_TRUE(Same(part[i], expected[i]));
        }
        ASSERT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](const Sample& a, const Sample& b) {
            return a.time_ms < b.time_ms;
        }));

        // Every sample kept was recorded as it is.
        std::size_t next = 0;
        for (const Sample& s : kept) {
            while (next < recorded.size() && !Same(recorded[next], s)) ++next;
            ASSERT_LT(next, recorded.size())
                << "a sample at " << s.time_ms - start << " ms that was never recorded";
        }
        // Each recorded sample's group: the coarsest step whose interval around it had ended
        // that step's age before now, or none (kept whole).
        struct Group {
            std::vector<Sample> recorded;
            std::vector<Sample> kept;
        };
        std::map<std::tuple<int, std::int64_t, std::int64_t>, Group> groups;
        auto group_of = [&](const Sample& s) {
            std::tuple<int, std::int64_t, std::int64_t> key{s.card, 0, s.time_ms};
            for (const DownsampleStep& step : steps) {
                const std::int64_t from = s.time_ms / step.interval_ms * step.interval_ms;
                if (from + step.interval_ms <= c.now_ms - step.after_ms)
                    key = {s.card, step.interval_ms, from};
            }
            return key;
        };
        for (const Sample& s : recorded) groups[group_of(s)].recorded.push_back(s);
        for (const Sample& s : kept) groups[group_of(s)].kept.push_back(s);
        std::size_t thinned_recorded = 0, thinned_kept = 0;
        for (const auto& [key, group] : groups) {
            const auto& [card, interval, from] = key;
            SCOPED_TRACE("card " + std::to_string(card) + ", interval of " +
                         std::to_string(interval) + " ms from " + std::to_string(from - start));
            if (interval == 0) {
                EXPECT_EQ(group.kept.size(), 1u) << "a sample too new to thin is kept";
                continue;
            }
            thinned_recorded += group.recorded.size();
            thinned_kept += group.kept.size();
            ASSERT_FALSE(group.kept.empty());
            EXPECT_TRUE(Same(group.kept.back(), group.recorded.back())) << "its last sample";
            for (std::size_t level = 0; level < 6; ++level) {
                auto pick = [&](const std::vector<Sample>& samples, bool high) {
                    int best = high ? -1 : 1 << 30;
                    for (const Sample& s : samples)
                        best = high ? std::max(best, Levels(s)[level])
                                    : std::min(best, Levels(s)[level]);
                    return best;
                };
                EXPECT_EQ(pick(group.kept, false), pick(group.recorded, false))
                    << "level " << level;
                EXPECT_EQ(pick(group.kept, true), pick(group.recorded, true)) << "level " << level;
            }
            unsigned recorded_states = 0, kept_states = 0;
            for (const Sample& s : group.recorded) recorded_states |= LineStates(s);
            for (const Sample& s : group.kept) kept_states |= LineStates(s);
            EXPECT_EQ(kept_states, recorded_states) << "every state of every digital line";
        }
        if (c.now_ms - steps[0].after_ms >= start + steps[0].interval_ms) {
            EXPECT_GT(thinned_recorded, 0u);
            EXPECT_LT(thinned_kept * 2, thinned_recorded) << "thinning ran";
        }
        EXPECT_TRUE(Same(kept.back(), recorded.back())) << "the newest sample";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::hub
