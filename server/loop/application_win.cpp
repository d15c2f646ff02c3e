// The window framework on Windows: the hidden main window Form1 (class TForm1) with its ListBox1,
// a message loop, the tick from a one-shot multimedia timer posted as message 0x580 to the
// timer's own message window, device changes from WM_DEVICECHANGE (registered for the HID
// interface class) and a 20 ms watch timer for backends that have no notification of their own,
// and message boxes.
//
// The multimedia timer runs its callback on a thread of the system; the callback only posts the
// message, so every handler runs on the loop thread. SetTimer alone is too coarse for 10 ms.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <dbt.h>
#include <mmsystem.h>
#include <tlhelp32.h>

// The HID headers of MinGW-w64 carry no C++ linkage guard.
// clang-format off
extern "C" {
#include <hidusage.h>
#include <hidpi.h>
#include <hidsdi.h>
}
// clang-format on

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "application.h"
#include "device_events_win.h"
#include "fast_exchange.h"
#include "hid_backend.h"
#include "owned_handle.h"
#include "tick_guard.h"

namespace tavik {

namespace {

constexpr UINT kTickMessage = WM_USER + 0x180;  // 0x580
constexpr UINT_PTR kWatchTimerId = 1;
constexpr UINT kWatchIntervalMs = 20;
constexpr int kListBoxId = 100;
// The loop wakes at least this often even when nothing happens.
constexpr DWORD kLoopWakeMs = 1000;

constexpr char kFormClass[] = "TForm1";
constexpr char kFormCaption[] = "Form1";
constexpr char kTimerClass[] = "TavikFastTimerWindow";

// Read by the timer callback on the system's timer thread; written only while no timer runs.
HWND g_timer_window = nullptr;

void CALLBACK TimerExpired(UINT /*id*/, UINT /*message*/, DWORD_PTR sequence, DWORD_PTR /*unused*/,
                           DWORD_PTR /*unused*/) {
    // Nothing to report to from this thread when the queue is full; the tick is then lost, as
    // a timer that fires into a dead window would be.
    (void)PostMessageA(g_timer_window, kTickMessage, static_cast<WPARAM>(sequence), 0);
}

// What the window procedures need; Application::Impl is this and nothing more.
struct Loop {
    Application* app = nullptr;
    std::string title;
    HINSTANCE instance = nullptr;
    HWND form = nullptr;
    HWND list_box = nullptr;
    HWND timer_window = nullptr;
    HFONT font = nullptr;
    bool form_class = false;
    bool timer_class = false;
    bool visible = false;
    bool hidden = false;  // hidden by the program: no person can close it
    bool shown_once = false;
    bool terminated = false;
    bool failed = false;
    OwnedHandle starter;  // the process that started this one, while watched

    Application::Handler on_timer;
    UINT timer_id = 0;
    DWORD_PTR timer_sequence = 0;  // the expiry that counts; older posts are dropped
    bool timer_armed = false;
    UINT period = 0;  // system timer period taken with timeBeginPeriod
    UINT min_resolution = 1;
    UINT max_resolution = 1000;

    Application::Handler on_change;
    std::vector<HidBackend*> backends;
    HDEVNOTIFY notification = nullptr;
    bool watch_timer = false;

    ExchangeServer* doorbell = nullptr;
    bool tick_rung = false;  // the running tick was brought by a ring

    template <typename F>
    void Dispatch(F&& f) {
        if (terminated) return;
        try {
            f();
        } catch (const std::exception& e) {
            app->ShowException(e.what());
        } catch (...) {
            app->ShowException("Unknown exception");
        }
    }

    void DispatchTick() {
        if (terminated) return;
        RunTickGuarded(*app, on_timer, timer_armed);
    }

    void CheckDevices() {
        bool changed = false;
        for (HidBackend* backend : backends) {
            Dispatch([&] { changed = backend->Poll() || changed; });
        }
        if (changed && on_change) Dispatch(on_change);
    }

    void Tick(WPARAM sequence) {
        // A post from a timer that was stopped (or re-armed) since is dropped.
        if (!timer_armed || sequence != timer_sequence) return;
        timer_armed = false;
        timer_id = 0;  // a one-shot event frees itself
        if (on_timer) DispatchTick();
    }
};

Loop* LoopOf(HWND window) {
    return reinterpret_cast<Loop*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    Loop* d = LoopOf(window);
    if (d != nullptr) {
        switch (message) {
            case WM_CLOSE:
                // Closing the main window ends the application, as the quit command does.
                d->app->CloseMainWindow();
                return 0;
            case WM_TIMER:
                if (wparam == kWatchTimerId) {
                    d->CheckDevices();
                    return 0;
                }
                break;
            case WM_DEVICECHANGE:
                if (wparam == DBT_DEVNODES_CHANGED || wparam == DBT_DEVICEARRIVAL ||
                    wparam == DBT_DEVICEREMOVECOMPLETE) {
                    NoteDeviceEvent();
                    d->CheckDevices();
                }
                return TRUE;
            default:
                break;
        }
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

LRESULT CALLBACK TimerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (message == kTickMessage) {
        if (Loop* d = LoopOf(window)) d->Tick(wparam);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

struct Application::Impl : Loop {};

Application::Application() : impl_(std::make_unique<Impl>()) {
    impl_->app = this;
}

Application::~Application() {
    Impl& d = *impl_;
    StopTimer();
    if (d.watch_timer) KillTimer(d.form, kWatchTimerId);
    if (d.notification != nullptr) UnregisterDeviceNotification(d.notification);
    d.starter.reset();
    if (d.timer_window != nullptr) DestroyWindow(d.timer_window);
    g_timer_window = nullptr;
    if (d.form != nullptr) DestroyWindow(d.form);  // takes ListBox1 with it
    if (d.font != nullptr) DeleteObject(d.font);
    if (d.period != 0) timeEndPeriod(d.period);
    if (d.timer_class) UnregisterClassA(kTimerClass, d.instance);
    if (d.form_class) UnregisterClassA(kFormClass, d.instance);
}

bool Application::Initialize(const char* title) {
    Impl& d = *impl_;
    d.title = title != nullptr ? title : "";
    d.instance = GetModuleHandleA(nullptr);

    TIMECAPS caps{};
    if (timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR) {
        d.min_resolution = caps.wPeriodMin;
        d.max_resolution = caps.wPeriodMax;
    }
    // The finest system timer period, so the 10 ms tick keeps its interval.
    if (timeBeginPeriod(d.min_resolution) == TIMERR_NOERROR) d.period = d.min_resolution;

    WNDCLASSA form_class{};
    form_class.lpfnWndProc = FormProc;
    form_class.hInstance = d.instance;
    form_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    form_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form_class.lpszClassName = kFormClass;
    if (RegisterClassA(&form_class) == 0) return false;
    d.form_class = true;

    WNDCLASSA timer_class{};
    timer_class.lpfnWndProc = TimerProc;
    timer_class.hInstance = d.instance;
    timer_class.lpszClassName = kTimerClass;
    if (RegisterClassA(&timer_class) == 0) return false;
    d.timer_class = true;

    // Designed at (3, 3), 113 by 28, caption "Form1"; not visible until shown.
    d.form = CreateWindowExA(0, kFormClass, kFormCaption, WS_OVERLAPPEDWINDOW, 3, 3, 113, 28,
                             nullptr, nullptr, d.instance, static_cast<Loop*>(&d));
    if (d.form == nullptr) return false;

    d.list_box = CreateWindowExA(
        WS_EX_CLIENTEDGE, "LISTBOX", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOINTEGRALHEIGHT,
        4, 0, 201, 37, d.form, reinterpret_cast<HMENU>(kListBoxId), d.instance, nullptr);
    if (d.list_box == nullptr) return false;
    // The designed font; the system font stays when it cannot be had.
    d.font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
    if (d.font != nullptr)
        SendMessageA(d.list_box, WM_SETFONT, reinterpret_cast<WPARAM>(d.font), 0);

    d.timer_window = CreateWindowExA(0, kTimerClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     d.instance, static_cast<Loop*>(&d));
    if (d.timer_window == nullptr) return false;
    g_timer_window = d.timer_window;
    return true;
}

const char* Application::Title() const {
    return impl_->title.c_str();
}

void Application::ShowMainWindow() {
    Impl& d = *impl_;
    d.visible = true;
    d.hidden = false;
    if (d.form == nullptr) return;
    // The first show takes the show command the starter asked for (SW_RESTORE from the library).
    ShowWindow(d.form, d.shown_once ? SW_SHOW : SW_SHOWDEFAULT);
    d.shown_once = true;
}

void Application::HideMainWindow() {
    Impl& d = *impl_;
    d.visible = false;
    d.hidden = true;
    if (d.form != nullptr) ShowWindow(d.form, SW_HIDE);
}

bool Application::MainWindowVisible() const {
    const Impl& d = *impl_;
    return d.form != nullptr ? IsWindowVisible(d.form) != FALSE : d.visible;
}

void Application::CloseMainWindow() {
    Impl& d = *impl_;
    if (d.terminated) return;
    d.terminated = true;
    PostQuitMessage(0);
}

bool Application::Terminated() const {
    return impl_->terminated;
}

void Application::ShowListBox(const std::vector<std::string>& lines) {
    const HWND list = impl_->list_box;
    if (list == nullptr) return;
    // The window only shows the list; the form's own list is what the server goes by.
    (void)SendMessageA(list, LB_RESETCONTENT, 0, 0);
    for (const std::string& line : lines) {
        (void)SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    }
}

namespace {

enum class Starter { Watched, Gone, Unknown };

// Opens the process that started this one for waiting. Gone when it has ended already: its id
// is no longer listed, or names a process created after this one (the id was used again).
Starter OpenStarter(OwnedHandle* out) {
    out->reset();
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return Starter::Unknown;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot.get(), &entry); more;
         more = Process32Next(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    if (parent == 0) return Starter::Unknown;
    OwnedHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!process.valid()) {
        return GetLastError() == ERROR_INVALID_PARAMETER ? Starter::Gone : Starter::Unknown;
    }
    FILETIME parent_created{};
    FILETIME self_created{};
    FILETIME unused[3];
    if (!GetProcessTimes(process.get(), &parent_created, &unused[0], &unused[1], &unused[2]) ||
        !GetProcessTimes(GetCurrentProcess(), &self_created, &unused[0], &unused[1], &unused[2])) {
        return Starter::Unknown;
    }
    if (CompareFileTime(&parent_created, &self_created) > 0) return Starter::Gone;
    *out = std::move(process);
    return Starter::Watched;
}

}  // namespace

bool Application::WatchStarter() {
    Impl& d = *impl_;
    if (d.starter.valid()) return true;
    switch (OpenStarter(&d.starter)) {
        case Starter::Watched:
            return true;
        case Starter::Gone:
            CloseMainWindow();  // nobody can reach this server any more
            return true;
        case Starter::Unknown:
            break;
    }
    return false;
}

bool Application::Failed() const {
    return impl_->failed;
}

void Application::SetTimerHandler(Handler on_timer) {
    impl_->on_timer = std::move(on_timer);
}

bool Application::StartTimer(int interval_ms, int resolution_ms) {
    Impl& d = *impl_;
    StopTimer();
    if (d.timer_window == nullptr || interval_ms <= 0 || resolution_ms < 0) return false;
    ++d.timer_sequence;
    // The system period taken at start-up is the finest there is; a coarser resolution asked
    // for would only let the 10 ms tick drift.
    UINT resolution = static_cast<UINT>(resolution_ms);
    if (d.period != 0 && d.period < resolution) resolution = d.period;
    d.timer_id =
        timeSetEvent(static_cast<UINT>(interval_ms), resolution, TimerExpired, d.timer_sequence,
                     TIME_ONESHOT | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
    d.timer_armed = d.timer_id != 0;
    return d.timer_armed;
}

void Application::StopTimer() {
    Impl& d = *impl_;
    if (!d.timer_armed) return;
    // Fails harmlessly when the one-shot event has expired and freed itself already; its post,
    // if not yet delivered, is dropped by the sequence check.
    (void)timeKillEvent(d.timer_id);
    d.timer_armed = false;
    d.timer_id = 0;
    ++d.timer_sequence;
}

void Application::TimerResolutionRange(int* min_ms, int* max_ms) const {
    *min_ms = static_cast<int>(impl_->min_resolution);
    *max_ms = static_cast<int>(impl_->max_resolution);
}

void Application::WatchDevices(const std::vector<HidBackend*>& backends, Handler on_change) {
    Impl& d = *impl_;
    d.on_change = std::move(on_change);
    d.backends = backends;
    if (d.form == nullptr) return;
    if (d.notification == nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        // Without it the system still broadcasts DBT_DEVNODES_CHANGED to top-level windows.
        d.notification = RegisterDeviceNotificationA(d.form, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    if (!d.watch_timer)
        d.watch_timer = SetTimer(d.form, kWatchTimerId, kWatchIntervalMs, nullptr) != 0;
}

void Application::WatchDoorbell(ExchangeServer* doorbell) {
    impl_->doorbell = doorbell;
}

bool Application::TickRung() const {
    return impl_->tick_rung;
}

void Application::Run() {
    Impl& d = *impl_;
    if (d.form == nullptr) return;
    MSG message;
    while (!d.terminated) {
        // The doorbell may start listening late, so it is looked at before every wait.
        HANDLE waits[2];
        DWORD count = 0;
        DWORD bell_index = MAXDWORD;
        DWORD starter_index = MAXDWORD;
        if (d.doorbell != nullptr && d.doorbell->Listening()) {
            bell_index = count;
            waits[count++] = reinterpret_cast<HANDLE>(d.doorbell->WaitHandle());
        }
        if (d.starter.valid()) {
            starter_index = count;
            waits[count++] = d.starter.get();
        }
        const DWORD woke = MsgWaitForMultipleObjectsEx(count, waits, kLoopWakeMs, QS_ALLINPUT,
                                                       MWMO_INPUTAVAILABLE);
        if (woke == WAIT_FAILED) {
            ShowException("The message loop cannot wait");
            break;
        }
        if (woke == WAIT_OBJECT_0 + starter_index) {
            // The starting process has ended: nobody can reach this server any more.
            CloseMainWindow();
        }
        // The doorbell is an auto-reset event: the wait that saw it has taken the ring.
        const bool rung = woke == WAIT_OBJECT_0 + bell_index;
        // The messages queued now, one at a time; closing the main window ends the loop after
        // the handler that did it.
        while (!d.terminated && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                d.terminated = true;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        // The early tick: as the timer's own expiry, and only while the timer is armed (a tick
        // that stopped it for good, or a refused one, stays so). After this turn's messages, so
        // rings cannot starve them.
        if (rung && d.timer_armed && !d.terminated) {
            StopTimer();
            d.tick_rung = true;
            if (d.on_timer) d.DispatchTick();
            d.tick_rung = false;
        }
    }
    d.terminated = true;
    StopTimer();
}

void Application::ShowMessage(const char* caption, const char* text, MessageIcon icon) {
    const UINT flags = MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : 0u);
    (void)MessageBoxA(impl_->form, text != nullptr ? text : "", caption != nullptr ? caption : "",
                      flags);
}

void Application::ShowException(const char* message) {
    std::string text = message != nullptr ? message : "";
    if (text.empty() || text.back() != '.') text += '.';
    ShowMessage(Title(), text.c_str(), MessageIcon::Error);
}

void Application::EndIfNoOneCanClose() {
    Impl& d = *impl_;
    // A window on screen stays until a person closes it; a hidden one nobody can close.
    if (!d.hidden) return;
    d.failed = true;
    CloseMainWindow();
}

}  // namespace tavik
