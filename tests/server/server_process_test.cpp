// The server programs as processes, started by hand (no library): the first-tick checks, the
// dispatch and acknowledgement over a real share block, and the ways a server ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "private_dir_linux.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

extern char** environ;

namespace tavik {
namespace {

// The path of share block `name` in this user's private directory, where the platform file keeps
// it.
inline std::string BlockFile(const char* name) {
    char directory[4096];
    const int fd = OpenPrivateDir(true, nullptr, directory, sizeof directory);
    if (fd < 0) return std::string("/nonexistent/") + name;
    ::close(fd);
    return std::string(directory) + "/" + name;
}

using Block = std::array<std::int32_t, kShareWordCount>;

constexpr std::int64_t kStartBoundMicros = 10'000'000;  // start-up under the sanitizers

const std::string kRefusal =
    "TavikE.EXE\n"
    "This is the I/O routine for Tavik USB communication.\n"
    "This is not a stand-alone program.\n";

// One server process with its standard error captured.
class Server {
  public:
    explicit Server(int card) : card_(card) {}
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    bool Start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string path = std::string(TAVIK_SERVER_DIR) + "/TavikE" + std::to_string(card_);
        const std::string arg0 = "TavikE" + std::to_string(card_);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(arg0.c_str()), nullptr};
        const int err = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        err_fd_ = fds[0];
        if (err != 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for the end; false when it did not end within the bound.
    bool Wait(std::int64_t bound_micros = kStartBoundMicros) {
        const std::int64_t end = MonotonicMicros() + bound_micros;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return true;
            }
            if (MonotonicMicros() >= end) return false;
            SleepMicros(2000);
        }
    }
    bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
    void Signal(int sig) { ::kill(pid_, sig); }
    bool ExitedWith(int code) const { return WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
    bool ExitedNonZero() const { return WIFEXITED(status_) && WEXITSTATUS(status_) != 0; }
    int RawStatus() const { return status_; }

    // What it wrote to standard error (all of it once it has ended).
    std::string Stderr() {
        std::string out;
        char buf[256];
        const int flags = ::fcntl(err_fd_, F_GETFL);
        ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
        for (;;) {
            const ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int card_;
    pid_t pid_ = -1;
    int status_ = 0;
    int err_fd_ = -1;
};

// The test plays the library's part: it holds the block of a card and writes its words. Servers
// get a virtual bus of their own that has no boards.
class ServerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A short name of the test's own: servers find no boards there, and a user's bus is
        // never touched.
        bus_ = "TavikTestBus-srv-" +
               std::to_string(std::hash<std::string>{}(std::string(info->name())) % 1000000007u);
        ::setenv("TAVIK_SIM_BUS", bus_.c_str(), 1);
    }
    void TearDown() override {
        for (auto& b : blocks_) b.Close();
        ::unsetenv("TAVIK_SIM_BUS");
    }

    std::int32_t* Hold(int card) {
        char name[16];
        ShareBlockName(card, name);
        EXPECT_EQ(blocks_[card].Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        return static_cast<std::int32_t*>(blocks_[card].data());
    }
    static Block Snapshot(const std::int32_t* w) {
        Block b;
        for (int i = 0; i < kShareWordCount; ++i) b[i] = LoadWord(const_cast<std::int32_t*>(w), i);
        return b;
    }
    static void Prepare(std::int32_t* w) {
        StoreWord(w, kServerMark, 0);
        StoreWord(w, kLibraryMark, PrepareValue);
        StoreWord(w, kMarkSpare, 0);
    }
    static void Post(std::int32_t* w, std::int32_t code, std::int32_t p1 = 0, std::int32_t p2 = 0) {
        StoreWord(w, kParamWord1, p1);
        StoreWord(w, kParamWord2, p2);
        StoreWord(w, kCommandWord, code, std::memory_order_release);
    }
    // Waits for `index` to read `value`; false after the bound.
    static bool AwaitWord(const std::int32_t* w, int index, std::int32_t value,
                          std::int64_t bound = kStartBoundMicros) {
        const std::int64_t end = MonotonicMicros() + bound;
        while (LoadWord(const_cast<std::int32_t*>(w), index, std::memory_order_acquire) != value) {
            if (MonotonicMicros() >= end) return false;
            SleepMicros(500);
        }
        return true;
    }
    // A server of `card` that has claimed its prepared block.
    void StartClaimed(Server& s, std::int32_t* w) {
        Prepare(w);
        ASSERT_TRUE(s.Start());
        ASSERT_TRUE(AwaitWord(w, kServerMark, ClaimValue)) << "no claim";
    }

    std::string bus_;
    SharedMemory blocks_[kCardCount];
};

TEST_F(ServerProcessTest, HandStartedServerOnAFreshBlockRefusesAndLeavesItUnchanged) {
    for (int card = 0; card < kCardCount; ++card) {
        SCOPED_TRACE(card);
        std::int32_t* w = Hold(card);
        const Block before = Snapshot(w);
        EXPECT_EQ(before, Block{});
        Server s(card);
        ASSERT_TRUE(s.Start());
        ASSERT_TRUE(s.Wait());
        EXPECT_TRUE(s.ExitedNonZero()) << s.RawStatus();
        EXPECT_EQ(s.Stderr(), kRefusal);
        EXPECT_EQ(Snapshot(w), before);
    }
}

TEST_F(ServerProcessTest, HandStartedServerWithNoBlockRefusesAndTheBlockIsDiscarded) {
    Server s(2);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(s.ExitedNonZero()) << s.RawStatus();
    EXPECT_EQ(s.Stderr(), kRefusal);
    const int fd = ::open(BlockFile("ShareTavikData2").c_str(), O_RDONLY);
    EXPECT_LT(fd, 0) << "the block outlived its last holder";
    if (fd >= 0) ::close(fd);
}

TEST_F(ServerProcessTest, SecondServerEndsQuietlyAndTheFirstGoesOnServing) {
    std::int32_t* w = Hold(1);
    Server first(1);
    StartClaimed(first, w);
    const Block before = Snapshot(w);
    Server second(1);
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(second.Wait());
    EXPECT_TRUE(second.ExitedWith(0)) << second.RawStatus();
    EXPECT_EQ(second.Stderr(), "");
    EXPECT_EQ(Snapshot(w), before);
    // The first one takes the next command.
    for (int k = 0; k < 8; ++k) StoreWord(w, kInputWords + k, -7);
    Post(w, cmdReadInputs);
    ASSERT_TRUE(AwaitWord(w, kCommandWord, 0));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(LoadWord(w, kInputWords + k), 0) << k;
    EXPECT_TRUE(first.Running());
}

TEST_F(ServerProcessTest, ServerStartedOnALeftBlockEndsQuietly) {
    std::int32_t* w = Hold(3);
    StoreWord(w, kServerMark, ClaimValue);
    StoreWord(w, kLibraryMark, PrepareValue);
    Post(w, cmdWriteDigital, 1);
    const Block before = Snapshot(w);
    Server s(3);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(s.ExitedWith(0)) << s.RawStatus();
    EXPECT_EQ(s.Stderr(), "");
    EXPECT_EQ(Snapshot(w), before);  // the command was not taken
}

TEST_F(ServerProcessTest, CodePostedBeforeTheClaimRunsInTheFirstTick) {
    std::int32_t* w = Hold(0);
    Prepare(w);
    for (int k = 0; k < 8; ++k) StoreWord(w, kInputWords + k, 0x1234);
    Post(w, cmdReadInputs);
    Server s(0);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(AwaitWord(w, kCommandWord, 0));
    EXPECT_EQ(LoadWord(w, kServerMark), ClaimValue);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(LoadWord(w, kInputWords + k), 0) << k;
}

TEST_F(ServerProcessTest, UnknownCodesAreAcknowledgedAndQuitEndsTheServer) {
    std::int32_t* w = Hold(2);
    Server s(2);
    StartClaimed(s, w);
    for (int k = 0; k < 8; ++k) StoreWord(w, kInputWords + k, 40 + k);
    for (std::int32_t code : {9, 11, 1000, -1}) {
        SCOPED_TRACE(code);
        Post(w, code, 5, 6);
        ASSERT_TRUE(AwaitWord(w, kCommandWord, 0));
        for (int k = 0; k < 8; ++k) EXPECT_EQ(LoadWord(w, kInputWords + k), 40 + k);
    }
    ASSERT_TRUE(s.Running());
    Post(w, cmdQuit);
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(s.ExitedWith(0)) << s.RawStatus();
    EXPECT_EQ(s.Stderr(), "");
    EXPECT_EQ(LoadWord(w, kCommandWord), 0);
    EXPECT_EQ(LoadWord(w, kServerMark), ClaimValue);
    EXPECT_EQ(LoadWord(w, kLibraryMark), PrepareValue);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(LoadWord(w, kInputWords + k), 40 + k);
}

TEST_F(ServerProcessTest, TerminatingSignalsEndTheServerNormally) {
    std::int32_t* w = Hold(1);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Server s(1);
        StartClaimed(s, w);
        const Block before = Snapshot(w);
        s.Signal(sig);
        ASSERT_TRUE(s.Wait());
        EXPECT_TRUE(s.ExitedWith(0)) << s.RawStatus();
        EXPECT_EQ(s.Stderr(), "");
        EXPECT_EQ(Snapshot(w), before);  // nothing is written on the way out
    }
}

// A server whose starting process has ended serves nobody (that process's library is gone, and
// another application starts servers of its own), so it ends too, normally. The test takes the
// orphaned server in (child subreaper) to see how it ends; while its starter lives, it serves.
TEST_F(ServerProcessTest, ServerEndsWhenItsStarterEnds) {
    std::int32_t* w = Hold(0);
    Prepare(w);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int to_starter[2];
    int from_starter[2];
    ASSERT_EQ(::pipe(to_starter), 0);
    ASSERT_EQ(::pipe(from_starter), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // The starter: starts the server, reports its id, and ends when told to.
        const std::string path = std::string(TAVIK_SERVER_DIR) + "/TavikE0";
        char arg0[] = "TavikE0";
        char* argv[] = {arg0, nullptr};
        pid_t server = -1;
        if (::posix_spawn(&server, path.c_str(), nullptr, nullptr, argv, environ) != 0) _exit(1);
        if (::write(from_starter[1], &server, sizeof server) != sizeof server) _exit(1);
        char go = 0;
        (void)::read(to_starter[0], &go, 1);
        _exit(0);
    }
    ::close(to_starter[0]);
    ::close(from_starter[1]);
    pid_t server = -1;
    ASSERT_EQ(::read(from_starter[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ::close(from_starter[0]);
    ASSERT_GT(server, 0);

    // Serving while the starter lives.
    ASSERT_TRUE(AwaitWord(w, kServerMark, ClaimValue)) << "no claim";
    Post(w, cmdWriteDigital, 3);
    ASSERT_TRUE(AwaitWord(w, kCommandWord, 0));
    SleepMicros(100000);
    EXPECT_EQ(::waitpid(server, nullptr, WNOHANG), -1) << "not yet ours: the starter still lives";

    ASSERT_EQ(::write(to_starter[1], "x", 1), 1);
    ::close(to_starter[1]);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    // Orphaned, it is handed to this process, which can now wait for it.
    int status = 0;
    pid_t ended = 0;
    const std::int64_t end = MonotonicMicros() + kStartBoundMicros;
    while ((ended = ::waitpid(server, &status, WNOHANG)) == 0 && MonotonicMicros() < end) {
        SleepMicros(2000);
    }
    if (ended != server) ::kill(server, SIGKILL);
    ASSERT_EQ(ended, server) << "the server runs on after its starter ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(LoadWord(w, kCommandWord), 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(ServerProcessTest, BlockOpenToOthersIsNeverUsed) {
    const std::string path = BlockFile("ShareTavikData3");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ASSERT_EQ(::ftruncate(fd, kShareBlockBytes), 0);
    void* view = ::mmap(nullptr, kShareBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    auto* w = static_cast<std::int32_t*>(view);
    Prepare(w);
    Post(w, cmdReadInputs);
    for (int k = 0; k < 8; ++k) StoreWord(w, kInputWords + k, 99);
    const Block before = Snapshot(w);

    Server s(3);
    ASSERT_TRUE(s.Start());
    // The error is shown and, with no window anyone could close, the server ends with a failure
    // status instead of staying up serving nothing.
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(s.ExitedNonZero()) << s.RawStatus();
    EXPECT_EQ(s.Stderr(), "TavikE3\nError creating memory mapped file.\n");
    EXPECT_EQ(Snapshot(w), before);
    ::munmap(view, kShareBlockBytes);
    ::close(fd);
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace tavik
