// Monotonic time and sleeping, one implementation file per platform.
#pragma once

#include <cstdint>

namespace tavik {

std::int64_t MonotonicMicros();
void SleepMicros(std::int64_t micros);

}  // namespace tavik
