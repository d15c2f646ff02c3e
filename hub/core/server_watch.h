// Our own server of a card, the child process the library started: whether it still runs. What
// it says decides only that; who holds the card is read from its share block.
// One implementation file per platform.
#pragma once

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
    void Forget();

  private:
    int card_ = -1;
    long pid_ = 0;
    int handle_ = -1;
};

}  // namespace tavik::hub
