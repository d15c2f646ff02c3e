// Polling: each card in use is read at the set rate and its changes published.
#include <algorithm>
#include <chrono>

#include "library_parts.h"
#include "library_thread.h"
#include "metrics.h"
#include "report_layout.h"

namespace tavik::hub {

using namespace library_parts;

void LibraryThread::PollCard(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    if (!InUse(c)) return;
    // Whether the server still runs was looked at after the last read (ReadInputs): one that
    // ended since is found after this one, the library's wait giving up on it first.
    if (c.ended_at_us != 0) {
        JudgeEndedServer(card, now_us);
        return;
    }
    if (current_ == card) {
        HubMetrics().polls.fetch_add(1, std::memory_order_relaxed);
        ReadInputs(card, 0);
        return;
    }
    // Making the card current probes it with the same read as ReadAll: that answer is the poll.
    current_ = card;
    const std::int64_t asked_us = MonotonicUs();
    const std::int32_t probe = lib_.OpenDevice(card);
    HubMetrics().exchange.Observe(MonotonicUs() - asked_us);
    if (probe == -2) {
        // Among the reasons: our server ended, which the library's wait found out.
        current_ = -1;
        if (ServerGone(card)) JudgeEndedServer(card, now_us);
        return;
    }
    HubMetrics().polls.fetch_add(1, std::memory_order_relaxed);
    std::int32_t values[8] = {};
    std::int32_t claim_token = 0;
    if (!lib_.ProbeAnswer(card, probe, values, &claim_token)) {
        ReadInputs(card, 0);
        return;
    }
    // A server that ended after answering is found by the next probe; one that another
    // program's server replaced shows by the token in the block, with no system call.
    if (c.claim_token == 0) {
        if (ServerGone(card)) return;  // no token known to tell ours by
    } else if (claim_token != c.claim_token) {
        ServerEnded(card);
        return;
    }
    TakeInputs(card, values, 0);
}

void LibraryThread::ReadInputs(int card, unsigned changed) {
    std::int32_t values[8] = {};
    const std::int64_t asked_us = MonotonicUs();
    lib_.ReadAll(values);
    HubMetrics().exchange.Observe(MonotonicUs() - asked_us);
    // An answer from a server that has ended meanwhile (or another application's) is not ours.
    if (ServerGone(card)) {
        if (changed != 0) Publish(card, changed);
        return;
    }
    TakeInputs(card, values, changed);
}

void LibraryThread::TakeInputs(int card, const std::int32_t values[8], unsigned changed) {
    Card& c = cards_[card];
    // ReadAll gives the board's input report bytes as they came (report_layout.h).
    const auto byte = [&](std::size_t in_byte) {
        return static_cast<std::uint32_t>(values[ReadAllValue(in_byte)]);
    };
    Inputs inputs;
    inputs.digital = static_cast<std::uint8_t>(DigitalInputsOf(byte(kInDigitalRaw)));
    inputs.analog = {static_cast<std::uint8_t>(byte(kInAnalog1) & 255),
                     static_cast<std::uint8_t>(byte(kInAnalog2) & 255)};
    for (int counter = 1; counter <= 2; ++counter) {
        const std::size_t low = CounterLowByte(counter);
        inputs.counters[static_cast<std::size_t>(counter - 1)] =
            CounterOfBytes(byte(low), byte(low + 1));
    }
    // The card address plus one once a board has answered.
    const bool board_answered = byte(kInCard) != 0;
    if (board_answered && c.state.status == CardStatus::NoBoard) {
        // A board answers for the first time: it has not seen our outputs yet.
        ApplyKnownOutputs(card);
        c.state.status = CardStatus::Open;
        changed |= kChangedStatus;
    }
    if (board_answered && inputs != c.state.inputs) {
        c.state.inputs = inputs;
        changed |= kChangedInputs;
    }
    if (changed != 0) Publish(card, changed);
}

void LibraryThread::Timers(std::int64_t now_us) {
    for (int card = 0; card < kCardCount; ++card) {
        Card& c = cards_[card];
        if (c.state.status == CardStatus::NoServer && c.retry_at_us != 0 &&
            now_us >= c.retry_at_us) {
            OpenCard(card, now_us);
            continue;
        }
        if (!InUse(c) || c.reapply_at_us.empty()) continue;
        if (std::any_of(c.reapply_at_us.begin(), c.reapply_at_us.end(),
                        [&](std::int64_t at) { return now_us >= at; })) {
            std::erase_if(c.reapply_at_us, [&](std::int64_t at) { return now_us >= at; });
            if (ServerGone(card) || !MakeCurrent(card)) continue;
            ApplyKnownOutputs(card);
        }
    }
}

void LibraryThread::ApplyPresence(const std::array<bool, kCardCount>& present,
                                  std::int64_t now_us) {
    for (int card = 0; card < kCardCount; ++card) {
        Card& c = cards_[card];
        if (c.state.present == present[card]) continue;
        c.state.present = present[card];
        if (present[card] && InUse(c)) {
            // A board plugged again starts with its outputs off.
            c.reapply_at_us.clear();
            for (std::int64_t delay : kReapplyDelaysUs) c.reapply_at_us.push_back(now_us + delay);
        }
        Publish(card, kChangedPresence);
        if (present[card] && auto_open_ && c.state.status == CardStatus::Closed &&
            !c.closed_by_request) {
            OpenCard(card, now_us);
        }
    }
}

void LibraryThread::Publish(int card, unsigned changed) {
    Card& c = cards_[card];
    c.state.time_ms = NowMillis();
    events_.Publish(CardEvent{c.state, changed});
}

void LibraryThread::SetStatus(int card, CardStatus status, unsigned changed) {
    Card& c = cards_[card];
    if (c.state.status != status) {
        c.state.status = status;
        changed |= kChangedStatus;
    }
    if (changed != 0) Publish(card, changed);
}
}  // namespace tavik::hub
