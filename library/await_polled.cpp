// The polled wait: no doorbell, and CommandWord is loaded again and again without blocking, so a
// command waits for the server's next 10 ms tick while this thread stays busy. The processor is
// yielded between loads, so a server sharing a busy core still gets to run. Built only for the
// benchmark, which measures the fast exchange against it.
#include <thread>

#include "await_strategy.h"
#include "share_words.h"

namespace tavik::AwaitStrategy {
namespace {

constexpr int kLoadsPerPause = 64;

}  // namespace

void Load() {}
void Unload() {}
void AfterPost(int /*card*/) {}
std::intptr_t BellForStart(int /*card*/) {
    return -1;
}
void ServerGone(int /*card*/) {}
void BeginWait(int /*card*/, std::int64_t /*now_us*/) {}
void Answered(int /*card*/, std::int64_t /*waited_us*/) {}

void Pause(int /*card*/, std::int32_t* command_word, std::int32_t seen,
           std::int64_t /*waited_us*/) {
    for (int i = 0; i < kLoadsPerPause; ++i) {
        if (LoadWord(command_word, 0, std::memory_order_acquire) != seen) return;
        std::this_thread::yield();
    }
}

}  // namespace tavik::AwaitStrategy
