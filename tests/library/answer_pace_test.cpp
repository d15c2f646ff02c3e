// The learned spin: it follows each card's recent answers, apart for a card that was quiet and
// one that has just answered, and comes back once answers are quick again.
#include "answer_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavik {
namespace {

constexpr std::int64_t kQuiet = 20000;  // 20 ms between polls: the server has gone to sleep
constexpr std::int64_t kBackToBack = 100;

struct Exchange {
    std::int64_t gap_us;   // since the previous answer
    std::int64_t took_us;  // the answer's time
};

// Runs `exchanges` and returns the spin each one was given.
std::vector<std::int64_t> Play(AnswerPace& pace, std::int64_t& now,
                               const std::vector<Exchange>& exchanges) {
    std::vector<std::int64_t> spins;
    for (const Exchange& e : exchanges) {
        now += e.gap_us;
        spins.push_back(pace.SpinMicros(now));
        now += e.took_us;
        pace.Answered(e.took_us, now);
    }
    return spins;
}

TEST(AnswerPaceTest, SpinsOnlyWhereRecentAnswersCameWithinTheSpin) {
    struct Case {
        const char* what;
        std::vector<Exchange> warm_up;
        Exchange probe;
        bool spins;
    };
    const std::vector<Exchange> quick(12, {kBackToBack, 15});
    const std::vector<Exchange> slow(12, {kBackToBack, 120});
    // What a poller sees back to back: the processors went idle since its last poll, so even an
    // awake server's answer takes some 30 us, longer than a blocking wait costs.
    const std::vector<Exchange> idle_machine(12, {kBackToBack, 30});
    std::vector<Exchange> poll;  // a poll of one card: make it current after a pause, then read
    for (int i = 0; i < 12; ++i) {
        poll.push_back({kQuiet, 110});
        poll.push_back({kBackToBack, 15});
    }
    const Case cases[] = {
        {"a first exchange spins", {}, {kQuiet, 0}, true},
        {"quick answers", quick, {kBackToBack, 0}, true},
        {"slow answers", slow, {kBackToBack, 0}, false},
        {"answers slower than a blocking wait costs", idle_machine, {kBackToBack, 0}, false},
        {"a poll's first exchange after the pause", poll, {kQuiet, 0}, false},
        {"a poll's second exchange, back to back", poll, {kBackToBack, 0}, true},
    };
    for (const Case& c : cases) {
        AnswerPace pace;
        std::int64_t now = 1000000;
        Play(pace, now, c.warm_up);
        const std::int64_t spin = Play(pace, now, {c.probe}).front();
        EXPECT_EQ(spin > 0, c.spins) << c.what << ": spin " << spin;
        EXPECT_LE(spin, AnswerPace::kMaxSpinMicros) << c.what;
        // A spin that is given covers a typical answer of its kind.
        if (c.spins && !c.warm_up.empty()) {
            EXPECT_GT(spin, 15) << c.what;
        }
    }
}

TEST(AnswerPaceTest, ComesBackToSpinningAndOneStallDoesNotStopIt) {
    AnswerPace pace;
    std::int64_t now = 1000000;
    Play(pace, now, std::vector<Exchange>(12, {kBackToBack, 200}));
    ASSERT_EQ(Play(pace, now, {{kBackToBack, 10}}).front(), 0);
    // Quick again: within a few answers it spins again.
    const auto spins = Play(pace, now, std::vector<Exchange>(12, {kBackToBack, 10}));
    EXPECT_GT(spins.back(), 10);
    // One answer that stalled for 50 ms (the machine busy elsewhere) among quick ones.
    Play(pace, now, {{kBackToBack, 50000}});
    const auto after = Play(pace, now, std::vector<Exchange>(6, {kBackToBack, 10}));
    EXPECT_GT(after.back(), 10);
}

}  // namespace
}  // namespace tavik
