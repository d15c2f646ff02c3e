#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "terminal.h"

namespace tavik {
namespace {

// What a signal handler needs to put the terminal back; set before the handlers are installed.
termios g_saved;
volatile sig_atomic_t g_raw = 0;

// Alternate screen, hidden cursor and no line wrap (long lines are clipped), then cleared.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[H\x1b[2J";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
                                  SIGABRT, SIGSEGV, SIGBUS, SIGFPE,  SIGILL};

bool WriteAll(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Async-signal-safe: tcsetattr and write only.
void RestoreNow() {
    if (!g_raw) return;
    g_raw = 0;
    (void)WriteAll(kLeaveScreen, sizeof kLeaveScreen - 1);
    // On the way out there is nothing better to do when the terminal refuses.
    (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
}

// Back to the default actions; setting a default action on a valid signal cannot fail.
void ResetSignals() {
    for (int s : kEndingSignals) (void)std::signal(s, SIG_DFL);
}

void OnEndingSignal(int signal_number) {
    RestoreNow();
    // Then end as the signal would have ended the process.
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

}  // namespace

bool Terminal::Enter(std::string& error) {
    if (entered_) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "the panel needs a terminal on standard input and output";
        return false;
    }
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kEndingSignals) {
        if (sigaction(s, &action, nullptr) != 0) {
            error = std::string("cannot catch signals: ") + std::strerror(errno);
            ResetSignals();
            return false;
        }
    }

    termios raw = g_saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    // Without ISIG, Ctrl-C and Ctrl-Z arrive as keys and the panel leaves or ignores them itself.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    g_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        g_raw = 0;
        error = std::string("cannot set the terminal to raw mode: ") + std::strerror(errno);
        ResetSignals();
        return false;
    }
    WriteAll(kEnterScreen, sizeof kEnterScreen - 1);
    entered_ = true;
    return true;
}

void Terminal::Restore() {
    if (!entered_) return;
    entered_ = false;
    RestoreNow();
    ResetSignals();
}

int Terminal::ReadKey(int timeout_ms) {
    if (pending_count_ == 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready < 0) return errno == EINTR ? kKeyNone : kKeyEnd;
        if (ready == 0) return kKeyNone;
        if (p.revents & (POLLERR | POLLNVAL)) return kKeyEnd;
        const ssize_t n = read(STDIN_FILENO, pending_, sizeof pending_);
        if (n < 0) return errno == EINTR || errno == EAGAIN ? kKeyNone : kKeyEnd;
        if (n == 0) return (p.revents & POLLHUP) ? kKeyEnd : kKeyNone;
        pending_count_ = static_cast<int>(n);
    }
    int used = 1;
    int key = pending_[0];
    // Arrow keys arrive as one escape sequence: ESC [ letter (or ESC O letter).
    if (key == 0x1b && pending_count_ >= 3 && (pending_[1] == '[' || pending_[1] == 'O')) {
        used = 3;
        switch (pending_[2]) {
            case 'A':
                key = kKeyUp;
                break;
            case 'B':
                key = kKeyDown;
                break;
            case 'C':
                key = kKeyRight;
                break;
            case 'D':
                key = kKeyLeft;
                break;
            case 'Z':
                key = kKeyBackTab;
                break;
            default:
                key = kKeyNone;
                break;
        }
    }
    pending_count_ -= used;
    std::memmove(pending_, pending_ + used, static_cast<std::size_t>(pending_count_));
    return key;
}

void Terminal::Size(int& rows, int& columns) const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    } else {
        rows = 24;
        columns = 80;
    }
}

bool Terminal::Write(const std::string& text) {
    return WriteAll(text.data(), text.size());
}

}  // namespace tavik
