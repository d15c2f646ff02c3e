// The window framework on Linux: one thread, one epoll loop. A one-shot timerfd carries the
// tick, each backend's notification descriptor (or a 20 ms watch timer for backends without one)
// carries device changes, and a signalfd turns SIGTERM, SIGINT and SIGHUP into closing the main
// window, so the normal end runs.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "application.h"
#include "clock.h"
#include "fast_exchange.h"
#include "hid_backend.h"
#include "owned_fd.h"
#include "server_start.h"
#include "tick_guard.h"

namespace tavik {

namespace {

constexpr int kWatchIntervalMs = 20;
// Backends without a descriptor are looked at on a turn of the loop that comes at least
// kWatchIntervalMs after the last look: with a running tick that is every second tick, so an idle
// server wakes only for its tick. The watch timer wakes the loop only when nothing else did for
// this long after a look (the tick stopped for good).
constexpr int kWatchFallbackMs = 25;
// The loop wakes at least this often even when nothing happens, so no wait is unbounded.
constexpr int kLoopWakeMs = 1000;

// epoll data tags below the backends' indices.
constexpr std::uint64_t kTagTick = 0;
constexpr std::uint64_t kTagSignal = 1;
constexpr std::uint64_t kTagWatch = 2;
constexpr std::uint64_t kTagDoorbell = 3;
constexpr std::uint64_t kTagStarter = 4;
constexpr std::uint64_t kTagBell = 5;
constexpr std::uint64_t kTagBackendBase = 16;

itimerspec Millis(int ms, bool periodic) {
    itimerspec value{};
    value.it_value.tv_sec = ms / 1000;
    value.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (periodic) value.it_interval = value.it_value;
    return value;
}

// Reads a timerfd's expiry count; false when it has not expired (disarmed meanwhile).
bool Expired(int fd) {
    std::uint64_t count = 0;
    const ssize_t n = ::read(fd, &count, sizeof count);
    return n == static_cast<ssize_t>(sizeof count) && count > 0;
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere else to report it
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Standard input, output and error that are closed are opened on /dev/null, before anything else
// is opened: the block, the doorbell or a board must never become the process's standard output.
void FillStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        OwnedFd opened(::open("/dev/null", O_RDWR));  // takes the lowest free number: fd
        // Kept as the standard descriptor it fills; one above them cannot happen and is closed.
        if (opened.get() <= STDERR_FILENO) (void)opened.release();
    }
}

// A server in a session of its own was started by the library (a shell keeps the programs it
// starts in its own session): its standard error is the application's, and the application's
// terminal is not the server's to write on, so its messages go to the system log.
bool StartedInOwnSession() {
    return ::getsid(0) == ::getpid();
}

}  // namespace

struct Application::Impl {
    std::string title;
    bool visible = false;
    bool terminated = false;
    bool failed = false;
    OwnedFd epoll_fd;
    pid_t starter = -1;  // the process that started this one, while watched
    OwnedFd tick_fd;
    OwnedFd signal_fd;
    OwnedFd watch_fd;
    OwnedFd starter_fd;
    OwnedFd bell_fd;  // the bell the library handed over, if any
    bool signals_blocked = false;
    sigset_t old_mask{};
    Handler on_timer;
    Handler on_change;
    std::vector<HidBackend*> backends;
    std::vector<HidBackend*> polled;  // backends without a descriptor
    std::int64_t next_watch_us = 0;
    ExchangeServer* doorbell = nullptr;
    int doorbell_fd = -1;  // the descriptor registered with epoll
    bool tick_armed = false;
    bool tick_rung = false;  // the running tick was brought by a ring

    // Keeps the registration in step with the doorbell, which may start listening late.
    void FollowDoorbell() {
        const int fd = doorbell != nullptr ? static_cast<int>(doorbell->WaitHandle()) : -1;
        if (fd == doorbell_fd) return;
        if (doorbell_fd >= 0)
            (void)::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, doorbell_fd, nullptr);
        doorbell_fd = -1;
        if (fd >= 0 && Add(fd, kTagDoorbell)) doorbell_fd = fd;
    }

    bool Add(int fd, std::uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        return ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    template <typename F>
    void Dispatch(Application& app, F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            app.ShowException(e.what());
        } catch (...) {
            app.ShowException("Unknown exception");
        }
    }
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application::~Application() {
    impl_->starter_fd.reset();
    impl_->bell_fd.reset();
    impl_->watch_fd.reset();
    impl_->signal_fd.reset();
    impl_->tick_fd.reset();
    impl_->epoll_fd.reset();
    if (impl_->signals_blocked) ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
}

bool Application::Initialize(const char* title) {
    FillStandardDescriptors();
    Impl& d = *impl_;
    d.title = title != nullptr ? title : "";
    d.epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!d.epoll_fd.valid()) return false;
    d.tick_fd.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!d.tick_fd.valid() || !d.Add(d.tick_fd.get(), kTagTick)) return false;

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &mask, &d.old_mask) != 0) return false;
    d.signals_blocked = true;
    d.signal_fd.reset(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!d.signal_fd.valid() || !d.Add(d.signal_fd.get(), kTagSignal)) return false;
    return true;
}

const char* Application::Title() const {
    return impl_->title.c_str();
}

void Application::ShowMainWindow() {
    impl_->visible = true;
}
void Application::HideMainWindow() {
    impl_->visible = false;
}
bool Application::MainWindowVisible() const {
    return impl_->visible;
}
void Application::CloseMainWindow() {
    impl_->terminated = true;
}
bool Application::Terminated() const {
    return impl_->terminated;
}

void Application::ShowListBox(const std::vector<std::string>& /*lines*/) {}

namespace {

// What the library handed us at `number` when its kind (as /proc names it) is `kind`, else -1 (a
// server started by other means). Ours from then on: no program we start may have it.
int Handed(int number, const char* kind) {
    char link[64];
    // Appended, not "literal" + string: GCC 12 warns falsely (-Wrestrict) on that at -O3 on armhf.
    std::string path = "/proc/self/fd/";
    path += std::to_string(number);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return -1;
    link[n] = '\0';
    if (std::strcmp(link, kind) != 0) return -1;
    if (::fcntl(number, F_SETFD, FD_CLOEXEC) != 0) return -1;
    return number;
}

// The application's process descriptor the library handed us, or -1 when what is at that number
// is something else (a server started by other means). The descriptor says when the application
// ends even if it ended before we looked; its parent process id would by then name whoever took
// the orphan in.
int HandedStarter() {
    return Handed(kStarterDescriptor, "anon_inode:[pidfd]");
}

}  // namespace

bool Application::WatchStarter() {
    Impl& d = *impl_;
    if (!d.epoll_fd.valid()) return false;
    // The bell rings like the doorbell; without it (or should it fail) the doorbell still does.
    if (OwnedFd bell(Handed(kBellDescriptor, "anon_inode:[eventfd]")); bell.valid()) {
        if (d.Add(bell.get(), kTagBell)) d.bell_fd = std::move(bell);
    }
    if (OwnedFd handed(HandedStarter()); handed.valid()) {
        if (!d.Add(handed.get(), kTagStarter)) return false;
        d.starter_fd = std::move(handed);
        d.starter = -1;
        return true;
    }
    const pid_t parent = ::getppid();
    // A process descriptor says at once when the starter ends; without one (older kernels) the
    // loop compares the parent on every turn, as an orphan is handed to another parent.
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
    if (fd.valid() && !d.Add(fd.get(), kTagStarter)) return false;
    d.starter_fd = std::move(fd);
    d.starter = parent;
    // It may have ended before the descriptor was taken.
    if (::getppid() != parent) CloseMainWindow();
    return true;
}

bool Application::Failed() const {
    return impl_->failed;
}

void Application::SetTimerHandler(Handler on_timer) {
    impl_->on_timer = std::move(on_timer);
}

bool Application::StartTimer(int interval_ms, int /*resolution_ms*/) {
    if (!impl_->tick_fd.valid() || interval_ms <= 0) return false;
    const itimerspec expiry = Millis(interval_ms, false);
    impl_->tick_armed = ::timerfd_settime(impl_->tick_fd.get(), 0, &expiry, nullptr) == 0;
    return impl_->tick_armed;
}

void Application::StopTimer() {
    // A one-shot timer whose expiry has been read is disarmed already; the tick stops it first
    // thing, and skipping the call there saves an idle server one system call per tick.
    if (!impl_->tick_fd.valid() || !impl_->tick_armed) return;
    // Disarming also drops an expiry that has not been read yet.
    const itimerspec off{};
    ::timerfd_settime(impl_->tick_fd.get(), 0, &off, nullptr);
    impl_->tick_armed = false;
}

void Application::TimerResolutionRange(int* min_ms, int* max_ms) const {
    *min_ms = 1;
    *max_ms = 1000;
}

void Application::WatchDevices(const std::vector<HidBackend*>& backends, Handler on_change) {
    Impl& d = *impl_;
    d.on_change = std::move(on_change);
    d.backends = backends;
    d.polled.clear();
    for (std::size_t i = 0; i < backends.size(); ++i) {
        const int fd = backends[i]->NotifyFd();
        if (fd < 0 || !d.epoll_fd.valid() || !d.Add(fd, kTagBackendBase + i)) {
            d.polled.push_back(backends[i]);
        }
    }
    if (!d.polled.empty() && d.epoll_fd.valid() && !d.watch_fd.valid()) {
        d.watch_fd.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (d.watch_fd.valid()) {
            d.next_watch_us = MonotonicMicros() + kWatchIntervalMs * 1000;
            const itimerspec expiry = Millis(kWatchFallbackMs, false);
            if (::timerfd_settime(d.watch_fd.get(), 0, &expiry, nullptr) != 0 ||
                !d.Add(d.watch_fd.get(), kTagWatch)) {
                d.watch_fd.reset();
            }
        }
    }
}

void Application::WatchDoorbell(ExchangeServer* doorbell) {
    impl_->doorbell = doorbell;
    if (impl_->epoll_fd.valid()) impl_->FollowDoorbell();
}

bool Application::TickRung() const {
    return impl_->tick_rung;
}

void Application::Run() {
    Impl& d = *impl_;
    if (!d.epoll_fd.valid()) return;
    epoll_event events[16];
    while (!d.terminated) {
        d.FollowDoorbell();
        const int n = ::epoll_wait(d.epoll_fd.get(), events, 16, kLoopWakeMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            ShowException(std::strerror(errno));
            return;
        }
        // One event at a time; closing the main window ends the loop after the running handler.
        bool rung = false;
        if (!d.starter_fd.valid() && d.starter > 0 && ::getppid() != d.starter) CloseMainWindow();
        for (int i = 0; i < n && !d.terminated; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kTagStarter) {
                CloseMainWindow();
            } else if (tag == kTagTick) {
                if (Expired(d.tick_fd.get())) {
                    d.tick_armed = false;
                    if (d.on_timer) RunTickGuarded(*this, d.on_timer, d.tick_armed);
                }
            } else if (tag == kTagDoorbell) {
                rung = (d.doorbell != nullptr && d.doorbell->TakeRings()) || rung;
            } else if (tag == kTagBell) {
                std::uint64_t rings = 0;
                rung = ::read(d.bell_fd.get(), &rings, sizeof rings) ==
                           static_cast<ssize_t>(sizeof rings) ||
                       rung;
            } else if (tag == kTagSignal) {
                signalfd_siginfo info;
                while (::read(d.signal_fd.get(), &info, sizeof info) ==
                       static_cast<ssize_t>(sizeof info)) {
                    CloseMainWindow();
                }
            } else if (tag == kTagWatch) {
                (void)Expired(d.watch_fd.get());  // the look itself comes after this turn's events
            } else if (tag >= kTagBackendBase && tag - kTagBackendBase < d.backends.size()) {
                HidBackend* b = d.backends[static_cast<std::size_t>(tag - kTagBackendBase)];
                bool changed = false;
                d.Dispatch(*this, [&] { changed = b->Poll(); });
                if (changed && d.on_change) d.Dispatch(*this, d.on_change);
            }
        }
        if (d.watch_fd.valid() && !d.terminated) {
            const std::int64_t now = MonotonicMicros();
            if (now >= d.next_watch_us) {
                bool changed = false;
                for (HidBackend* b : d.polled) changed = b->Poll() || changed;
                if (changed && d.on_change) d.Dispatch(*this, d.on_change);
                d.next_watch_us = now + kWatchIntervalMs * 1000;
                const itimerspec expiry = Millis(kWatchFallbackMs, false);
                // Should this fail, the loop still wakes at least every kLoopWakeMs.
                (void)::timerfd_settime(d.watch_fd.get(), 0, &expiry, nullptr);
            }
        }
        // The early tick: as the timer's own expiry, and only while the timer is armed (a tick
        // that stopped it for good, or one that is refused, stays so).
        // The timer counts as stopped for the tick, but is disarmed only if the tick does not
        // start it again: a start replaces the expiry (and drops one not read yet), so a rung
        // tick costs one timer call rather than two.
        if (rung && d.tick_armed && !d.terminated) {
            d.tick_armed = false;
            d.tick_rung = true;
            if (d.on_timer) RunTickGuarded(*this, d.on_timer, d.tick_armed);
            d.tick_rung = false;
            if (!d.tick_armed) {
                d.tick_armed = true;  // so that StopTimer disarms it
                StopTimer();
            }
        }
    }
}

void Application::ShowMessage(const char* caption, const char* text, MessageIcon /*icon*/) {
    // No desktop: the caption and the text go to standard error, a carriage return as a line
    // break.
    std::string out = caption != nullptr ? caption : "";
    out += '\n';
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\r') {
            out += '\n';
            if (p[1] == '\n') ++p;
        } else {
            out += *p;
        }
    }
    out += '\n';
    if (StartedInOwnSession()) {
        ::syslog(LOG_USER | LOG_ERR, "%s", out.c_str());
        return;
    }
    WriteAll(STDERR_FILENO, out.data(), out.size());
}

void Application::ShowException(const char* message) {
    std::string text = message != nullptr ? message : "";
    if (text.empty() || text.back() != '.') text += '.';
    ShowMessage(Title(), text.c_str(), MessageIcon::Error);
}

void Application::EndIfNoOneCanClose() {
    // There is no window here that a person could close.
    impl_->failed = true;
    CloseMainWindow();
}

}  // namespace tavik
