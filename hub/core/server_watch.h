// Watching the I/O servers through the process table: the library does not say whether the
// server of a card still runs, nor whether another application's server has replaced it, and
// the hub must tell those two apart (restart the one, leave the other alone).
// One implementation file per platform.
#pragma once

#include <atomic>
#include <thread>

namespace tavik::hub {

class ServerWatch {
  public:
    ServerWatch() = default;
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    // Starts watching the running server of `card` that this process started. False when
    // there is none.
    bool Find(int card);
    // True while the watched server runs; false when it has ended or none is watched.
    bool Running() const;
    bool Watching() const { return pid_ > 0; }
    // After it ended: true when it ended by itself (a server replaced by another application's
    // does), false when a signal ended it or it cannot be told any more.
    bool EndedByItself() const;
    void Forget();

  private:
    void Wait();

    int card_ = -1;
    long pid_ = 0;
    int handle_ = -1;
    // A thread of its own sees the end at once and notes how it ended, before the library's
    // next look (it waits 10 ms for an answer before it looks) collects the process.
    std::thread waiter_;
    std::atomic<bool> stop_{false};
    std::atomic<int> ending_{0};  // 0 not seen, 1 by itself, 2 by a signal
};

// True when a server of `card` runs that this process did not start (same user).
bool ForeignServerRunning(int card);

}  // namespace tavik::hub
