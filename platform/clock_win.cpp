/*
 * Turns performance counter ticks into microseconds and sleeps in whole milliseconds.
 */
#include <windows.h>

#include "clock.h"

namespace tavik {

std::int64_t MonotonicMicros() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds are split off so the product overflows far later: at 10000000 ticks per
    // second, 25000000 ticks give 2000000 + 500000.
    return static_cast<std::int64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                                     now.QuadPart % frequency.QuadPart * 1000000 /
                                         frequency.QuadPart);
}

void SleepMicros(std::int64_t micros) {
    if (micros <= 0) return;
    // Rounds up: 1 microsecond becomes Sleep(1), not Sleep(0).
    Sleep(static_cast<DWORD>((micros + 999) / 1000));
}

}  // namespace tavik
