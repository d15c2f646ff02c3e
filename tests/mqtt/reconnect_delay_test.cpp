// The hub's reconnect delays: full jitter under a ceiling that doubles up to its cap, and the
// first try after a lost connection that held spread over the whole spread, so that the hubs of
// a restarted broker come back at most a tenth in any one second.
#include "reconnect_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tavik::hub::ReconnectDelay;

double Seconds(ReconnectDelay::Duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(ReconnectDelay, CeilingDoublesToItsCapAndEveryDelayIsDrawnUnderIt) {
    std::minstd_rand random(1);
    ReconnectDelay delay(milliseconds(500), seconds(30), seconds(15));
    // (ceiling before the attempt, in seconds) for failed attempts from the start
    const std::vector<double> ceilings = {0.5, 1, 2, 4, 8, 16, 30, 30};
    for (double ceiling : ceilings) {
        SCOPED_TRACE(ceiling);
        EXPECT_DOUBLE_EQ(Seconds(delay.Ceiling()), ceiling);
        // Many draws under one ceiling: all within it, and reaching near both ends.
        ReconnectDelay probe = delay;
        double low = 1e9;
        double high = 0;
        for (int i = 0; i < 2000; ++i) {
            ReconnectDelay copy = probe;
            const double d = Seconds(copy.Next(false, random));
            low = std::min(low, d);
            high = std::max(high, d);
        }
        EXPECT_GE(low, 0);
        EXPECT_LT(low, ceiling * 0.02);
        EXPECT_LE(high, ceiling);
        EXPECT_GT(high, ceiling * 0.98);
        delay.Next(false, random);
    }
}

TEST(ReconnectDelay, LostStableLinkSpreadsTheFirstTryOverTheSpread) {
    // (spread s, cap s, ceiling after the loss's draw)
    const struct {
        int spread;
        int last;
        double next_ceiling;
    } cases[] = {{15, 30, 30}, {20, 30, 30}, {10, 30, 20}, {60, 30, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spread);
        std::minstd_rand random(2);
        ReconnectDelay delay(milliseconds(500), seconds(c.last), seconds(c.spread));
        for (int i = 0; i < 3; ++i) delay.Next(false, random);  // failures before it held
        const double first = Seconds(delay.Next(true, random));
        EXPECT_LE(first, c.spread);
        EXPECT_DOUBLE_EQ(Seconds(delay.Ceiling()), c.next_ceiling);
    }
}

TEST(ReconnectDelay, ThousandsOfHubsLosingOneBrokerComeBackAtMostATenthPerSecond) {
    constexpr int kHubs = 5000;
    std::minstd_rand random(3);
    std::map<int, int> per_second;
    for (int hub = 0; hub < kHubs; ++hub) {
        ReconnectDelay delay(milliseconds(500), seconds(30), seconds(15));
        ++per_second[static_cast<int>(Seconds(delay.Next(true, random)))];
    }
    int peak = 0;
    for (const auto& [second, count] : per_second) peak = std::max(peak, count);
    EXPECT_LE(peak, kHubs / 10);
    EXPECT_EQ(per_second.size(), 15u);  // every second of the spread is used
}

}  // namespace
