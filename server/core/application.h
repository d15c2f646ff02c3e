// The server's window framework: one thread and one message loop that delivers the tick timer
// and device-change events one at a time, a main window that is shown or hidden, modal message
// boxes and the standard handler for exceptions that escape an event. One implementation file
// per platform (application_linux.cpp, application_win.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavik {

class ExchangeServer;
class HidBackend;

enum class MessageIcon { None, Error };

class Application {
  public:
    using Handler = std::function<void()>;

    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Sets the loop up. `title` is the application title (the program file's name without
    // directory or extension), the caption of ShowException. Returns false when the platform
    // refuses; the loop cannot run then.
    bool Initialize(const char* title);
    const char* Title() const;

    // The main window. Where there is no visible window, shown and hidden are state only.
    void ShowMainWindow();
    void HideMainWindow();
    bool MainWindowVisible() const;
    // Tells the application to terminate: Run() returns as soon as the handler that is running
    // has returned, and no further handler runs.
    void CloseMainWindow();
    bool Terminated() const;

    // ListBox1 as the main window shows it. Where there is no visible window there is nothing to
    // show, and the form's own list is all there is.
    void ShowListBox(const std::vector<std::string>& lines);

    // Ends the application (closes the main window) once the process that started this one has
    // ended: nobody can reach the server any more. False when the platform cannot watch it.
    // Where the starter handed over a bell (Linux, server_start.h), its rings count as the
    // doorbell's from then on.
    bool WatchStarter();

    // The one tick timer. StartTimer arms it (re-arms it when armed) to expire once after
    // `interval_ms`; the expiry runs the timer handler on the loop thread. Returns false when the
    // platform cannot arm it. StopTimer disarms it and drops an expiry not yet delivered.
    void SetTimerHandler(Handler on_timer);
    bool StartTimer(int interval_ms, int resolution_ms);
    void StopTimer();
    // The resolutions the platform timer accepts, in milliseconds.
    void TimerResolutionRange(int* min_ms, int* max_ms) const;

    // Device changes: the loop watches the backends (each NotifyFd(), or Poll() about every
    // 20 ms for backends without one; on Windows also WM_DEVICECHANGE) and runs `on_change` when
    // the devices may have changed. The backends must outlive the loop.
    void WatchDevices(const std::vector<HidBackend*>& backends, Handler on_change);

    // The doorbell of the fast exchange. While `doorbell` listens (it may start listening later;
    // the loop looks before every wait), the loop waits on it with the other events, and a ring
    // of this user runs the armed timer's expiry at once: an early tick. The timer itself goes
    // on as before. At most one early tick per turn of the loop, after that turn's timer and
    // device events, so rings cannot starve them. `doorbell` must outlive the loop; null stops.
    void WatchDoorbell(ExchangeServer* doorbell);
    // True while the timer handler runs as such an early tick (a ring brought it), false while
    // it runs for the timer's own expiry.
    bool TickRung() const;

    // Runs the loop until the main window is closed. An exception that escapes a handler goes to
    // ShowException and the loop goes on.
    void Run();

    // A modal message box with an OK button. A '\r' in the text is a line break. On Linux the
    // caption and the text go to standard error.
    void ShowMessage(const char* caption, const char* text, MessageIcon icon = MessageIcon::None);
    // The standard exception handler: a message box with an error icon, Title() as caption and
    // the message with a full stop appended.
    void ShowException(const char* message);

    // For a server that can no longer serve (no share block, or an exception escaped a tick and
    // left the tick timer stopped), once its message is shown. Where no person can close the
    // main window (no window on Linux, a hidden one on Windows) nothing else would ever end it:
    // the application terminates and Failed() turns true. A window on screen stays until closed.
    // The loop calls it itself after an exception that left the tick timer stopped.
    void EndIfNoOneCanClose();
    bool Failed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik
