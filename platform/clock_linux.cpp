/*
 * Reads CLOCK_MONOTONIC in whole microseconds and sleeps for relative times.
 */
#include <time.h>

#include <cerrno>

#include "clock.h"

namespace tavik {

std::int64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SleepMicros(std::int64_t micros) {
    if (micros <= 0) return;
    timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    // A signal leaves the unslept rest in ts, so the next round sleeps only that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace tavik
