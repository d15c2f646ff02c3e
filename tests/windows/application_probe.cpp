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
    // Room for ticks that must not come.
    Sleep(300);
    SendMessageA(user->form, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    Sleep(100);
    PostMessageA(user->form, WM_CLOSE, 0, 0);
    SetEvent(user->done);
    return 0;
}

}  // namespace

int main() {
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
    const HANDLE thread = CreateThread(nullptr, 0, PlayUser, &user, 0, nullptr);
    if (!Check(thread != nullptr && user.done != nullptr, "user thread")) return 1;
    app.Run();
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
    Check(changes == 1, "a device-change message runs the change handler once",
          std::to_string(changes));
    Check(backend.polls > 1, "backends without notification are polled",
          std::to_string(backend.polls));
    Check(app.Terminated(), "closing the main window ends the loop");

    std::printf("window framework: %d failed\n", probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
