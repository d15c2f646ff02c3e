// The panel's terminal on a Windows console: key events from the console input buffer, ANSI text
// out through the console's virtual terminal processing.
#include <windows.h>

#include "terminal.h"

namespace tavik {
namespace {

// Switches to the alternate screen, hides the cursor, then homes it and clears. kLeaveScreen
// resets attributes, shows the cursor and returns to the main screen, so the earlier console
// contents reappear.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The console modes Enter found and Restore puts back. They are file-wide, so all Terminal objects
// in the process share one saved pair.
DWORD g_saved_input_mode = 0;
DWORD g_saved_output_mode = 0;

// Loops because one WriteFile may take only part of the text, and caps each call because its count
// is a DWORD: 150000 bytes go out as 65536, 65536 and 18928 if each call takes its full chunk. A
// write of zero bytes counts as failure, so the loop cannot spin.
bool WriteAll(HANDLE out, const char* text, std::size_t length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (!WriteFile(out, text, chunk, &written, nullptr) || written == 0) return false;
        text += written;
        length -= written;
    }
    return true;
}

}  // namespace

bool Terminal::Enter(std::string& error) {
    if (entered_) return true;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // GetConsoleMode fails on a file or pipe, which is how redirected input or output is turned
    // down. Both modes are read before either is changed.
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || in == nullptr ||
        out == nullptr || !GetConsoleMode(in, &g_saved_input_mode) ||
        !GetConsoleMode(out, &g_saved_output_mode)) {
        error = "the panel needs a console on standard input and output";
        return false;
    }
    // Keys one at a time, no echo; Ctrl-C arrives as a key and the panel leaves by itself.
    const DWORD input_mode =
        g_saved_input_mode &
        ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(in, input_mode)) {
        error = "cannot set the console to raw input";
        return false;
    }
    // Consoles without virtual terminal processing show the sequences as text; nothing breaks.
    (void)SetConsoleMode(
        out, g_saved_output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // Set only once the input mode has changed, so Restore does nothing after a failed Enter.
    entered_ = true;
    WriteAll(out, kEnterScreen, sizeof kEnterScreen - 1);
    return true;
}

void Terminal::Restore() {
    if (!entered_) return;
    entered_ = false;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // Must go out before the saved output mode returns: that mode may lack virtual terminal
    // processing, and the sequence would then show as text.
    WriteAll(out, kLeaveScreen, sizeof kLeaveScreen - 1);
    (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode);
    (void)SetConsoleMode(out, g_saved_output_mode);
}

// Takes one input record per call. Key releases, mouse and resize records also end the wait, so
// kKeyNone does not prove that the timeout has passed. Zero or a negative timeout just polls.
int Terminal::ReadKey(int timeout_ms) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD state =
        WaitForSingleObject(in, timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0);
    if (state == WAIT_TIMEOUT) return kKeyNone;
    if (state != WAIT_OBJECT_0) return kKeyEnd;
    INPUT_RECORD record{};
    DWORD count = 0;
    if (!ReadConsoleInputA(in, &record, 1, &count)) return kKeyEnd;
    if (count == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
        return kKeyNone;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    switch (key.wVirtualKeyCode) {
        case VK_UP:
            return kKeyUp;
        case VK_DOWN:
            return kKeyDown;
        case VK_LEFT:
            return kKeyLeft;
        case VK_RIGHT:
            return kKeyRight;
        case VK_TAB:
            if (key.dwControlKeyState & SHIFT_PRESSED) return kKeyBackTab;
            break;
        default:
            break;
    }
    // The unsigned cast keeps bytes above 127 positive: 0xE9 gives 233, not -23. Plain Tab comes
    // through here as 9; keys without a character, such as Shift alone, give 0 and so kKeyNone.
    const unsigned char c = static_cast<unsigned char>(key.uChar.AsciiChar);
    return c != 0 ? static_cast<int>(c) : static_cast<int>(kKeyNone);
}

void Terminal::Size(int& rows, int& columns) const {
    rows = 24;
    columns = 80;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) &&
        info.srWindow.Bottom > info.srWindow.Top && info.srWindow.Right > info.srWindow.Left) {
        // Measures the visible window, not the scrollback buffer. Its edges are inclusive, so Top
        // 0 and Bottom 29 make 30 rows.
        rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        columns = info.srWindow.Right - info.srWindow.Left + 1;
    }
}

bool Terminal::Write(const std::string& text) {
    return WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
}

}  // namespace tavik
