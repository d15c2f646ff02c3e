// The library loaded at run time, as an application that calls dlopen does, in situations that
// must exist before it loads: a copy without its servers, and share blocks it must not use.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "clock.h"
#include "process_support.h"

namespace tavik {
namespace {

using test::BlockView;
using test::ElapsedMicros;
using test::kNoWaitMicros;
using test::Servers;

// The exports as a caller without the header binds them.
struct Api {
    void* handle = nullptr;
    std::int32_t (*OpenDevice)(std::int32_t) = nullptr;
    void (*CloseDevice)() = nullptr;
    void (*WriteAllDigital)(std::int32_t) = nullptr;
    std::int32_t (*ReadAllDigital)() = nullptr;
    std::int32_t (*ReadDigitalChannel)(std::int32_t) = nullptr;
    std::int32_t (*ReadCounter)(std::int32_t) = nullptr;
    void (*ReadAll)(std::int32_t*) = nullptr;

    bool Load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        return Bind(OpenDevice, "OpenDevice") && Bind(CloseDevice, "CloseDevice") &&
               Bind(WriteAllDigital, "WriteAllDigital") && Bind(ReadAllDigital, "ReadAllDigital") &&
               Bind(ReadDigitalChannel, "ReadDigitalChannel") && Bind(ReadCounter, "ReadCounter") &&
               Bind(ReadAll, "ReadAll");
    }
    template <typename F>
    bool Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        return f != nullptr;
    }
    ~Api() {
        if (CloseDevice) CloseDevice();
        if (handle) dlclose(handle);
    }
};

class LibraryLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TAVIK_SIM_BUS", test::OwnBusName().c_str(), 1);
        char dir[] = "/tmp/tavik-load-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        marker_ = dir_ + "/planted-ran";
        // The blocks live in a runtime directory of the test's own.
        runtime_ = dir_ + "/run";
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        test::EndLeftoverServers();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string BlockPath(int card) const {
        return runtime_ + "/ShareTavikData" + std::to_string(card);
    }

    // A copy of the library alone in the temporary directory.
    std::string CopyLibraryAlone() {
        const std::string copy = dir_ + "/libTavikD.so";
        std::ifstream in(TAVIKD_PATH, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        files_.push_back(copy);
        return copy;
    }
    // A program named like a server that leaves a marker when it runs.
    void PlantPrograms(const std::string& where) {
        for (int card = 0; card < kCardCount; ++card) {
            const std::string program = where + "/TavikE" + std::to_string(card);
            std::ofstream(program) << "#!/bin/sh\ntouch '" << marker_ << "'\n";
            chmod(program.c_str(), 0755);
            files_.push_back(program);
        }
    }
    // A share block that exists before the library loads, filled with 0x5A.
    void PlantBlock(int card, mode_t mode, bool foreign) {
        const int fd = open(BlockPath(card).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        const std::string fill(kShareBlockBytes, '\x5A');
        ASSERT_EQ(write(fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        if (foreign) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            ASSERT_EQ(geteuid(), 0u) << "handing a block to another user needs root";
            ASSERT_EQ(fchown(fd, nobody->pw_uid, nobody->pw_gid), 0);
        }
        close(fd);
    }
    void ExpectBlockUntouched(int card, mode_t mode) {
        const int fd = open(BlockPath(card).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        std::string data(kShareBlockBytes, '\0');
        EXPECT_EQ(read(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        EXPECT_EQ(data, std::string(kShareBlockBytes, '\x5A')) << "the block was written";
    }

    std::string dir_;
    std::string runtime_;
    std::string marker_;
    std::vector<std::string> files_;
};

TEST_F(LibraryLoad, MissingServerProgramGivesMinusTwoAndLaterCallsDoNotWait) {
    Api api;
    ASSERT_TRUE(api.Load(CopyLibraryAlone())) << dlerror();
    BlockView block(1);

    errno = 0;
    EXPECT_EQ(api.OpenDevice(1), -2);
    EXPECT_EQ(errno, ENOENT) << "the reason a tool can tell: no server program";
    EXPECT_TRUE(Servers(1).empty());
    // The block was prepared for the start that failed, and nothing was posted.
    EXPECT_EQ(block[kServerMark], 0);
    EXPECT_EQ(block[kLibraryMark], PrepareValue);
    EXPECT_EQ(block[kCommandWord], 0);

    // Card 1 is current; calls post into its block, do not wait and read zeros.
    block.Set(kInputWords, 0xFF);
    block.Set(kInputWords + 4, 7);
    EXPECT_LT(ElapsedMicros([&] { api.WriteAllDigital(261); }), kNoWaitMicros);
    EXPECT_EQ(block[kCommandWord], cmdWriteDigital);
    EXPECT_EQ(block[kParamWord1], 261);
    std::int32_t values[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_LT(ElapsedMicros([&] { api.ReadAll(values); }), kNoWaitMicros);
    for (const std::int32_t v : values) EXPECT_EQ(v, 0);
    EXPECT_EQ(api.ReadAllDigital(), 0);
    EXPECT_EQ(api.ReadDigitalChannel(1), 0);
    EXPECT_EQ(api.ReadCounter(1), 0);
    EXPECT_EQ(block[kCommandWord], cmdReadInputs);

    // A second attempt prepares the block again and fails again.
    block.Set(kLibraryMark, 0);
    EXPECT_EQ(api.OpenDevice(1), -2);
    EXPECT_EQ(block[kLibraryMark], PrepareValue);
}

// A server that runs but has not claimed its block yet is still starting, and is waited for
// longer than an answer is (one that never claims: LoadFaults).
TEST_F(LibraryLoad, AServerSlowToStartIsWaitedForBeyondTheAnswerBound) {
    const std::string library = CopyLibraryAlone();
    const std::string real_server =
        std::filesystem::path(TAVIKD_PATH).parent_path().string() + "/TavikE0";
    const std::string slow = dir_ + "/TavikE0";
    std::ofstream(slow) << "#!/bin/sh\nsleep 6\nexec '" << real_server << "' \"$@\"\n";
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
    files_.push_back(slow);
    Api api;
    ASSERT_TRUE(api.Load(library)) << dlerror();

    std::int32_t result = 0;
    const std::int64_t waited = ElapsedMicros([&] { result = api.OpenDevice(0); });
    EXPECT_EQ(result, -1) << "the server answers once started (no board on the test's bus)";
    EXPECT_GE(waited, 6000000);
    EXPECT_EQ(Servers(0).size(), 1u);
}

// The answer bound counts from the claim, however late the claim comes within the start
// bound: a server that claims at 17 s and answers 3.8 s later has answered in time (given up at
// 20 s, it would have had only 3 s). The stand-in server claims and answers by writing the words.
TEST_F(LibraryLoad, AServerThatClaimsLateStillHasTheWholeAnswerBound) {
    const std::string library = CopyLibraryAlone();
    const std::string late = dir_ + "/TavikE0";
    const auto put = [&](int word, const char* octal_bytes) {
        return std::string("printf '") + octal_bytes + "' | dd of='" + BlockPath(0) +
               "' bs=1 seek=" + std::to_string(word * 4) + " conv=notrunc status=none\n";
    };
    static_assert(ClaimValue == 0x434C4D44, "the bytes below, low byte first");
    std::ofstream(late) << "#!/bin/sh\nsleep 17\n"
                        << put(kServerMark, "\\104\\115\\114\\103") << "sleep 3.8\n"
                        << put(kCommandWord, "\\0\\0\\0\\0");
    ASSERT_EQ(chmod(late.c_str(), 0755), 0);
    files_.push_back(late);
    Api api;
    ASSERT_TRUE(api.Load(library)) << dlerror();

    std::int32_t result = 0;
    errno = 0;
    const std::int64_t waited = ElapsedMicros([&] { result = api.OpenDevice(0); });
    EXPECT_EQ(result, -1) << "given up (errno " << errno << ") after " << waited << " us";
    EXPECT_GE(waited, 20500000);
}

// An application that ends before its server has looked for it leaves a server that nobody can
// reach, and it must end all the same, not follow whoever took it in. The stand-in for a slow
// start runs the real server a second after the application was killed; the test holds the card's
// block (as another program of the user may) so the server has something to serve, and takes the
// orphan in (child subreaper) to see how it ends.
TEST_F(LibraryLoad, AServerWhoseApplicationEndedBeforeItLookedEndsToo) {
    const std::string library = CopyLibraryAlone();
    const std::string real_server =
        std::filesystem::path(TAVIKD_PATH).parent_path().string() + "/TavikE0";
    const std::string slow = dir_ + "/TavikE0";
    const std::string pid_file = dir_ + "/server-pid";
    std::ofstream(slow) << "#!/bin/sh\necho $$ > '" << pid_file << "'\nsleep 1\nexec '"
                        << real_server << "'\n";
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
    files_.push_back(slow);
    BlockView block(0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    const pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        Api api;
        if (!api.Load(library)) _exit(90);
        (void)api.OpenDevice(0);
        _exit(91);
    }
    pid_t server = -1;
    const bool started = test::WaitUntil([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> server);
    });
    ASSERT_EQ(kill(application, SIGKILL), 0);
    ASSERT_EQ(waitpid(application, nullptr, 0), application);
    ASSERT_TRUE(started) << "the server was not started";

    int status = 0;
    pid_t ended = 0;
    const std::int64_t end = MonotonicMicros() + 10000000;
    while ((ended = waitpid(server, &status, WNOHANG)) == 0 && MonotonicMicros() < end) {
        usleep(2000);
    }
    if (ended != server) kill(server, SIGKILL);
    EXPECT_EQ(ended, server) << "the server runs on after its application ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a normal end, not a refusal: " << status;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(LibraryLoad, ProgramsInTheWorkingDirectoryOrPathAreNeverStarted) {
    Api api;
    ASSERT_TRUE(api.Load(CopyLibraryAlone())) << dlerror();
    char work[] = "/tmp/tavik-work-XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    PlantPrograms(work);
    char old_dir[PATH_MAX];
    ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
    ASSERT_EQ(chdir(work), 0);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(work) + ":" + old_path).c_str(), 1);

    for (int card = 0; card < kCardCount; ++card) EXPECT_EQ(api.OpenDevice(card), -2) << card;

    setenv("PATH", old_path.c_str(), 1);
    ASSERT_EQ(chdir(old_dir), 0);
    usleep(200000);  // a planted program would have left its marker by now
    EXPECT_NE(access(marker_.c_str(), F_OK), 0) << "a planted program ran";
    for (const std::string& f : files_) unlink(f.c_str());
    files_.clear();
    rmdir(work);
}

TEST_F(LibraryLoad, BlocksOpenToOthersOrOfAnotherUserAreNeverUsed) {
    PlantBlock(0, 0666, false);
    PlantBlock(2, 0600, true);
    // Card 3's name is a second link to a file of the user's own.
    PlantBlock(3, 0600, false);
    const std::string other_name = dir_ + "/kept-file";
    ASSERT_EQ(link(BlockPath(3).c_str(), other_name.c_str()), 0);
    Api api;
    ASSERT_TRUE(api.Load(TAVIKD_PATH)) << dlerror();

    errno = 0;
    EXPECT_EQ(api.OpenDevice(0), -2);
    EXPECT_EQ(errno, EACCES) << "the reason a tool can tell: a refused object";
    EXPECT_LT(ElapsedMicros([&] { api.WriteAllDigital(5); }), kNoWaitMicros);
    EXPECT_EQ(api.ReadAllDigital(), 0);
    EXPECT_EQ(api.OpenDevice(2), -2);
    std::int32_t values[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    api.ReadAll(values);
    for (const std::int32_t v : values) EXPECT_EQ(v, 0);
    errno = 0;
    EXPECT_EQ(api.OpenDevice(3), -2);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(Servers(0).empty());
    EXPECT_TRUE(Servers(2).empty());
    EXPECT_TRUE(Servers(3).empty());
    // The other cards still work.
    EXPECT_EQ(api.OpenDevice(1), -1);
    EXPECT_EQ(Servers(1).size(), 1u);
    api.CloseDevice();

    ExpectBlockUntouched(0, 0666);
    ExpectBlockUntouched(2, 0600);
    ExpectBlockUntouched(3, 0600);
}

// Another program keeps card 1's block locked: the card cannot be had, and the library says so.
TEST_F(LibraryLoad, ABlockLockedByAnotherProcessGivesMinusTwoWithItsReason) {
    PlantBlock(1, 0600, false);
    const int held = open(BlockPath(1).c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Api api;
    ASSERT_TRUE(api.Load(TAVIKD_PATH)) << dlerror();
    errno = 0;
    std::int32_t result = 0;
    EXPECT_LT(ElapsedMicros([&] { result = api.OpenDevice(1); }), kNoWaitMicros);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(errno, EBUSY) << "the reason a tool can tell: held by another process";
    EXPECT_TRUE(Servers(1).empty());
    close(held);
    // Once it lets go the card opens.
    EXPECT_EQ(api.OpenDevice(1), -1);
}

// An application run with standard input, output and error closed (`prog >&-`): neither the
// library's descriptors nor its server's may take their numbers, or what the application prints
// would be written into a share block.
TEST_F(LibraryLoad, NoDescriptorOfOursTakesAClosedStandardOne) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
        Api api;
        if (!api.Load(TAVIKD_PATH)) _exit(10);
        if (api.OpenDevice(1) != -1) _exit(11);
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) _exit(20 + fd);
        }
        const std::vector<pid_t> servers = Servers(1);
        if (servers.size() != 1) _exit(12);
        // The server's standard descriptors are closed or the null device, never its own.
        for (int fd = 0; fd <= 2; ++fd) {
            char target[PATH_MAX] = {};
            const std::string link =
                "/proc/" + std::to_string(servers[0]) + "/fd/" + std::to_string(fd);
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            if (std::string(target) != "/dev/null") _exit(30 + fd);
        }
        api.CloseDevice();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "20+n: the library took descriptor n; 30+n: the server did; 10-12: set-up";
}

TEST_F(LibraryLoad, UnloadWithoutCloseLeavesTheServerServingItsBlock) {
    pid_t server = -1;
    {
        Api api;
        ASSERT_TRUE(api.Load(TAVIKD_PATH)) << dlerror();
        ASSERT_EQ(api.OpenDevice(0), -1);
        ASSERT_EQ(Servers(0).size(), 1u);
        server = Servers(0)[0];
        api.WriteAllDigital(0x81);
        api.CloseDevice = nullptr;  // unload as an application that never called CloseDevice
    }
    ASSERT_EQ(dlopen(TAVIKD_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_FALSE(test::Ended(server)) << "unloading stopped the server";
    // Nothing else holds the block now, so these marks can only come from the running server.
    BlockView block(0);
    EXPECT_EQ(block[kServerMark], ClaimValue);
    EXPECT_EQ(block[kLibraryMark], PrepareValue);
    EXPECT_EQ(block[kParamWord1], 0x81);
    EXPECT_EQ(block[kCommandWord], 0);
}

}  // namespace
}  // namespace tavik
