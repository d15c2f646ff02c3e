// Supervision: the servers the hub started, restarted when they end, left alone when taken.
#include <TavikD.h>

#include <algorithm>
#include <chrono>

#include "library_parts.h"
#include "library_thread.h"

namespace tavik::hub {

using namespace library_parts;

bool LibraryThread::InUse(const Card& card) const {
    const CardStatus status = card.state.status;
    return status == CardStatus::Open || status == CardStatus::NoBoard;
}

bool LibraryThread::MakeCurrent(int card) {
    if (current_ == card) return true;
    current_ = card;
    return OpenDevice(card) != -2;
}

bool LibraryThread::ServerGone(int card) {
    Card& c = cards_[card];
    if (c.watch.Running()) return false;
    if (c.watch.Watching()) c.ended_by_itself = c.watch.EndedByItself();
    c.watch.Forget();
    if (c.ended_at_us == 0) c.ended_at_us = MonotonicUs();
    return true;
}

void LibraryThread::JudgeEndedServer(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    // A server ends by itself when another application's replaced it (that one may have ended
    // already: a short run of another program); a signal ends it when it died.
    if (ForeignServerRunning(card) || c.ended_by_itself) {
        c.ended_by_itself = false;
        c.ended_at_us = 0;
        SetStatus(card, CardStatus::Taken);
        return;
    }
    if (now_us - c.ended_at_us < kJudgeDelayUs) return;
    c.ended_at_us = 0;
    // Our server died: start it again, outputs first.
    OpenCard(card, now_us);
}

void LibraryThread::OpenCard(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    c.watch.Forget();
    c.ended_at_us = 0;
    c.ended_by_itself = false;
    c.retry_at_us = 0;
    std::erase_if(c.restarts_us, [&](std::int64_t at) { return now_us - at > kRestartWindowUs; });
    if (c.restarts_us.size() >= kRestartsInWindow) {
        // It keeps ending: wait before the next try.
        c.restarts_us.clear();
        c.retry_at_us = now_us + kRetryUs;
        SetStatus(card, CardStatus::NoServer);
        return;
    }
    c.restarts_us.push_back(now_us);
    current_ = card;
    std::int32_t result = OpenDevice(card);
    // The first call may only have found that the server it knew has ended.
    if (result == -2) result = OpenDevice(card);
    if (result == -2 || !c.watch.Find(card)) {
        current_ = -1;
        c.retry_at_us = now_us + kRetryUs;
        SetStatus(card, CardStatus::NoServer);
        return;
    }
    // The new server starts with every output off; ours go first.
    ApplyKnownOutputs(card);
    const CardStatus before = c.state.status;
    c.state.status = result >= 0 ? CardStatus::Open : CardStatus::NoBoard;
    ReadInputs(card, before != c.state.status ? kChangedStatus : 0u);
}

void LibraryThread::RestartLibrary(int except_card) {
    // The library closes all cards at once: the others are opened again right after.
    std::vector<int> reopen;
    for (int card = 0; card < kCardCount; ++card) {
        if (card != except_card && InUse(cards_[card])) reopen.push_back(card);
    }
    CloseDevice();
    current_ = -1;
    const std::int64_t give_up = MonotonicUs() + kQuitWaitUs;
    for (Card& c : cards_) {
        while (c.watch.Running() && MonotonicUs() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.watch.Forget();
    }
    const std::int64_t now = MonotonicUs();
    for (int card : reopen) {
        cards_[card].restarts_us.clear();
        OpenCard(card, now);
    }
}
}  // namespace tavik::hub
