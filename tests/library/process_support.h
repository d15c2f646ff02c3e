// Helpers for tests that run the library against real server processes: finding the servers we
// started, looking into a share block from the outside, and a virtual bus of the test's own.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "process_waits.h"
#include "product_ids.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace tavik::test {

struct Process {
    pid_t pid;
    std::string name;
    char state;
};

// Children of this process, zombies included (state 'Z').
inline std::vector<Process> Children() {
    std::vector<Process> out;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return out;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
            continue;
        }
        const char state = line[close + 2];
        const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
        if (parent != self) continue;
        out.push_back(Process{pid, line.substr(open + 1, close - open - 1), state});
    }
    closedir(dir);
    return out;
}

// Running (not yet ended) servers of a card that this process started.
inline std::vector<pid_t> Servers(int card) {
    std::vector<pid_t> out;
    const std::string name = "TavikE" + std::to_string(card);
    for (const Process& p : Children()) {
        if (p.name == name && p.state != 'Z') out.push_back(p.pid);
    }
    return out;
}

// What a process was started as: the program's path and its arguments from argv[0] on. A program
// of another architecture that binfmt_misc hands to an emulator with the "P" flag (qemu-user in
// the ARM suites) shows the emulator in /proc/PID/exe, and the emulator's path and the program's
// path before its own argv in /proc/PID/cmdline; those two are taken off here.
struct StartedProgram {
    std::string program;
    std::vector<std::string> argv;
};
inline StartedProgram StartedAs(pid_t pid) {
    StartedProgram out;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream cmdline(proc + "/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');) out.argv.push_back(arg);
    std::string exe(4096, '\0');
    const ssize_t n = readlink((proc + "/exe").c_str(), exe.data(), exe.size());
    out.program = exe.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (out.argv.size() < 2) return out;
    DIR* dir = opendir("/proc/sys/fs/binfmt_misc");
    if (dir == nullptr) return out;
    bool emulated = false;
    while (const dirent* entry = readdir(dir)) {
        std::ifstream rule(std::string("/proc/sys/fs/binfmt_misc/") + entry->d_name);
        std::string interpreter;
        std::string flags;
        for (std::string line; std::getline(rule, line);) {
            if (line.rfind("interpreter ", 0) == 0) interpreter = line.substr(12);
            if (line.rfind("flags: ", 0) == 0) flags = line.substr(7);
        }
        emulated = emulated || (!interpreter.empty() && interpreter == out.argv[0] &&
                                flags.find('P') != std::string::npos);
    }
    closedir(dir);
    if (emulated) {
        out.program = out.argv[1];
        out.argv.erase(out.argv.begin(), out.argv.begin() + 2);
    }
    return out;
}

// A share block as another process sees it. Holding it keeps it alive, like any holder.
class BlockView {
  public:
    explicit BlockView(int card) {
        char name[16];
        ShareBlockName(card, name);
        EXPECT_EQ(memory_.Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        words_ = static_cast<std::int32_t*>(memory_.data());
    }
    std::int32_t operator[](int index) const {
        return words_ ? LoadWord(words_, index, std::memory_order_acquire) : 0;
    }
    void Set(int index, std::int32_t value) {
        if (words_) StoreWord(words_, index, value, std::memory_order_release);
    }

  private:
    SharedMemory memory_;
    std::int32_t* words_ = nullptr;
};

// The test's own virtual bus, so the servers it starts never see a user's boards.
inline std::string OwnBusName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string full = std::string(info->test_suite_name()) + "." + info->name();
    return "TavikTestBus-lib-" + std::to_string(std::hash<std::string>{}(full) % 1000000007u);
}

// Ends whatever servers a failed test left behind, so they do not outlive it.
inline void EndLeftoverServers() {
    for (const Process& p : Children()) {
        if (p.name.rfind("TavikE", 0) == 0 && p.state != 'Z') kill(p.pid, SIGKILL);
    }
    for (const Process& p : Children()) {
        if (p.name.rfind("TavikE", 0) == 0) waitpid(p.pid, nullptr, 0);
    }
}

}  // namespace tavik::test
