// The fast exchange beside the share block: a doorbell that wakes a card's server right after a
// post, and an answer signal that wakes a library waiting for the acknowledgement. Both are hints
// only. The block and its protocol stay as they are: a ring never carries data, a library that
// does not ring is served on the server's next tick, and a waiter re-reads CommandWord at least
// every millisecond, so a server that never signals is still followed.
//
// One implementation file per platform: Linux uses a datagram socket per card in the user's private
// directory (rings of other users are dropped), or the bell the library hands the server it starts,
// and a futex on CommandWord in the shared mapping; Windows uses two named events per card in the
// session's namespace.
#pragma once

#include <cstdint>

namespace tavik {

// Client side, one per card address. Nothing here allocates, locks or starts a thread.
class ExchangeClient {
  public:
    ExchangeClient() = default;
    ~ExchangeClient() { Close(); }
    ExchangeClient(const ExchangeClient&) = delete;
    ExchangeClient& operator=(const ExchangeClient&) = delete;

    // Sets up the doorbell and answer wait of `card`. False when the platform refuses; Ring then
    // does nothing and WaitForAnswer only sleeps out its bound.
    bool Open(int card);
    void Close();

    // Wakes the card's server, if one listens. Never blocks.
    void Ring();

    // A bell for the server about to be started, to be handed to it: rings go to that bell
    // alone from now on. -1 where the platform has none; rings then go to the doorbell.
    std::intptr_t NewBell();
    // The server that was handed the bell is gone: the bell is closed, rings use the doorbell.
    void DropBell();

    // Blocks while `*command_word` still holds `seen`, until the server's answer signal or
    // `timeout_us` (clamped to 1..1000) has passed, whichever comes first. May return early.
    void WaitForAnswer(std::int32_t* command_word, std::int32_t seen, int timeout_us);

  private:
    int card_ = -1;
    std::intptr_t ring_ = -1;                     // Linux: socket; Windows: event handle
    [[maybe_unused]] std::intptr_t answer_ = -1;  // Windows only: event handle
    [[maybe_unused]] std::intptr_t bell_ = -1;    // Linux only: the started server's bell
};

// Server side of one card: the doorbell it listens on and the answer signal it gives.
class ExchangeServer {
  public:
    ExchangeServer() = default;
    ~ExchangeServer() { Close(); }
    ExchangeServer(const ExchangeServer&) = delete;
    ExchangeServer& operator=(const ExchangeServer&) = delete;

    // Starts listening on the doorbell of `card`, taking it over from a server that ended or is
    // ending. False when it cannot; call again later.
    bool Listen(int card);
    bool Listening() const { return ring_ != -1; }
    void Close();

    // What the event loop waits on: a descriptor (Linux) or an event handle (Windows); -1 when
    // not listening.
    std::intptr_t WaitHandle() const { return ring_; }

    // Empties the doorbell without blocking. True when at least one ring of this user came in.
    bool TakeRings();

    // Wakes every library waiting on `command_word` (call after the acknowledgement). Usable
    // without Listen: only the card of the last Listen or Prepare is needed.
    void Answered(std::int32_t* command_word);
    // Sets up the answer signal alone (Windows needs its event); Listen does this too.
    bool Prepare(int card);

  private:
    int card_ = -1;
    std::intptr_t ring_ = -1;
    [[maybe_unused]] std::intptr_t answer_ = -1;  // Windows only
};

}  // namespace tavik
