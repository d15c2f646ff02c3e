// The fast wait: ring the card's server after each post, spin briefly while the card's recent
// answers say the answer is about to come (answer_pace.h), then block until its answer signal,
// re-reading CommandWord at least every millisecond so a server that never signals is still
// followed.
#include "answer_pace.h"
#include "await_strategy.h"
#include "clock.h"
#include "fast_exchange.h"
#include "share_layout.h"
#include "share_words.h"

namespace tavik::AwaitStrategy {
namespace {

constexpr int kLoadsPerClockRead = 32;
// The blocking wait's bound: how late a server that does not signal is noticed.
constexpr int kBlockMicros = 1000;

ExchangeClient g_clients[kCardCount];
AnswerPace g_pace[kCardCount];
std::int64_t g_wait_start_us[kCardCount] = {};
std::int64_t g_spin_us[kCardCount] = {};

}  // namespace

void Load() {
    // A card whose doorbell cannot be had is still served, on the server's tick.
    for (int card = 0; card < kCardCount; ++card) {
        (void)g_clients[card].Open(card);
        g_pace[card] = AnswerPace();
    }
}

void Unload() {
    for (ExchangeClient& client : g_clients) client.Close();
}

void AfterPost(int card) {
    g_clients[card].Ring();
}

std::intptr_t BellForStart(int card) {
    return g_clients[card].NewBell();
}

void ServerGone(int card) {
    g_clients[card].DropBell();
}

void BeginWait(int card, std::int64_t now_us) {
    g_wait_start_us[card] = now_us;
    g_spin_us[card] = g_pace[card].SpinMicros(now_us);
}

void Answered(int card, std::int64_t waited_us) {
    g_pace[card].Answered(waited_us, g_wait_start_us[card] + waited_us);
}

void Pause(int card, std::int32_t* command_word, std::int32_t seen, std::int64_t waited_us) {
    if (waited_us < g_spin_us[card]) {
        for (int i = 0; i < kLoadsPerClockRead; ++i) {
            if (LoadWord(command_word, 0, std::memory_order_acquire) != seen) return;
        }
        return;
    }
    g_clients[card].WaitForAnswer(command_word, seen, kBlockMicros);
}

}  // namespace tavik::AwaitStrategy
