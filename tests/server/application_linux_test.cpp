// The Linux window framework: the loop delivers the tick, device changes and the closing
// signals one at a time, and message boxes go to standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "application.h"
#include "clock.h"
#include "hid_backend.h"

namespace tavik {
namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { Restore(); }
    std::string Text() {
        Restore();
        std::string out;
        std::rewind(file_);
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A backend whose change notification is an eventfd (or none), counting its polls.
class NotifyingBackend : public HidBackend {
  public:
    explicit NotifyingBackend(bool with_fd) {
        if (with_fd) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~NotifyingBackend() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const char* Name() const override { return "notifying"; }
    void List(std::vector<HidDeviceInfo>&) override {}
    std::unique_ptr<HidHandle> Open(const HidDeviceInfo&) override { return nullptr; }
    int NotifyFd() override { return fd_; }
    bool Poll() override {
        ++polls;
        if (fd_ >= 0) {
            std::uint64_t v;
            return ::read(fd_, &v, sizeof v) == sizeof v;
        }
        return polls == change_at_poll;
    }
    void Signal() {
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    int polls = 0;
    int change_at_poll = -1;

  private:
    int fd_ = -1;
};

TEST(ApplicationLinux, TimerExpiresOnceAndClosingEndsTheLoop) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    EXPECT_STREQ(app.Title(), "TavikE0");
    int ticks = 0;
    app.SetTimerHandler([&] {
        ++ticks;
        if (ticks < 3) {
            ASSERT_TRUE(app.StartTimer(5, 10));  // one-shot: re-armed by the handler
        } else {
            app.CloseMainWindow();
            ASSERT_TRUE(app.StartTimer(1, 10));  // armed, but the loop ends first
        }
    });
    ASSERT_TRUE(app.StartTimer(5, 10));
    const std::int64_t start = MonotonicMicros();
    app.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(app.Terminated());
    EXPECT_GE(MonotonicMicros() - start, 12000);  // three expiries of about 5 ms each
}

TEST(ApplicationLinux, StoppedTimerDropsAnExpiryNotYetDelivered) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    int ticks = 0;
    app.SetTimerHandler([&] { ++ticks; });
    ASSERT_TRUE(app.StartTimer(1, 1));
    SleepMicros(20000);  // expired, not yet read
    app.StopTimer();
    ASSERT_EQ(::raise(SIGTERM), 0);
    app.Run();
    EXPECT_EQ(ticks, 0);
}

TEST(ApplicationLinux, TerminatingSignalsCloseTheMainWindow) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Application app;
        ASSERT_TRUE(app.Initialize("TavikE1"));
        app.ShowMainWindow();
        EXPECT_TRUE(app.MainWindowVisible());
        app.HideMainWindow();
        EXPECT_FALSE(app.MainWindowVisible());
        ASSERT_EQ(::raise(sig), 0);  // blocked: waits for the loop
        EXPECT_FALSE(app.Terminated());
        app.Run();
        EXPECT_TRUE(app.Terminated());
    }
    // The signals are no longer blocked once the application is gone.
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST(ApplicationLinux, MessageBoxAndExceptionHandlerWriteToStandardError) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE2"));
    StderrCapture capture;
    app.ShowMessage("TavikE.EXE",
                    "This is the I/O routine for Tavik USB communication.\r"
                    "This is not a stand-alone program.");
    app.ShowException("Error creating memory mapped file");
    EXPECT_EQ(capture.Text(),
              "TavikE.EXE\n"
              "This is the I/O routine for Tavik USB communication.\n"
              "This is not a stand-alone program.\n"
              "TavikE2\n"
              "Error creating memory mapped file.\n");
}

// An exception that escapes a handler is shown. A tick that threw with the timer stopped leaves
// nothing that would ever run the next tick, and no window a person could close: the loop ends
// with Failed(). Otherwise the loop goes on and delivers the next event.
TEST(ApplicationLinux, ExceptionFromAHandlerIsShownAndEndsTheLoopOnlyWhenTheTickIsLost) {
    struct Case {
        const char* name;
        bool throw_in_tick;
        bool rearm_before_throw;
        bool ends;
    } const cases[] = {
        {"tick throws with the timer stopped", true, false, true},
        {"tick throws with the timer armed again", true, true, false},
        {"device change throws", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        ASSERT_TRUE(app.Initialize("TavikE3"));
        NotifyingBackend backend(true);
        int changes = 0;
        int ticks = 0;
        app.SetTimerHandler([&] {
            ++ticks;
            backend.Signal();  // the loop must still be there to deliver this, if it goes on
            if (c.throw_in_tick) {
                if (c.rearm_before_throw) (void)app.StartTimer(1000, 1);
                throw std::runtime_error("boom");
            }
            (void)app.StartTimer(5, 1);
        });
        app.WatchDevices({&backend}, [&] {
            ++changes;
            if (!c.throw_in_tick && changes == 1) throw std::runtime_error("boom");
            app.CloseMainWindow();
        });
        ASSERT_TRUE(app.StartTimer(1, 1));
        StderrCapture capture;
        app.Run();
        EXPECT_EQ(capture.Text(), "TavikE3\nboom.\n");
        EXPECT_EQ(app.Failed(), c.ends);
        EXPECT_TRUE(app.Terminated());
        if (c.ends) {
            EXPECT_EQ(changes, 0) << "the loop ran on after the tick was lost";
        } else {
            EXPECT_GE(changes, 1);
        }
    }
}

TEST(ApplicationLinux, DeviceChangesFromDescriptorsAndFromPolling) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    NotifyingBackend with_fd(true);
    NotifyingBackend polled(false);
    polled.change_at_poll = 3;  // about 60 ms in
    int changes = 0;
    app.WatchDevices({&with_fd, &polled}, [&] {
        ++changes;
        if (changes == 2) app.CloseMainWindow();
    });
    with_fd.Signal();
    // Bound the test: a loop that never delivers the second change is ended by a signal.
    bool timed_out = false;
    app.SetTimerHandler([&] {
        timed_out = true;
        app.CloseMainWindow();
    });
    ASSERT_TRUE(app.StartTimer(3000, 10));
    app.Run();
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(with_fd.polls, 1);
    EXPECT_GE(polled.polls, 3);
}

}  // namespace
}  // namespace tavik
