/*
 * Builds a repeating timer on the application's one-shot timer. Property changes go through Start
 * and Stop, and each expiry arrives in Fire, which runs the event and rearms.
 */
#include "fast_timer.h"

#include "application.h"

namespace tavik {

FastTimer::FastTimer(Application& app) : app_(app) {
    app_.TimerResolutionRange(&min_resolution_, &max_resolution_);
    app_.SetTimerHandler([this] { Fire(); });
}

FastTimer::~FastTimer() {
    Stop();
    // The handler captures this object, so it must not outlive it.
    app_.SetTimerHandler(nullptr);
}

void FastTimer::Start() {
    // With an interval of 0 the timer stays stopped while enabled_ remains true; a later positive
    // interval then starts it.
    if (interval_ > 0 && resolution_ > 0 && on_timer_) {
        if (!app_.StartTimer(interval_, resolution_)) {
            running_ = false;
            throw TimerUnavailable();
        }
        running_ = true;
    } else {
        Stop();
    }
}

void FastTimer::Stop() {
    app_.StopTimer();
    running_ = false;
}

void FastTimer::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled_) {
        Start();
    } else {
        Stop();
    }
}

void FastTimer::SetInterval(int interval_ms) {
    if (interval_ms == interval_) return;
    if (enabled_) {
        Stop();
        interval_ = interval_ms;
        Start();
    } else {
        interval_ = interval_ms;
    }
}

void FastTimer::SetResolution(int resolution_ms) {
    // Clamping comes before the comparison: in a range of 1 to 1000, asking for 5000 when 1000 is
    // set changes nothing.
    if (resolution_ms < min_resolution_) resolution_ms = min_resolution_;
    if (resolution_ms > max_resolution_) resolution_ms = max_resolution_;
    if (resolution_ms == resolution_) return;
    if (enabled_) {
        Stop();
        resolution_ = resolution_ms;
        Start();
    } else {
        resolution_ = resolution_ms;
    }
}

void FastTimer::Fire() {
    // The platform timer expires once. A component that is still enabled after its event, and
    // was not restarted by it, runs on like a periodic timer.
    running_ = false;
    // An event that throws skips the restart below.
    if (on_timer_) on_timer_();
    if (enabled_ && !running_) Start();
}

}  // namespace tavik
