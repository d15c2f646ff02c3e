// Supervision: the servers the hub started, restarted when they end, left alone when taken.
#include <algorithm>
#include <chrono>
#include <thread>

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
    return lib_.OpenDevice(card) != -2;
}

EndVerdict JudgeServerEnd(const BlockLook& look, std::int32_t our_token, bool waited_enough) {
    // Nothing to go by: nobody is known to have taken the card, so it is ours to serve.
    if (!look.readable) return EndVerdict::Restart;
    if (look.claim_token != 0 && look.claim_token != our_token) return EndVerdict::Taken;
    // Prepared anew and not claimed: another program's library is starting its server. Our
    // library prepares only when the hub opens the card, which it has not done since.
    if (look.prepared && !look.claimed && !waited_enough) return EndVerdict::NotYet;
    return EndVerdict::Restart;
}

bool LibraryThread::ServerGone(int card) {
    if (cards_[card].watching && lib_.ServerRunning(card)) return false;
    ServerEnded(card);
    return true;
}

void LibraryThread::ServerEnded(int card) {
    Card& c = cards_[card];
    lib_.ForgetServer(card);
    c.watching = false;
    if (c.ended_at_us == 0) c.ended_at_us = MonotonicUs();
}

bool LibraryThread::JudgeEndedServer(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    switch (JudgeServerEnd(lib_.LookAtBlock(card), c.claim_token,
                           now_us - c.ended_at_us >= kJudgeDelayUs)) {
        case EndVerdict::NotYet:
            return false;
        case EndVerdict::Taken:
            c.ended_at_us = 0;
            SetStatus(card, CardStatus::Taken);
            return true;
        case EndVerdict::Restart:
            break;
    }
    c.ended_at_us = 0;
    // Our server died: start it again, outputs first.
    OpenCard(card, now_us);
    return true;
}

void LibraryThread::OpenCard(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    lib_.ForgetServer(card);
    c.watching = false;
    c.ended_at_us = 0;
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
    std::int32_t result = lib_.OpenDevice(card);
    // The first call may only have found that the server it knew has ended.
    if (result == -2) result = lib_.OpenDevice(card);
    if (result == -2 || !lib_.WatchServer(card)) {
        current_ = -1;
        c.retry_at_us = now_us + kRetryUs;
        SetStatus(card, CardStatus::NoServer);
        return;
    }
    c.watching = true;
    // Its claim is what tells our server from another program's later on.
    c.claim_token = lib_.LookAtBlock(card).claim_token;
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
    lib_.CloseDevice();
    current_ = -1;
    const std::int64_t give_up = MonotonicUs() + kQuitWaitUs;
    for (int card = 0; card < kCardCount; ++card) {
        Card& c = cards_[card];
        while (c.watching && lib_.ServerRunning(card) && MonotonicUs() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        lib_.ForgetServer(card);
        c.watching = false;
    }
    const std::int64_t now = MonotonicUs();
    for (int card : reopen) {
        cards_[card].restarts_us.clear();
        OpenCard(card, now);
    }
}
}  // namespace tavik::hub
