// Bounded waits and timings for the tests that run the library against real server processes
// (tests/library and tests/faults).
#pragma once

#include <sys/wait.h>

#include <cerrno>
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

// Gone, or ended and waiting to be collected. For a child of ours that is what waitid reports
// (without collecting it), the look the library takes: it comes once every thread of the child
// has ended. /proc says 'Z' as soon as the main thread has, while others may still run — under
// qemu-user every program has a thread of the emulator's beside its own, so a test that went by
// /proc alone saw a server end that the library still found running. For a process that is not
// our child, /proc tells.
inline bool Ended(long pid) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR) break;  // ECHILD: not ours, or collected already
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace tavik::test
