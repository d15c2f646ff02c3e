// The tick timer component: Enabled, Interval and Resolution over the application's platform
// timer. Setting a property to its current value does nothing; changing Interval or Resolution
// while enabled stops the timer, stores the value and starts it again.
#pragma once

#include <functional>
#include <stdexcept>

namespace tavik {

class Application;

// Raised when the platform timer cannot be started.
class TimerUnavailable : public std::runtime_error {
  public:
    TimerUnavailable() : std::runtime_error("No FastTimers available.") {}
};

class FastTimer {
  public:
    using TimerEvent = std::function<void()>;

    // Takes over the application's timer handler and queries the resolution range once.
    explicit FastTimer(Application& app);
    // Stops the timer, as disabling does.
    ~FastTimer();
    FastTimer(const FastTimer&) = delete;
    FastTimer& operator=(const FastTimer&) = delete;

    void SetOnTimer(TimerEvent on_timer) { on_timer_ = std::move(on_timer); }

    bool Enabled() const { return enabled_; }
    int Interval() const { return interval_; }
    int Resolution() const { return resolution_; }
    // Enabling with a positive interval and resolution and an event assigned starts the timer
    // and throws TimerUnavailable when the platform refuses; every other change stops it.
    void SetEnabled(bool enabled);
    void SetInterval(int interval_ms);
    void SetResolution(int resolution_ms);  // clamped into the platform's range

    // Whether a platform timer is running (for tests).
    bool Running() const { return running_; }

  private:
    void Start();
    void Stop();
    void Fire();

    Application& app_;
    TimerEvent on_timer_;
    bool enabled_ = false;
    bool running_ = false;
    int interval_ = 1000;
    int resolution_ = 10;
    int min_resolution_ = 1;
    int max_resolution_ = 1000;
};

}  // namespace tavik
