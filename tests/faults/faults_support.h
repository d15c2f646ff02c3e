// What the fault tests share: bounded waits, process states, a second application, and a
// fixture with a virtual bus of the test's own (TAVIK_SIM_BUS, set by the test's properties).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "process_waits.h"
#include "product_ids.h"
#include "share_layout.h"
#include "virtual_bus.h"

extern char** environ;

namespace tavik::faults {

using test::ElapsedMicros;
using test::Ended;
using test::kNoWaitMicros;

inline constexpr std::uint16_t kVendor = static_cast<std::uint16_t>(TAVIK_VENDOR_ID);
// The library notices a dead server within about 100 ms.
inline constexpr std::int64_t kNoticedMicros = 1500000;

// What the fault tests wait for follows within milliseconds, so they give up sooner.
inline bool WaitUntil(const std::function<bool()>& done, std::int64_t micros = 3000000) {
    return test::WaitUntil(done, micros);
}

// Another application: the fault app with its steps, its output read line by line.
class OtherApp {
  public:
    // With `capture_stderr`, standard error goes into the same pipe, as `2>&1` of a shell.
    explicit OtherApp(const std::vector<std::string>& steps, bool capture_stderr = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (capture_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        std::vector<char*> argv;
        std::string program = TAVIK_FAULT_APP;
        argv.push_back(program.data());
        std::vector<std::string> copies = steps;
        for (std::string& s : copies) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~OtherApp() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line of output, or "" when none came within the bound.
    std::string Line(int timeout_ms = 8000) {
        std::string line;
        const std::int64_t end = MonotonicMicros() + std::int64_t{timeout_ms} * 1000;
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const std::int64_t left = (end - MonotonicMicros()) / 1000;
            if (left <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads the output until every writer has closed the pipe; false when that did not happen
    // within the bound.
    bool ReadToEnd(int timeout_ms = 8000) {
        const std::int64_t end = MonotonicMicros() + std::int64_t{timeout_ms} * 1000;
        for (;;) {
            const std::int64_t left = (end - MonotonicMicros()) / 1000;
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n == 0) return true;
            if (n < 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for the application to end by itself; its exit status, or -1.
    int Wait(int timeout_ms = 8000) {
        const std::int64_t end = MonotonicMicros() + std::int64_t{timeout_ms} * 1000;
        while (MonotonicMicros() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            SleepMicros(2000);
        }
        return -1;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class BoardsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.Open(true));
        bus.UnplugAll();
    }
    void TearDown() override {
        bus.UnplugAll();
        char name[64];
        VirtualBus::DefaultName(name, sizeof name);
        bus.Close();
        VirtualBus::Remove(name);
    }
    int Plug(int card) {
        const int slot = bus.Plug(kVendor, BoardProductId(card));
        EXPECT_GE(slot, 0);
        return slot;
    }
    BoardState State(int slot) {
        BoardState s;
        EXPECT_TRUE(bus.State(slot, s));
        return s;
    }
    std::uint32_t ReportCount(int slot) {
        std::uint32_t total = 0;
        std::uint8_t log[kReportLogEntries][kReportBytes];
        bus.Reports(slot, log, kReportLogEntries, &total);
        return total;
    }
    // The reports the board took since it had taken `since`, oldest first.
    std::vector<std::vector<std::uint8_t>> ReportsSince(int slot, std::uint32_t since) {
        std::uint8_t log[kReportLogEntries][kReportBytes];
        std::uint32_t total = 0;
        const int n = bus.Reports(slot, log, kReportLogEntries, &total);
        EXPECT_LE(total - since, static_cast<std::uint32_t>(kReportLogEntries))
            << "log too short for the check";
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = n - static_cast<int>(total - since); i < n; ++i) {
            if (i >= 0) out.emplace_back(log[i], log[i] + kReportBytes);
        }
        return out;
    }
    std::uint32_t Reads(int slot) {
        SlotSwitches s;
        EXPECT_TRUE(bus.Switches(slot, s));
        return s.reads_total;
    }

    VirtualBus bus;
};

}  // namespace tavik::faults
