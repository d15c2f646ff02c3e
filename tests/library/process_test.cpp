// The library as an application uses it, against the real server programs beside it. Each test
// runs in a process of its own, so each starts with a freshly loaded library.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TavikD.h"
#include "process_support.h"
#include "virtual_bus.h"

// Every look the library takes at a server it started is one waitid (a non-waiting one); this
// program's own definition stands in for the C library's and counts them.
std::atomic<int> g_waitid_calls{0};

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    using Waitid = int (*)(idtype_t, id_t, siginfo_t*, int);
    static const Waitid next = reinterpret_cast<Waitid>(dlsym(RTLD_NEXT, "waitid"));
    g_waitid_calls.fetch_add(1);
    return next(type, id, info, options);
}

namespace tavik {
namespace {

using test::BlockView;
using test::ElapsedMicros;
using test::kNoWaitMicros;
using test::Servers;
using test::WaitUntil;

constexpr std::uint16_t kVendor = static_cast<std::uint16_t>(TAVIK_VENDOR_ID);

class LibraryProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_name_ = test::OwnBusName();
        setenv("TAVIK_SIM_BUS", bus_name_.c_str(), 1);
        VirtualBus::Remove(bus_name_.c_str());
        ASSERT_TRUE(bus_.Open(bus_name_.c_str(), true));
    }
    void TearDown() override {
        CloseDevice();
        test::EndLeftoverServers();
        bus_.Close();
        VirtualBus::Remove(bus_name_.c_str());
    }

    std::string bus_name_;
    VirtualBus bus_;
};

TEST_F(LibraryProcess, AllFourCardsOpenServeAndClose) {
    for (int card = 0; card < kCardCount; ++card) {
        SCOPED_TRACE(card);
        EXPECT_EQ(OpenDevice(card), -1) << "no board yet";
        ASSERT_EQ(Servers(card).size(), 1u);
        BlockView block(card);
        EXPECT_EQ(block[kServerMark], ClaimValue);
        EXPECT_EQ(block[kLibraryMark], PrepareValue);
        EXPECT_EQ(block[kCommandWord], 0);
        // The card is current: the next post lands in its block and is acknowledged.
        WriteAllDigital(0x100 + card);
        EXPECT_EQ(block[kParamWord1], 0x100 + card);
        EXPECT_EQ(block[kCommandWord], 0);
    }
    // Boards plugged now answer the probe with their own address.
    for (int card = 0; card < kCardCount; ++card) {
        ASSERT_GE(bus_.Plug(kVendor, BoardProductId(card)), 0);
    }
    for (int card = 0; card < kCardCount; ++card) {
        EXPECT_TRUE(WaitUntil([&] { return OpenDevice(card) == card; })) << card;
    }
    std::vector<pid_t> started;
    for (int card = 0; card < kCardCount; ++card) {
        ASSERT_EQ(Servers(card).size(), 1u) << "a second probe must not start a second server";
        started.push_back(Servers(card)[0]);
    }

    CloseDevice();
    for (int card = 0; card < kCardCount; ++card) {
        BlockView block(card);
        EXPECT_EQ(block[kCommandWord], 0) << card;
        EXPECT_EQ(block[kServerMark], ClaimValue) << card;
        EXPECT_EQ(block[kLibraryMark], PrepareValue) << card;
    }
    for (const pid_t pid : started) {
        EXPECT_TRUE(WaitUntil([&] { return test::Ended(pid); })) << "server " << pid << " ran on";
    }
    // After CloseDevice calls post into the last card's block without waiting and read zeros.
    std::int32_t values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_LT(ElapsedMicros([&] { ReadAll(values); }), kNoWaitMicros);
    for (const std::int32_t v : values) EXPECT_EQ(v, 0);
    EXPECT_EQ(BlockView(3)[kCommandWord], cmdReadInputs);
}

TEST_F(LibraryProcess, CardAddressesAreClamped) {
    struct Case {
        std::int32_t asked;
        int card;
    };
    const Case cases[] = {{7, 3}, {INT32_MAX, 3}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(OpenDevice(c.asked), -1);
        EXPECT_EQ(Servers(c.card).size(), 1u);
        SetDigitalChannel(c.card + 1);  // the clamped card is current
        EXPECT_EQ(BlockView(c.card)[kParamWord1], 1 << c.card);
    }
    EXPECT_TRUE(Servers(1).empty());
    EXPECT_TRUE(Servers(2).empty());
}

TEST_F(LibraryProcess, SecondOpenProbesWithoutStartingOrPreparing) {
    ASSERT_EQ(OpenDevice(1), -1);
    ASSERT_EQ(OpenDevice(0), -1);
    BlockView block(1);
    block.Set(kMarkSpare, 0x1234);  // the marks are written together, so this shows a rewrite
    const std::vector<pid_t> before = Servers(1);
    ASSERT_EQ(before.size(), 1u);

    const int slot = bus_.Plug(kVendor, BoardProductId(1));
    ASSERT_GE(slot, 0);
    EXPECT_TRUE(WaitUntil([&] { return OpenDevice(1) == 1; }));
    EXPECT_EQ(Servers(1), before);
    EXPECT_EQ(block[kMarkSpare], 0x1234);
    EXPECT_EQ(block[kServerMark], ClaimValue);
    // Card 1 is current again.
    ClearDigitalChannel(1);
    EXPECT_EQ(block[kParamWord1], 254);
}

TEST_F(LibraryProcess, CloseThenOpenStartsANewServer) {
    ASSERT_EQ(OpenDevice(2), -1);
    const std::vector<pid_t> first = Servers(2);
    ASSERT_EQ(first.size(), 1u);
    CloseDevice();
    EXPECT_EQ(OpenDevice(2), -1);
    const std::vector<pid_t> now = Servers(2);
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now.back(), first[0]);
    EXPECT_TRUE(WaitUntil([&] { return test::Ended(first[0]); }));
    EXPECT_EQ(Servers(2).size(), 1u);
    BlockView block(2);
    EXPECT_EQ(block[kServerMark], ClaimValue);
    OutputAllAnalog(-1, 256);
    EXPECT_EQ(block[kParamWord1], -1);
    EXPECT_EQ(block[kParamWord2], 256);
    EXPECT_EQ(block[kCommandWord], 0);
}

TEST_F(LibraryProcess, CallsBeforeAnyOpenPostIntoBlockZeroWithoutWaiting) {
    BlockView block(0);
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t code, param1, param2;
    };
    const Case cases[] = {
        {"WriteAllDigital",
         [] {
             WriteAllDigital(77);
             return 0;
         },
         cmdWriteDigital, 77, 0},
        {"SetDigitalChannel",
         [] {
             SetDigitalChannel(9);
             return 0;
         },
         cmdOrDigital, 256, 0},
        {"ClearDigitalChannel",
         [] {
             ClearDigitalChannel(9);
             return 0;
         },
         cmdAndDigital, -1, 0},
        {"SetCounterDebounceTime",
         [] {
             SetCounterDebounceTime(5, 10);
             return 0;
         },
         cmdSetDebounce, 2, 8},
        {"ResetCounter",
         [] {
             ResetCounter(0);
             return 0;
         },
         cmdResetCounter, 1, 0},
        {"OutputAnalogChannel",
         [] {
             OutputAnalogChannel(7, 300);
             return 0;
         },
         cmdSetAnalogChannel, 7, 300},
        {"ReadAllDigital", [] { return ReadAllDigital(); }, cmdReadInputs, 0, 0},
        {"ReadDigitalChannel", [] { return static_cast<std::int32_t>(ReadDigitalChannel(1)); },
         cmdReadInputs, 0, 0},
        {"ReadAnalogChannel", [] { return ReadAnalogChannel(1); }, cmdReadInputs, 0, 0},
        {"ReadCounter", [] { return ReadCounter(2); }, cmdReadInputs, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        block.Set(kCommandWord, 0);
        std::int32_t result = -99;
        EXPECT_LT(ElapsedMicros([&] { result = c.call(); }), kNoWaitMicros);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(block[kCommandWord], c.code) << "the post stays for a server to take";
        EXPECT_EQ(block[kParamWord1], c.param1);
        EXPECT_EQ(block[kParamWord2], c.param2);
    }
    // Nothing that the block holds is read while no server was started.
    block.Set(kInputWords, 0xFF);
    block.Set(kInputWords + 2, 99);
    EXPECT_EQ(ReadAllDigital(), 0);
    EXPECT_EQ(ReadAnalogChannel(1), 0);
    std::int32_t a = 5, b = 5;
    ReadAllAnalog(&a, &b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(Servers(0).empty());
    EXPECT_EQ(block[kServerMark], 0);
    EXPECT_EQ(block[kLibraryMark], 0) << "nothing prepares a block before OpenDevice";

    // CloseDevice with no card started posts nothing and leaves the current card alone.
    block.Set(kCommandWord, 0);
    CloseDevice();
    EXPECT_EQ(block[kCommandWord], 0);
}

// The server process of `card`, stopped or killed while the test's main thread is in a call.
pid_t OnlyServer(int card) {
    const std::vector<pid_t> servers = Servers(card);
    EXPECT_EQ(servers.size(), 1u);
    return servers.empty() ? -1 : servers[0];
}

TEST_F(LibraryProcess, ServerKilledDuringACallIsNoticedAndLaterCallsDoNotWait) {
    ASSERT_EQ(OpenDevice(0), -1);
    const pid_t server = OnlyServer(0);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);  // the call below cannot be answered
    std::thread killer([server] {
        SleepMicros(300000);
        kill(server, SIGKILL);
    });
    std::int32_t values[8];
    const std::int64_t waited = ElapsedMicros([&] { ReadAll(values); });
    killer.join();
    EXPECT_GE(waited, 250000) << "the call did not wait for the server";
    EXPECT_LT(waited, 300000 + 1000000) << "a dead server must be noticed within about 100 ms";
    for (const std::int32_t v : values) EXPECT_EQ(v, 0);
    EXPECT_TRUE(test::Ended(server));

    // The card now counts as not started: no further call waits, reads give 0.
    EXPECT_LT(ElapsedMicros([] { EXPECT_EQ(ReadCounter(1), 0); }), kNoWaitMicros);
    EXPECT_LT(ElapsedMicros([] { SetAllDigital(); }), kNoWaitMicros);
    EXPECT_EQ(BlockView(0)[kCommandWord], cmdWriteDigital);
    CloseDevice();  // nothing to quit, nothing to wait for
    // And it can be opened again.
    EXPECT_EQ(OpenDevice(0), -1);
    EXPECT_EQ(Servers(0).size(), 1u);
}

// Whatever the library opened for a server (its bell, the starter's descriptor) goes with the
// server, whether it was closed or given up: an application that opens and closes cards for
// days holds no more descriptors than at the start.
TEST_F(LibraryProcess, NothingOpenedForAServerOutlivesIt) {
    const auto open_descriptors = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    };
    struct Case {
        const char* how;
        void (*end)(const std::vector<pid_t>& servers);
    };
    const Case cases[] = {
        {"closed", [](const std::vector<pid_t>&) { CloseDevice(); }},
        {"killed and given up",
         [](const std::vector<pid_t>& servers) {
             for (const pid_t pid : servers) ASSERT_EQ(kill(pid, SIGKILL), 0);
             for (const pid_t pid : servers)
                 ASSERT_TRUE(WaitUntil([&] { return test::Ended(pid); }));
             for (int card = 0; card < kCardCount; ++card) EXPECT_EQ(OpenDevice(card), -2);
         }},
    };
    const int before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<pid_t> servers;
        for (int card = 0; card < kCardCount; ++card) {
            ASSERT_EQ(OpenDevice(card), -1);
            ASSERT_EQ(Servers(card).size(), 1u);
            servers.push_back(Servers(card)[0]);
        }
        c.end(servers);
        for (const pid_t pid : servers) EXPECT_TRUE(WaitUntil([&] { return test::Ended(pid); }));
        CloseDevice();  // with no server running, it collects the ended ones only
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(LibraryProcess, ServerThatDiedBetweenCallsFailsTheNextProbeAndIsThenStartedAgain) {
    ASSERT_EQ(OpenDevice(2), -1);
    const pid_t server = OnlyServer(2);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return test::Ended(server); }));
    std::int32_t result = 0;
    EXPECT_LT(ElapsedMicros([&] { result = OpenDevice(2); }), 1000000);
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(Servers(2).empty());
    EXPECT_EQ(OpenDevice(2), -1);
    EXPECT_EQ(Servers(2).size(), 1u);
}

TEST_F(LibraryProcess, SilentServerIsGivenUpAfterTheBoundAndEnded) {
    ASSERT_EQ(OpenDevice(1), -1);
    const pid_t server = OnlyServer(1);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    std::int32_t digital = -1;
    const std::int64_t waited = ElapsedMicros([&] { digital = ReadAllDigital(); });
    EXPECT_GE(waited, 4000000) << "given up too early";
    EXPECT_LT(waited, 8000000) << "not given up";
    EXPECT_EQ(digital, 0);
    EXPECT_TRUE(test::Ended(server)) << "a server given up must be ended";
    EXPECT_TRUE(Servers(1).empty());
    EXPECT_LT(ElapsedMicros([] { EXPECT_FALSE(ReadDigitalChannel(1)); }), kNoWaitMicros);
    // The card counts as not started, so OpenDevice starts a new server.
    EXPECT_EQ(OpenDevice(1), -1);
    EXPECT_EQ(Servers(1).size(), 1u);
}

TEST_F(LibraryProcess, ServerStoppedDuringTheProbeGivesMinusTwo) {
    ASSERT_EQ(OpenDevice(3), -1);
    const pid_t server = OnlyServer(3);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    std::int32_t result = 0;
    const std::int64_t waited = ElapsedMicros([&] { result = OpenDevice(3); });
    EXPECT_EQ(result, -2);
    EXPECT_GE(waited, 4000000);
    EXPECT_LT(waited, 8000000);
    EXPECT_TRUE(test::Ended(server));
}

TEST_F(LibraryProcess, ProgramPlantedInTheWorkingDirectoryIsNotStarted) {
    char dir_template[] = "/tmp/tavik-planted-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string marker = dir + "/planted-ran";
    for (int card = 0; card < kCardCount; ++card) {
        const std::string program = dir + "/TavikE" + std::to_string(card);
        std::ofstream(program) << "#!/bin/sh\ntouch '" << marker << "'\nsleep 30\n";
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }
    char old_dir[PATH_MAX];
    ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + old_path).c_str(), 1);

    const std::int32_t result = OpenDevice(0);
    const std::vector<pid_t> servers = Servers(0);
    const std::string exe = servers.empty() ? std::string() : test::StartedAs(servers[0]).program;
    CloseDevice();
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(chdir(old_dir), 0);

    EXPECT_EQ(result, -1) << "the real server beside the library answers";
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(exe.rfind("/TavikE0"), exe.size() - 8);
    EXPECT_EQ(exe.find(dir), std::string::npos) << exe;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the planted program ran";
    for (int card = 0; card < kCardCount; ++card) {
        unlink((dir + "/TavikE" + std::to_string(card)).c_str());
    }
    rmdir(dir.c_str());
}

TEST_F(LibraryProcess, ServerStartsCleanInItsOwnSession) {
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec: the server must still not get it
    struct stat pipe_stat {};
    ASSERT_EQ(fstat(inherited[0], &pipe_stat), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

    ASSERT_EQ(OpenDevice(0), -1);
    const pid_t server = OnlyServer(0);
    ASSERT_GT(server, 0);

    EXPECT_EQ(getsid(server), server) << "not in a session of its own";
    EXPECT_EQ(test::StartedAs(server).argv, std::vector<std::string>{"TavikE0"})
        << "argv[0] alone, no arguments";
    const std::string fd_dir = "/proc/" + std::to_string(server) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (stat((fd_dir + "/" + entry->d_name).c_str(), &st) != 0) continue;
        EXPECT_FALSE(st.st_dev == pipe_stat.st_dev && st.st_ino == pipe_stat.st_ino)
            << "descriptor " << entry->d_name << " inherited from the application";
    }
    closedir(dir);
    // Standard input and output are /dev/null, standard error is the application's.
    const auto same_file = [](const std::string& a, const std::string& b) {
        struct stat sa {};
        struct stat sb {};
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
               sa.st_ino == sb.st_ino;
    };
    EXPECT_TRUE(same_file(fd_dir + "/0", "/dev/null")) << "standard input";
    EXPECT_TRUE(same_file(fd_dir + "/1", "/dev/null")) << "standard output";
    EXPECT_TRUE(same_file(fd_dir + "/2", "/proc/self/fd/2")) << "standard error";
    // SIGTERM reaches it although the application blocks it, and ends it.
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
            EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << "SIGINT ignored as in the app";
        }
    }
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return test::Ended(server); }));

    sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    close(inherited[0]);
    close(inherited[1]);
}

TEST_F(LibraryProcess, ApplicationsOtherChildrenAreLeftAlone) {
    const pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) _exit(42);
    ASSERT_TRUE(WaitUntil([&] { return test::Ended(own); }));  // ended, not yet collected

    ASSERT_EQ(OpenDevice(0), -1);
    ASSERT_EQ(OpenDevice(1), -1);
    CloseDevice();
    EXPECT_EQ(OpenDevice(0), -1);
    CloseDevice();
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own) << "the library collected a child it did not start";
    EXPECT_EQ(WEXITSTATUS(status), 42);

    // The servers it did start are collected: no zombie is left once they have ended.
    EXPECT_EQ(OpenDevice(2), -1);  // collects the ones told to quit before
    CloseDevice();
    EXPECT_TRUE(WaitUntil([] {
        OpenDevice(3);  // each call collects what has ended by then
        CloseDevice();
        for (const test::Process& p : test::Children()) {
            if (p.state == 'Z') return false;
        }
        return true;
    }));
}

TEST_F(LibraryProcess, ApplicationThatIgnoresChildSignalsStillWorks) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);

    EXPECT_EQ(OpenDevice(0), -1);
    const pid_t first = OnlyServer(0);
    SetAllDigital();
    EXPECT_EQ(BlockView(0)[kCommandWord], 0);
    CloseDevice();
    EXPECT_TRUE(WaitUntil([&] { return test::Ended(first); }));
    EXPECT_EQ(OpenDevice(0), -1);
    const pid_t server = OnlyServer(0);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_LT(ElapsedMicros([] { ReadAllDigital(); }), 1000000) << "a gone server is noticed";
    EXPECT_LT(ElapsedMicros([] { ReadAllDigital(); }), kNoWaitMicros);

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the library changed the application's handler";
    sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(LibraryProcess, ReadDigitalChannelGivesExactlyZeroOrOneAsAWholeInteger) {
    const int slot = bus_.Plug(kVendor, BoardProductId(0));
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(WaitUntil([] { return OpenDevice(0) == 0; }));
    // The same function as a caller that declares a 32-bit result sees it.
    auto* as_int = reinterpret_cast<std::int32_t (*)(std::int32_t)>(
        reinterpret_cast<void (*)()>(&ReadDigitalChannel));
    struct Case {
        std::uint8_t raw;
        std::int32_t all;
        std::int32_t channels[6];  // 0..5
    };
    const Case cases[] = {
        {0x10, 1, {0, 1, 0, 0, 0, 0}},  {0x01, 4, {0, 0, 0, 1, 0, 0}},
        {0x80, 16, {0, 0, 0, 0, 0, 1}}, {0x0E, 0, {0, 0, 0, 0, 0, 0}},
        {0xFF, 31, {0, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.raw));
        ASSERT_TRUE(bus_.SetDigitalInputs(slot, c.raw));
        EXPECT_EQ(ReadAllDigital(), c.all);
        for (int channel = 0; channel <= 5; ++channel) {
            EXPECT_EQ(as_int(channel), c.channels[channel]) << channel;
        }
        EXPECT_EQ(as_int(-1), 0);
        EXPECT_EQ(as_int(6), 0);
        std::int32_t values[8];
        ReadAll(values);
        EXPECT_EQ(values[0], c.raw) << "ReadAll gives the raw byte";
    }
}

// A null address receives nothing; the exchange still takes place and the other address of
// ReadAllAnalog still gets its value.
TEST_F(LibraryProcess, ReadAllAndReadAllAnalogStoreNothingThroughANullAddress) {
    const int slot = bus_.Plug(kVendor, BoardProductId(0));
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(WaitUntil([] { return OpenDevice(0) == 0; }));
    BlockView block(0);
    struct Case {
        const char* call;
        bool first;   // ReadAllAnalog's Value1 given
        bool second;  // ReadAllAnalog's Value2 given
    };
    const Case cases[] = {
        {"ReadAll(null)", false, false},
        {"ReadAllAnalog(null, &b)", false, true},
        {"ReadAllAnalog(&a, null)", true, false},
        {"ReadAllAnalog(null, null)", false, false},
    };
    std::uint8_t level = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ++level;
        ASSERT_TRUE(bus_.SetAnalogInput(slot, 1, level));
        ASSERT_TRUE(bus_.SetAnalogInput(slot, 2, static_cast<std::uint8_t>(level + 100)));
        std::int32_t a = -1;
        std::int32_t b = -1;
        if (std::string(c.call) == "ReadAll(null)") {
            ReadAll(nullptr);
        } else {
            ReadAllAnalog(c.first ? &a : nullptr, c.second ? &b : nullptr);
        }
        // The board was read: the server copied its inputs and acknowledged.
        EXPECT_EQ(block[kCommandWord], 0);
        EXPECT_EQ(block[kInputWords + 2], level);
        EXPECT_EQ(a, c.first ? level : -1);
        EXPECT_EQ(b, c.second ? level + 100 : -1);
    }
    // On a card without a server the calls return at once and store nothing either.
    CloseDevice();
    EXPECT_LT(ElapsedMicros([] { ReadAll(nullptr); }), kNoWaitMicros);
    std::int32_t b = -1;
    EXPECT_LT(ElapsedMicros([&] { ReadAllAnalog(nullptr, &b); }), kNoWaitMicros);
    EXPECT_EQ(b, 0);
}

// ReadAnalogChannel through the library and a real server, against a board whose inputs and
// counters are known: channels 1 and 2 read the analog inputs, every other channel reads the low
// byte of share word Channel + 11 while that lies in the block, and 0 outside it.
TEST_F(LibraryProcess, ReadAnalogChannelReadsTheLowByteOfItsWordInsideTheBlockOnly) {
    const int slot = bus_.Plug(kVendor, BoardProductId(0));
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(bus_.SetDigitalInputs(slot, 0x15));
    ASSERT_TRUE(bus_.SetAnalogInput(slot, 1, 0xA1));
    ASSERT_TRUE(bus_.SetAnalogInput(slot, 2, 0xB2));
    ASSERT_TRUE(bus_.SetCounter(slot, 1, 0x1234));
    ASSERT_TRUE(bus_.SetCounter(slot, 2, 0x5678));
    ASSERT_TRUE(WaitUntil([] { return OpenDevice(0) == 0; }));
    struct Case {
        std::int32_t channel;
        std::int32_t expected;
        const char* word;
    };
    const Case cases[] = {
        {-12, 0, "outside the block"},
        {-11, 0, "CommandWord, acknowledged"},
        {-1, 0x15, "raw digital inputs"},
        {0, 1, "card address + 1"},
        {1, 0xA1, "analog input 1"},
        {2, 0xB2, "analog input 2"},
        {3, 0x34, "counter 1, low byte"},
        {6, 0x56, "counter 2, high byte"},
        {7, ClaimValue & 255, "ServerMark"},
        {8, PrepareValue & 255, "LibraryMark"},
        {10, 0, "the claim token, a multiple of 256"},
        {13, 0, "the last reserved word"},
        {14, 0, "outside the block"},
        {INT32_MIN, 0, "far outside"},
        {INT32_MAX, 0, "far outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ReadAnalogChannel(c.channel), c.expected) << "channel " << c.channel;
    }
}

// The header promises that a server that has ended is noticed within about 100 ms. While a call
// waits for a server that cannot answer, the library must therefore look at it at least about
// every 100 ms: counted over a known wait, so a busy machine does not make this fail.
TEST_F(LibraryProcess, AWaitLooksAtTheServerAtLeastEveryHundredMilliseconds) {
    ASSERT_EQ(OpenDevice(0), -1);
    const pid_t server = OnlyServer(0);
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);  // alive, but it cannot answer
    std::thread waker([server] {
        SleepMicros(1000000);
        kill(server, SIGCONT);
    });
    const int before = g_waitid_calls.load();
    const std::int64_t waited = ElapsedMicros([] { WriteAllDigital(0x42); });
    const int looks = g_waitid_calls.load() - before;
    waker.join();
    ASSERT_GE(waited, 900000) << "the call did not wait for the stopped server";
    EXPECT_GE(looks, waited / 100000) << looks << " looks in " << waited / 1000 << " ms";
    EXPECT_EQ(BlockView(0)[kCommandWord], 0) << "answered once it ran again";
}

// What the tests below wait for when they wait for a server to end: a child whose main thread
// has ended while another of its threads runs on (as every program under qemu-user is for a
// moment: the emulator has a thread of its own) is a zombie in /proc, yet the library's look
// (waitid) finds it running. It has ended only once every thread of it has.
TEST(ProcessWaits, AChildHasEndedOnlyOnceEveryThreadOfItHas) {
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);
        std::thread([fd = release[0]] {
            char byte;
            (void)!read(fd, &byte, 1);  // until the test closes its end
            _exit(0);
        }).detach();
        syscall(SYS_exit, 0);  // the main thread alone
    }
    close(release[0]);
    const auto state = [child] {
        for (const test::Process& p : test::Children()) {
            if (p.pid == child) return p.state;
        }
        return '?';
    };
    ASSERT_TRUE(WaitUntil([&] { return state() == 'Z'; })) << "the main thread did not end";
    EXPECT_FALSE(test::Ended(child)) << "a thread of it still runs";
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the library would find it running";
    close(release[1]);
    EXPECT_TRUE(WaitUntil([&] { return test::Ended(child); }));
    EXPECT_EQ(waitpid(child, nullptr, 0), child) << "waiting for its end must not collect it";
}

// Another program of the user writes over a served block: the server's claim is gone and it
// ends. The mark then no longer says "claimed", and whatever the block holds must not be read
// as the board's: the ended server is noticed whatever the mark says, and reads give 0.
TEST_F(LibraryProcess, AServerThatEndedIsNoticedWhateverTheMarkSays) {
    const int slot = bus_.Plug(kVendor, BoardProductId(0));
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(WaitUntil([] { return OpenDevice(0) == 0; }));
    const pid_t server = OnlyServer(0);
    ASSERT_GT(server, 0);
    BlockView block(0);
    block.Set(kServerMark, 0x6E6F736A);  // '{"js'
    block.Set(kClaimToken, 0x6E6F736A);
    ASSERT_TRUE(WaitUntil([&] { return test::Ended(server); }));
    for (int i = 0; i < kInputWordCount; ++i) block.Set(kInputWords + i, 0x7A7A7A7A);

    std::int32_t values[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ReadAll(values);
    for (const std::int32_t v : values) EXPECT_EQ(v, 0);
    EXPECT_EQ(ReadCounter(1), 0);
    // The card counts as not started; opening it starts a new server.
    EXPECT_EQ(OpenDevice(0), 0);
    EXPECT_EQ(Servers(0).size(), 1u);
}

// A thread of the test that writes pseudo-random values into words of a card's block, as a
// buggy program of the same user could, until it is stopped.
class Scribbler {
  public:
    Scribbler(int card, std::vector<int> words)
        : thread_([this, card, words = std::move(words)] {
              BlockView block(card);
              std::uint32_t x = 2463534242u;
              while (!stop_.load(std::memory_order_relaxed)) {
                  for (const int word : words) {
                      x ^= x << 13;
                      x ^= x >> 17;
                      x ^= x << 5;
                      block.Set(word, static_cast<std::int32_t>(x));
                  }
              }
          }) {}
    ~Scribbler() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(LibraryProcess, OpenDeviceGivesOnlyDocumentedResultsWhateverTheBlockHolds) {
    ASSERT_GE(bus_.Plug(kVendor, BoardProductId(2)), 0);
    ASSERT_TRUE(WaitUntil([] { return OpenDevice(2) == 2; }));
    Scribbler scribbler(2, {kInputWords + 1});  // the word the probe reads
    for (int i = 0; i < 40; ++i) {
        const std::int32_t result = OpenDevice(2);
        EXPECT_TRUE(result == -2 || result == -1 || (result >= 0 && result <= 254)) << result;
    }
}

// A server that refuses its block (another program wrote over LibraryMark) tells so in the
// system log, never on the standard error it shares with the application that started it.
TEST_F(LibraryProcess, ARefusingServerWritesNothingOnTheApplicationsStandardError) {
    char path[] = "/tmp/tavik-stderr-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
    int refused = 0;
    {
        Scribbler scribbler(1, {kLibraryMark});
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            const std::int32_t result = OpenDevice(1);
            if (result == -2 && errno == ESRCH) ++refused;
        }
    }
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    std::string written(4096, '\0');
    const ssize_t n = pread(file, written.data(), written.size(), 0);
    close(file);
    ASSERT_GE(n, 0);
    written.resize(static_cast<std::size_t>(n));
    EXPECT_GE(refused, 1) << "no server refused the block";
    EXPECT_EQ(written.find("stand-alone"), std::string::npos) << written;
}

}  // namespace
}  // namespace tavik
