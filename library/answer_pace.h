// How long to spin for a card's answer before blocking, learned from the card's recent answers.
//
// Spinning pays only when the answer comes within the spin: a server that was asleep (the first
// command after a pause, say to make a card current again) answers in some 60-140 us, a spin of
// 100 us then mostly runs out wasted, and the blocking wait costs the waiter only a few
// microseconds. So answers are kept apart by how long the card was quiet before the command
// (a server that has just answered is still awake), and for each kind the library spins only
// while recent answers came quickly, a little longer than they took. A wait that blocks still
// measures the answer, so a server that turns quick again is learned back.
//
// Plain numbers only: no allocation, no lock, no clock of its own (times come from the caller).
#pragma once

#include <algorithm>
#include <cstdint>

namespace tavik {

class AnswerPace {
  public:
    // The longest spin: long enough for an awake server (ring, wake, tick, answer: some
    // 20-70 us on a busy two-core machine).
    static constexpr std::int64_t kMaxSpinMicros = 100;
    // Answers that take longer on average are waited for blocking: the spin would mostly run out.
    static constexpr std::int64_t kSpinWorthMicros = 50;
    // A card quiet for longer than this counts as asleep.
    static constexpr std::int64_t kAwakeMicros = 2000;

    // The spin for a command posted at `now_us`.
    std::int64_t SpinMicros(std::int64_t now_us) {
        kind_ = now_us - last_answer_us_ <= kAwakeMicros ? 0 : 1;
        const std::int64_t typical = average_us_[kind_];
        if (typical > kSpinWorthMicros) return 0;
        return std::min(kMaxSpinMicros, 2 * typical + 10);
    }

    // The answer to that command came `took_us` after the post, at `now_us`.
    void Answered(std::int64_t took_us, std::int64_t now_us) {
        // One stalled answer (the machine busy elsewhere) moves the average only so far.
        const std::int64_t sample = std::clamp<std::int64_t>(took_us, 0, 4 * kSpinWorthMicros);
        std::int64_t& average = average_us_[kind_];
        average += (sample - average) / 4;
        last_answer_us_ = now_us;
    }

  private:
    // Awake, asleep; a first answer is expected quick so that a quick server is found out.
    std::int64_t average_us_[2] = {kSpinWorthMicros / 2, kSpinWorthMicros / 2};
    std::int64_t last_answer_us_ = INT64_MIN / 2;
    int kind_ = 1;
};

}  // namespace tavik
