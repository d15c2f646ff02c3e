// Delays between connection attempts, with full jitter: each delay is drawn at random from zero
// to a ceiling that doubles with every failed attempt, so that many clients that lose one
// broker at the same moment come back spread out instead of in waves.
//
// After a connection that held is lost, the first delay is already random, over `spread`:
// a broker that restarts then sees its clients return over that span, not all at once.
// A connection that breaks soon after it was made (another client with our id, say) does not
// start over: the ceiling keeps growing.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace tavik::hub {

class ReconnectDelay {
  public:
    using Duration = std::chrono::steady_clock::duration;

    ReconnectDelay(Duration first, Duration last, Duration spread)
        : first_(first), last_(std::max(last, spread)), spread_(spread), ceiling_(first) {}

    // The delay before the next attempt. `lost_stable_link`: a connection that held for a
    // while has just been lost (rather than an attempt failing).
    template <class Random>
    Duration Next(bool lost_stable_link, Random& random) {
        if (lost_stable_link) ceiling_ = spread_;
        const auto ceiling = std::chrono::duration_cast<std::chrono::microseconds>(ceiling_);
        const Duration delay = std::chrono::microseconds(
            std::uniform_int_distribution<long long>(0, ceiling.count())(random));
        ceiling_ = std::min<Duration>(ceiling_ * 2, last_);
        return delay;
    }

    // The ceiling the next attempt's delay is drawn under (for messages).
    Duration Ceiling() const { return ceiling_; }
    Duration First() const { return first_; }

  private:
    Duration first_;
    Duration last_;
    Duration spread_;
    Duration ceiling_;
};

}  // namespace tavik::hub
