// The interactive terminal of tavik-sim's panel: raw keys in, ANSI text out. One implementation
// file per platform (terminal_linux.cpp, terminal_win.cpp).
#pragma once

#include <string>

namespace tavik {

enum Key : int {
    kKeyNone = -1,  // nothing within the wait
    kKeyEnd = -2,   // input closed or broken: leave the panel
    kKeyUp = 0x100,
    kKeyDown,
    kKeyLeft,
    kKeyRight,
    kKeyBackTab,
};

class Terminal {
  public:
    Terminal() = default;
    ~Terminal() { Restore(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Raw keys, no echo, alternate screen, hidden cursor. False (with `error` set) when the input
    // or output is not a terminal. Restore() undoes it; so do the destructor and every signal
    // that would end the process.
    bool Enter(std::string& error);
    void Restore();

    // Waits up to `timeout_ms` for one key: a character, one of Key, kKeyNone or kKeyEnd.
    int ReadKey(int timeout_ms);
    void Size(int& rows, int& columns) const;
    bool Write(const std::string& text);

  private:
    bool entered_ = false;
    unsigned char pending_[32] = {};  // bytes read but not yet returned as keys
    int pending_count_ = 0;
};

}  // namespace tavik
