// The server's window framework on Windows, driven directly: the main window, the tick timer
// (an expiry not yet delivered is dropped by StopTimer), an exception escaping the tick shown by
// the standard handler with the timer left stopped, device-change messages, and closing.
//
// A second thread plays the user: it reads and dismisses the message box and sends the window
// messages, as another program would.
//
// Exit status 0 when every check passed.
#include <windows.h>
// windows.h first.
#include <dbt.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application.h"
#include "device_events_win.h"
#include "hid_backend.h"
#include "probe_util.h"

using probe::Check;

namespace {

// A backend whose only job is to say whether the loop asked it about changes.
class CountingBackend : public tavik::HidBackend {
  public:
    const char* Name() const override { return "counting"; }
    void List(std::vector<tavik::HidDeviceInfo>&) override {}
    std::unique_ptr<tavik::HidHandle> Open(const tavik::HidDeviceInfo&) override { return nullptr; }
    // Reports a change exactly when a device message has come since the last look.
    bool Poll() override {
        ++polls;
        const unsigned events = tavik::DeviceEventCount();
        const bool changed = events != seen;
        seen = events;
        return changed;
    }
    int polls = 0;
    unsigned seen = 0;
};

struct Seen {
    std::string caption;
    std::string text;
    bool icon = false;
    bool found = false;
};

// The user's side of the exception test: read the error box, click OK, then (after the loop has
// had time for further ticks) send a device change and close the window.
struct User {
    HWND form = nullptr;
    bool close = true;  // after the box: a device change, then close the window
    Seen box;
    HANDLE done = nullptr;
};

DWORD WINAPI PlayUser(void* context) {
    auto* user = static_cast<User*>(context);
    const DWORD self = GetCurrentProcessId();
    const HWND dialog = probe::WaitProcessWindow(self, "#32770", 20000);
    if (dialog != nullptr) {
        const DWORD start = GetTickCount();
        while (!(IsWindowVisible(dialog) && GetDlgItem(dialog, 0xFFFF) != nullptr) &&
               GetTickCount() - start < 10000) {
            Sleep(20);
        }
        user->box.found = true;
        user->box.caption = probe::Text(dialog);
        user->box.text = probe::Text(GetDlgItem(dialog, 0xFFFF));
        const HWND icon = GetDlgItem(dialog, 0x0440);
        user->box.icon =
            icon != nullptr && IsWindowVisible(icon) && SendMessageA(icon, STM_GETICON, 0, 0) != 0;
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    }
    if (user->close) {
        // Room for ticks that must not come.
        Sleep(300);
        SendMessageA(user->form, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
        Sleep(100);
        PostMessageA(user->form, WM_CLOSE, 0, 0);
    }
    SetEvent(user->done);
    return 0;
}

// Closing the main window leaves the thread's quit message for the loop, which ends before it
// takes it; the next Application on this thread must not find it.
void DropQuitMessage() {
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

// Closes the window when the loop has not ended within the bound.
struct Watchdog {
    HWND form;
    HANDLE done;
};

DWORD WINAPI CloseWhenLate(void* context) {
    auto* w = static_cast<Watchdog*>(context);
    if (WaitForSingleObject(w->done, 15000) == WAIT_TIMEOUT) PostMessageA(w->form, WM_CLOSE, 0, 0);
    return 0;
}

// The window on screen: returns non-zero when the framework cannot be set up at all.
int RunShownWindow() {
    tavik::Application app;
    if (!Check(app.Initialize("AppProbe"), "the framework sets up")) return 1;
    Check(std::string(app.Title()) == "AppProbe", "title kept");

    const HWND form = FindWindowA("TForm1", "Form1");
    Check(form != nullptr, "main window Form1 of class TForm1");
    Check(form != nullptr && !IsWindowVisible(form) && !app.MainWindowVisible(),
          "not visible until shown");
    app.ShowMainWindow();
    Check(form != nullptr && IsWindowVisible(form) && app.MainWindowVisible(), "shown");
    app.HideMainWindow();
    Check(form != nullptr && !IsWindowVisible(form) && !app.MainWindowVisible(), "hidden again");

    int min_ms = 0;
    int max_ms = 0;
    app.TimerResolutionRange(&min_ms, &max_ms);
    Check(min_ms >= 1 && min_ms <= 10 && max_ms >= min_ms, "timer resolution range",
          std::to_string(min_ms) + ".." + std::to_string(max_ms));

    // An expiry that is posted but not yet delivered when the timer is stopped never runs.
    int ticks = 0;
    app.SetTimerHandler([&] { ++ticks; });
    Check(app.StartTimer(10, 1), "timer starts");
    Sleep(100);  // expired: its message waits in the queue, the loop is not running
    app.StopTimer();
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    Check(ticks == 0, "a stopped timer's queued expiry is dropped", std::to_string(ticks));

    // The tick: the first one throws and does not restart the timer; the standard handler shows
    // the message with a full stop, under the title, with an error icon; no later tick comes.
    // With the window on screen the loop goes on until a person closes it.
    app.ShowMainWindow();
    CountingBackend backend;
    backend.seen = tavik::DeviceEventCount();
    int changes = 0;
    app.WatchDevices({&backend}, [&] { ++changes; });
    app.SetTimerHandler([&] {
        ++ticks;
        throw std::runtime_error("Tick failed");
    });
    Check(app.StartTimer(10, 1), "timer starts again");

    User user;
    user.form = form;
    user.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, PlayUser, &user, 0, nullptr);
    if (!Check(thread != nullptr && user.done != nullptr, "user thread")) return 1;
    app.Run();
    DropQuitMessage();
    WaitForSingleObject(user.done, 30000);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(user.done);

    Check(user.box.found, "the exception is shown in a message box");
    Check(user.box.caption == "AppProbe", "its caption is the title", user.box.caption);
    Check(user.box.text == "Tick failed.", "its text is the message with a full stop",
          user.box.text);
    Check(user.box.icon, "it shows the error icon");
    Check(ticks == 1, "no tick after the one that threw", std::to_string(ticks) + " ticks");
    Check(changes == 1, "with the window shown the loop goes on: a device change runs once",
          std::to_string(changes));
    Check(backend.polls > 1, "backends without notification are polled",
          std::to_string(backend.polls));
    Check(app.Terminated() && !app.Failed(), "closing the main window ends the loop");
    return 0;
}

// A hidden window (a claimed server's) can be closed by nobody: once the message of a tick that
// threw is dismissed, the loop ends by itself, as failed. A tick that throws with the timer
// started again has lost nothing: the loop goes on.
void HiddenWindowEndsAfterAnExceptionThatStopsTheTick() {
    for (const bool rearm : {false, true}) {
        const std::string which = rearm ? " (timer started again)" : "";
        tavik::Application app;
        if (!Check(app.Initialize("AppProbe"), "the framework sets up again" + which)) return;
        const HWND form = FindWindowA("TForm1", "Form1");
        app.ShowMainWindow();
        app.HideMainWindow();
        int ticks = 0;
        app.SetTimerHandler([&] {
            if (++ticks > 1) return;
            if (rearm) (void)app.StartTimer(10, 1);
            throw std::runtime_error("Tick failed");
        });
        Check(app.StartTimer(10, 1), "timer starts" + which);
        User user;
        user.form = form;
        user.close = rearm;  // without the mend nobody would close it but the user thread
        user.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const HANDLE thread = CreateThread(nullptr, 0, PlayUser, &user, 0, nullptr);
        if (!Check(thread != nullptr && user.done != nullptr, "user thread")) return;
        // Bounded: a loop that does not end is closed after the check has failed.
        const HANDLE watchdog_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Watchdog watchdog{form, watchdog_done};
        const HANDLE guard = CreateThread(nullptr, 0, CloseWhenLate, &watchdog, 0, nullptr);
        app.Run();
        DropQuitMessage();
        SetEvent(watchdog_done);
        WaitForSingleObject(user.done, 30000);
        WaitForSingleObject(thread, 5000);
        WaitForSingleObject(guard, 5000);
        CloseHandle(guard);
        CloseHandle(thread);
        CloseHandle(user.done);
        CloseHandle(watchdog_done);
        Check(user.box.found && user.box.text == "Tick failed.", "the exception is shown" + which,
              user.box.text);
        if (rearm) {
            Check(!app.Failed() && ticks > 1, "the loop goes on with the timer started again",
                  std::to_string(ticks) + " ticks");
        } else {
            Check(app.Terminated() && app.Failed(),
                  "with the window hidden the loop ends by itself, as failed, once it is shown");
        }
    }
}

}  // namespace

int main() {
    if (RunShownWindow() != 0) return 1;
    HiddenWindowEndsAfterAnExceptionThatStopsTheTick();
    std::printf("window framework: %d failed\n", probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
