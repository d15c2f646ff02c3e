// How long to spin for a card's answer before blocking, learned from the card's recent answers.
//
// A spin burns the caller's processor for as long as it lasts; a blocking wait costs it a few
// microseconds (the system call and being woken) however long the answer takes. So spinning pays
// only for answers quicker than that: a server that was asleep (the first command after a pause,
// say to make a card current again) answers in some 60-140 us, one that has just answered in
// 20-50 us when the caller polls now and then (the processors have gone idle meanwhile), and in
// 10-15 us only while commands follow one another. Answers are kept apart by how long the card
// was quiet before the command, and for each kind the library spins only while recent answers
// came that quickly, a little longer than they took. A wait that blocks still measures the
// answer, so a server that turns quick again is learned back.
//
// Plain numbers only: no allocation, no lock, no clock of its own (times come from the caller).
#pragma once

#include <algorithm>
#include <cstdint>

namespace tavik {

class AnswerPace {
  public:
    // The longest spin: twice a quick answer's time, and a little over.
    static constexpr std::int64_t kMaxSpinMicros = 50;
    // Answers that take longer on average are waited for blocking: the spin would cost more
    // than the wait.
    static constexpr std::int64_t kSpinWorthMicros = 20;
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
