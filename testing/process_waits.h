// Bounded waits and timings for the tests that run the library against real server processes
// (tests/library and tests/faults).
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "clock.h"

namespace tavik::test {

// A call that does not wait returns far below this, however busy the machine (a sanitizer build
// on a loaded machine can be descheduled for tens of milliseconds); one that waited would take
// the library's 5 s bound.
inline constexpr std::int64_t kNoWaitMicros = 500000;

// Polls `done` every 2 ms; false when it has not come true within `micros`.
inline bool WaitUntil(const std::function<bool()>& done, std::int64_t micros = 5000000) {
    const std::int64_t start = MonotonicMicros();
    while (!done()) {
        if (MonotonicMicros() - start > micros) return false;
        SleepMicros(2000);
    }
    return true;
}

inline std::int64_t ElapsedMicros(const std::function<void()>& call) {
    const std::int64_t start = MonotonicMicros();
    call();
    return MonotonicMicros() - start;
}

// Gone, or ended and waiting to be collected.
inline bool Ended(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace tavik::test
