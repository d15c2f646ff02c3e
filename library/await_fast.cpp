// The fast wait: ring the card's server after each post, spin briefly (a server that is awake
// answers within tens of microseconds), then block until its answer signal, re-reading
// CommandWord at least every millisecond so a server that never signals is still followed.
#include "await_strategy.h"
#include "clock.h"
#include "fast_exchange.h"
#include "share_layout.h"
#include "share_words.h"

namespace tavik::AwaitStrategy {
namespace {

// Long enough for the fast path (ring, wake, tick, shared-memory answer), which takes some
// 20-70 us on a busy two-core machine; short enough that a slow board costs little CPU (about
// 0.1 ms of spinning per call). 40 us left half the calls to a blocking wait and its wake-up.
constexpr std::int64_t kSpinMicros = 100;
constexpr int kLoadsPerClockRead = 32;
// The blocking wait's bound: how late a server that does not signal is noticed.
constexpr int kBlockMicros = 1000;

ExchangeClient g_clients[kCardCount];

}  // namespace

void Load() {
    // A card whose doorbell cannot be had is still served, on the server's tick.
    for (int card = 0; card < kCardCount; ++card) (void)g_clients[card].Open(card);
}

void Unload() {
    for (ExchangeClient& client : g_clients) client.Close();
}

void AfterPost(int card) {
    g_clients[card].Ring();
}

void Pause(int card, std::int32_t* command_word, std::int32_t seen, std::int64_t waited_us) {
    if (waited_us < kSpinMicros) {
        for (int i = 0; i < kLoadsPerClockRead; ++i) {
            if (LoadWord(command_word, 0, std::memory_order_acquire) != seen) return;
        }
        return;
    }
    g_clients[card].WaitForAnswer(command_word, seen, kBlockMicros);
}

}  // namespace tavik::AwaitStrategy
