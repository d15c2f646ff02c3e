// The one thread that calls libTavikD. The library has one current card per process, so every
// call, for every card, goes through here: the poller reads each open card at the set rate, and
// the requests of the adapters are carried out in the order they came, between polls.
//
// It also keeps the cards' outputs as the hub set them, so that they can be applied again when
// a card's server had to be started anew or a board came back, before anything else reaches the
// board. A server that ended is told apart from a card that another application took over (its
// server claimed the block our library prepared): the first is restarted, the second is left
// alone until asked. Only the card's share block decides that (JudgeServerEnd), never which
// processes run.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "card_control.h"
#include "card_library.h"
#include "event_hub.h"
#include "saved_state.h"

namespace tavik::hub {

class LibraryThread : public CardControl {
  public:
    LibraryThread(CardLibrary& library, EventHub& events, int poll_hz, bool auto_open = false);
    ~LibraryThread() override;
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // Before Start: the outputs and debounce times the hub had set before it was restarted,
    // applied as the cards open (before anything else reaches their boards), and where what is set
    // from now on is kept.
    void Restore(const SavedState& state);
    void KeepIn(StateMemory* memory);

    void Start();
    // Ends the thread and stops the servers it started. Requests still waiting end Stopped.
    void Stop();

    RequestResult Call(const CardRequest& request, std::chrono::milliseconds timeout) override;

    // Board presence per card address, from the board listing.
    void SetPresence(const std::array<bool, kCardCount>& present);

    static constexpr std::size_t kMaxWaiting = 256;

  private:
    struct Pending;
    struct Card {
        CardState state;
        bool watching = false;         // our server of this card is watched
        std::int32_t claim_token = 0;  // the block's token once our server claimed it
        std::int64_t ended_at_us = 0;  // our server was seen ended at this time, not yet judged
        std::int64_t retry_at_us = 0;  // no-server: next try
        std::vector<std::int64_t> restarts_us;  // recent restarts, to stop a crash loop
        std::vector<std::int64_t> reapply_at_us;
        bool closed_by_request = false;  // not opened again when its board comes
    };

    void Run();
    void Carry(Pending& pending);
    void PollCard(int card, std::int64_t now_us);
    void Timers(std::int64_t now_us);
    void ApplyPresence(const std::array<bool, kCardCount>& present, std::int64_t now_us);

    bool InUse(const Card& card) const;
    bool MakeCurrent(int card);
    bool ServerGone(int card);
    // Our server of `card` is no longer ours (ended or replaced): the verdict follows.
    void ServerEnded(int card);
    // The one place that decides between a restart and a card taken; true when the card is
    // served again (or taken), false when the verdict waits.
    bool JudgeEndedServer(int card, std::int64_t now_us);
    void OpenCard(int card, std::int64_t now_us);
    void RestartLibrary(int except_card);
    void ApplyKnownOutputs(int card);
    // A ReadAll of the current card, or the values of one just made, taken into its state.
    void ReadInputs(int card, unsigned changed);
    void TakeInputs(int card, const std::int32_t values[8], unsigned changed);
    void Publish(int card, unsigned changed);
    void SetStatus(int card, CardStatus status, unsigned changed = 0);

    CardLibrary& lib_;
    EventHub& events_;
    std::int64_t period_us_;
    bool auto_open_;
    StateMemory* memory_ = nullptr;
    std::array<Card, kCardCount> cards_;
    int current_ = -1;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Pending>> queue_;
    bool presence_pending_ = false;
    std::array<bool, kCardCount> presence_{};
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavik::hub
