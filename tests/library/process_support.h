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
