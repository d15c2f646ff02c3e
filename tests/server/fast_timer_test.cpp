// The tick timer component over a scripted platform timer.
#include "fast_timer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "application.h"
#include "fake_application.h"

namespace tavik {
namespace {

using test::FakeState;
using test::FireTimer;

// The app is initialised and the platform's resolution range set before each test body, so a timer
// built in the body meets both.
class FastTimerTest : public ::testing::Test {
  protected:
    FastTimerTest() {
        app.Initialize("TavikE0");
        // The range of 5 to 20 contains the default resolution of 10, so a fresh timer keeps its
        // default, while the tests can go past either end.
        FakeState().min_resolution = 5;
        FakeState().max_resolution = 20;
    }
    Application app;
};

TEST_F(FastTimerTest, DefaultsAndStartOnlyWithEverythingInPlace) {
    FastTimer t(app);
    EXPECT_FALSE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    EXPECT_EQ(t.Resolution(), 10);
    // Enabled without an event: nothing starts.
    t.SetEnabled(true);
    EXPECT_EQ(FakeState().timer_starts, 0);
    EXPECT_FALSE(FakeState().timer_armed);
    t.SetEnabled(false);

    int fired = 0;
    // The handler is set while the timer is disabled. The next enabling therefore has an event,
    // and the interval of 0 is the one thing that keeps it from starting.
    t.SetOnTimer([&] { ++fired; });
    t.SetInterval(0);
    t.SetEnabled(true);
    EXPECT_EQ(FakeState().timer_starts, 0);  // no interval
    t.SetEnabled(false);
    t.SetInterval(1000);
    t.SetEnabled(true);
    EXPECT_EQ(FakeState().timer_starts, 1);
    EXPECT_TRUE(FakeState().timer_armed);
    EXPECT_EQ(FakeState().timer_interval, 1000);
    EXPECT_EQ(FakeState().timer_resolution, 10);
}

TEST_F(FastTimerTest, SameValueDoesNothingAndChangesWhileEnabledRestart) {
    FastTimer t(app);
    t.SetOnTimer([] {});
    t.SetEnabled(true);
    // The first enabling has already moved these counts, so later checks compare with them instead
    // of fixed numbers.
    const int starts = FakeState().timer_starts;
    const int stops = FakeState().timer_stops;
    t.SetEnabled(true);
    t.SetInterval(1000);
    t.SetResolution(10);
    EXPECT_EQ(FakeState().timer_starts, starts);
    EXPECT_EQ(FakeState().timer_stops, stops);

    // A change while running is one stop and one start, with the new interval of 10 handed to the
    // platform in place of 1000.
    t.SetInterval(10);
    EXPECT_EQ(FakeState().timer_stops, stops + 1);
    EXPECT_EQ(FakeState().timer_starts, starts + 1);
    EXPECT_EQ(FakeState().timer_interval, 10);
    EXPECT_TRUE(FakeState().timer_armed);

    t.SetEnabled(false);
    EXPECT_FALSE(FakeState().timer_armed);
    const int starts_off = FakeState().timer_starts;
    t.SetInterval(30);  // while disabled: stored, no start
    EXPECT_EQ(FakeState().timer_starts, starts_off);
    EXPECT_EQ(t.Interval(), 30);
}

// Values below 5 come back as 5 and values above 20 as 20. The clamped value is what is stored and
// compared, which is why two different requests can count as the same setting.
TEST_F(FastTimerTest, ResolutionIsClampedIntoThePlatformRange) {
    FastTimer t(app);
    struct {
        int set, want;
    } cases[] = {{1, 5}, {5, 5}, {12, 12}, {20, 20}, {500, 20}, {-3, 5}};
    for (const auto& c : cases) {
        t.SetResolution(c.set);
        EXPECT_EQ(t.Resolution(), c.want) << c.set;
    }
    t.SetOnTimer([] {});
    t.SetResolution(7);
    t.SetEnabled(true);
    EXPECT_EQ(FakeState().timer_resolution, 7);
    const int starts = FakeState().timer_starts;
    t.SetResolution(3);  // clamps to 5: a change, so a restart
    EXPECT_EQ(FakeState().timer_starts, starts + 1);
    EXPECT_EQ(FakeState().timer_resolution, 5);
    t.SetResolution(2);  // clamps to 5 again: no change
    EXPECT_EQ(FakeState().timer_starts, starts + 1);
}

TEST_F(FastTimerTest, RefusedStartThrowsNoTimersAvailable) {
    FastTimer t(app);
    t.SetOnTimer([] {});
    // The refusal is set before enabling, because the start happens inside SetEnabled and the
    // exception comes out of that call.
    FakeState().refuse_timer = true;
    try {
        t.SetEnabled(true);
        FAIL() << "no exception";
    } catch (const TimerUnavailable& e) {
        EXPECT_STREQ(e.what(), "No FastTimers available.");
    }
    EXPECT_FALSE(t.Running());
}

TEST_F(FastTimerTest, EventsAndRestartAfterTheEvent) {
    FastTimer t(app);
    int fired = 0;
    bool stop_in_event = false;
    // One handler serves both halves of the test: the flag is captured by reference, so changing
    // it later makes the next event stop its own timer.
    t.SetOnTimer([&] {
        ++fired;
        if (stop_in_event) t.SetEnabled(false);
    });
    t.SetEnabled(true);
    t.SetInterval(10);
    EXPECT_TRUE(FireTimer());
    EXPECT_EQ(fired, 1);
    // Still enabled after its event: it runs on.
    EXPECT_TRUE(FakeState().timer_armed);
    EXPECT_EQ(FakeState().timer_interval, 10);
    stop_in_event = true;
    EXPECT_TRUE(FireTimer());
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(FakeState().timer_armed);
    // With nothing armed, FireTimer returns false and runs no handler, so the count stays at 2.
    EXPECT_FALSE(FireTimer());
    EXPECT_EQ(fired, 2);
}

TEST_F(FastTimerTest, EventThatThrowsAfterStoppingLeavesTheTimerStopped) {
    FastTimer t(app);
    t.SetOnTimer([&] {
        // The order matters: the timer is disabled first and the exception leaves afterwards, so
        // the way out through the exception must not arm it again.
        t.SetEnabled(false);
        throw std::runtime_error("board link failed");
    });
    t.SetEnabled(true);
    // The exception passes out through FireTimer to the caller.
    EXPECT_THROW(FireTimer(), std::runtime_error);
    EXPECT_FALSE(FakeState().timer_armed);
    EXPECT_FALSE(t.Running());
    EXPECT_FALSE(FireTimer());
}

TEST_F(FastTimerTest, DestroyingStopsTheTimer) {
    {
        // The inner block ends the timer's life while the app still exists, so the platform state
        // can be checked after the destructor.
        FastTimer t(app);
        t.SetOnTimer([] {});
        t.SetEnabled(true);
        EXPECT_TRUE(FakeState().timer_armed);
    }
    EXPECT_FALSE(FakeState().timer_armed);
    EXPECT_FALSE(FireTimer());
}

}  // namespace
}  // namespace tavik
