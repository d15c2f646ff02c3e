// What the parts of the library thread share: its timings and the request in the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "library_thread.h"

namespace tavik::hub::library_parts {

// Our server ended and no other application's server is there yet: the other one may be just
// starting (its library prepares the block, then starts it), so the verdict waits this long.
inline constexpr std::int64_t kJudgeDelayUs = 150000;
// A server that keeps ending right after its start is not restarted in a tight loop.
inline constexpr std::int64_t kRestartWindowUs = 10000000;
inline constexpr std::size_t kRestartsInWindow = 3;
inline constexpr std::int64_t kRetryUs = 5000000;
// A board that came back: the server must have found it before the outputs reach it; they are
// applied twice, soon and once more a little later.
inline constexpr std::int64_t kReapplyDelaysUs[] = {150000, 1000000};
// Servers told to quit end within a tick or two.
inline constexpr std::int64_t kQuitWaitUs = 2000000;

inline std::int64_t MonotonicUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tavik::hub::library_parts

namespace tavik::hub {

struct LibraryThread::Pending {
    CardRequest request;
    RequestResult result;
    enum class Phase { Waiting, Started, Done, Cancelled } phase = Phase::Waiting;
    std::condition_variable done;
};

}  // namespace tavik::hub
