// The POSIX share block: owner-only objects in the user's private directory, refusal of foreign
// or open ones, and the lifetime of a block that lives only while some process holds it.
#include "shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fast_exchange.h"
#include "private_dir_linux.h"

namespace tavik {
namespace {

constexpr uid_t kStranger = 65534;  // "nobody" on Debian

// Runs `body` in a child process; its exit status, or -1 when it did not exit.
template <typename F>
int InChild(F body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool BecomeUser(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// A runtime directory of the test's own ($XDG_RUNTIME_DIR), so these tests never meet a real
// share block or another test run.
class SharedMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = "TavikTestShm-" + std::string(info->name()).substr(0, 24);
        char dir[] = "/tmp/tavik-shm-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const char* before = std::getenv("XDG_RUNTIME_DIR");
        had_runtime_ = before != nullptr;
        if (had_runtime_) runtime_before_ = before;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        path_ = dir_ + "/" + name_;
    }
    void TearDown() override {
        if (had_runtime_) {
            setenv("XDG_RUNTIME_DIR", runtime_before_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    bool Exists() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0;
    }
    struct stat Stat() const {
        struct stat st {};
        EXPECT_EQ(stat(path_.c_str(), &st), 0);
        return st;
    }
    // An object as another program (or a holder that died) would leave it: filled with `fill`.
    void Plant(mode_t mode, std::uint8_t fill, std::size_t bytes = 100) {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        std::string data(bytes, static_cast<char>(fill));
        ASSERT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
    }
    std::string Contents() const {
        const int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        std::string data(100, '\0');
        EXPECT_EQ(read(fd, data.data(), data.size()), 100);
        close(fd);
        return data;
    }

    std::string name_;
    std::string dir_;
    std::string path_;
    bool had_runtime_ = false;
    std::string runtime_before_;
};

bool AllBytes(const void* p, std::size_t n, std::uint8_t value) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

TEST_F(SharedMemoryTest, NewBlockIsOwnerOnlyAndZero) {
    // Whatever the umask, the block is the owner's to read and write, and nobody else's.
    const mode_t old_umask = umask(0277);
    SharedMemory block;
    const ShmStatus status = block.Open(name_.c_str(), 100, Lifetime::WhileHeld);
    umask(old_umask);
    ASSERT_EQ(status, ShmStatus::Ok);
    ASSERT_TRUE(block.is_open());
    const struct stat st = Stat();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 100);
    EXPECT_TRUE(AllBytes(block.data(), 100, 0));
}

TEST_F(SharedMemoryTest, SecondHolderSharesTheBlock) {
    SharedMemory first;
    SharedMemory second;
    ASSERT_EQ(first.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    std::memset(first.data(), 0x5A, 100);
    ASSERT_EQ(second.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    EXPECT_TRUE(AllBytes(second.data(), 100, 0x5A));
    static_cast<std::uint8_t*>(second.data())[7] = 1;
    EXPECT_EQ(static_cast<std::uint8_t*>(first.data())[7], 1);
}

TEST_F(SharedMemoryTest, BlockLivesWhileHeldAndTheNextOneIsFresh) {
    SharedMemory first;
    SharedMemory second;
    ASSERT_EQ(first.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    ASSERT_EQ(second.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    std::memset(first.data(), 0x33, 100);
    first.Close();
    EXPECT_TRUE(Exists()) << "discarded while still held";
    EXPECT_TRUE(AllBytes(second.data(), 100, 0x33));
    second.Close();
    EXPECT_FALSE(Exists()) << "the last holder must discard it";

    SharedMemory again;
    ASSERT_EQ(again.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    EXPECT_TRUE(AllBytes(again.data(), 100, 0));
}

TEST_F(SharedMemoryTest, BlockHeldByAnotherProcessSurvivesOurClose) {
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedMemory held;
        char c = held.Open(name_.c_str(), 100, Lifetime::WhileHeld) == ShmStatus::Ok ? 'k' : 'f';
        if (c == 'k') std::memset(held.data(), 0x44, 100);
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(done[0], &c, 1) != 1) _exit(3);
        held.Close();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'k');
    {
        SharedMemory ours;
        ASSERT_EQ(ours.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
        EXPECT_TRUE(AllBytes(ours.data(), 100, 0x44));
    }
    EXPECT_TRUE(Exists());
    EXPECT_TRUE(AllBytes(Contents().data(), 100, 0x44));
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Exists()) << "the child was the last holder";
}

TEST_F(SharedMemoryTest, BlockOfAHolderThatDiedIsFreshForTheNextOne) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedMemory held;
        if (held.Open(name_.c_str(), 100, Lifetime::WhileHeld) != ShmStatus::Ok) _exit(1);
        std::memset(held.data(), 0x77, 100);
        _exit(0);  // no Close: as if killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(Exists());
    SharedMemory next;
    ASSERT_EQ(next.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    EXPECT_TRUE(AllBytes(next.data(), 100, 0));
}

TEST_F(SharedMemoryTest, ForeignOrOpenObjectsAreRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        mode_t mode;
        bool other_owner;
    };
    const Case cases[] = {
        {"mode 0666", 0666, false},
        {"mode 0660", 0660, false},
        {"mode 0604", 0604, false},
        {"another user's", 0600, true},
    };
    const struct passwd* nobody = getpwnam("nobody");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path_.c_str());
        Plant(c.mode, 0x11);
        if (c.other_owner) {
            if (geteuid() != 0 || nobody == nullptr) {
                ADD_FAILURE() << "needs root and the user nobody to hand the object over";
                continue;
            }
            ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        for (const Lifetime lifetime : {Lifetime::WhileHeld, Lifetime::Persistent}) {
            SharedMemory block;
            EXPECT_EQ(block.Open(name_.c_str(), 100, lifetime), ShmStatus::Refused);
            EXPECT_FALSE(block.is_open());
            EXPECT_EQ(block.data(), nullptr);
        }
        const struct stat st = Stat();
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_TRUE(AllBytes(Contents().data(), 100, 0x11));
    }
}

TEST_F(SharedMemoryTest, SymbolicLinkIsRefused) {
    const std::string target = dir_ + "/target";
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    SharedMemory block;
    EXPECT_NE(block.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    EXPECT_FALSE(block.is_open());
    unlink(target.c_str());
}

TEST_F(SharedMemoryTest, SmallerExistingObjectIsNotMappedPastItsEnd) {
    SharedMemory holder;
    ASSERT_EQ(holder.Open(name_.c_str(), 16, Lifetime::WhileHeld), ShmStatus::Ok);
    SharedMemory larger;
    EXPECT_EQ(larger.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::CreateFailed);
    EXPECT_FALSE(larger.is_open());
}

TEST_F(SharedMemoryTest, PersistentObjectOutlivesItsHoldersUntilRemoved) {
    {
        SharedMemory block;
        ASSERT_EQ(block.Open(name_.c_str(), 4096, Lifetime::Persistent), ShmStatus::Ok);
        EXPECT_TRUE(AllBytes(block.data(), 4096, 0));
        std::memset(block.data(), 0x21, 4096);
    }
    EXPECT_TRUE(Exists());
    {
        SharedMemory block;
        ASSERT_EQ(block.Open(name_.c_str(), 4096, Lifetime::Persistent, OpenMode::OpenExisting),
                  ShmStatus::Ok);
        EXPECT_TRUE(AllBytes(block.data(), 4096, 0x21));
    }
    EXPECT_TRUE(SharedMemory::Remove(name_.c_str()));
    EXPECT_FALSE(SharedMemory::Remove(name_.c_str()));
    SharedMemory gone;
    EXPECT_EQ(gone.Open(name_.c_str(), 4096, Lifetime::Persistent, OpenMode::OpenExisting),
              ShmStatus::NotFound);
}

TEST_F(SharedMemoryTest, OpenExistingFindsOnlyHeldBlocks) {
    SharedMemory probe;
    EXPECT_EQ(probe.Open(name_.c_str(), 100, Lifetime::WhileHeld, OpenMode::OpenExisting),
              ShmStatus::NotFound);
    EXPECT_FALSE(Exists());

    Plant(0600, 0x09);  // left behind, nobody holds it
    EXPECT_EQ(probe.Open(name_.c_str(), 100, Lifetime::WhileHeld, OpenMode::OpenExisting),
              ShmStatus::NotFound);

    SharedMemory holder;
    ASSERT_EQ(holder.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    static_cast<std::uint8_t*>(holder.data())[0] = 9;
    ASSERT_EQ(probe.Open(name_.c_str(), 100, Lifetime::WhileHeld, OpenMode::OpenExisting),
              ShmStatus::Ok);
    EXPECT_EQ(static_cast<std::uint8_t*>(probe.data())[0], 9);
}

TEST_F(SharedMemoryTest, BadNamesAreRejected) {
    SharedMemory block;
    EXPECT_EQ(block.Open("", 100, Lifetime::WhileHeld), ShmStatus::CreateFailed);
    EXPECT_EQ(block.Open("a/b", 100, Lifetime::WhileHeld), ShmStatus::CreateFailed);
    const std::string long_name(80, 'x');
    EXPECT_EQ(block.Open(long_name.c_str(), 100, Lifetime::WhileHeld), ShmStatus::CreateFailed);
    EXPECT_FALSE(block.is_open());
}

// Many processes open and close one name at once. Whenever one holds the block, the name must
// refer to the object it holds: a holder must never be left with a block that was discarded
// under it, or the two sides of a share block would talk past each other.
TEST_F(SharedMemoryTest, ConcurrentOpenersAndClosersAlwaysShareOneObject) {
    constexpr int kChildren = 4;
    constexpr int kRounds = 300;
    pid_t children[kChildren];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int round = 0; round < kRounds; ++round) {
                SharedMemory block;
                const ShmStatus opened = block.Open(name_.c_str(), 100, Lifetime::WhileHeld);
                if (opened != ShmStatus::Ok) _exit(10 + static_cast<int>(opened));
                // Each child writes only its own word, so the token must be seen through the name.
                const int slot = static_cast<int>(&child - children);
                const std::uint32_t token = static_cast<std::uint32_t>(getpid()) * 1000u + round;
                static_cast<volatile std::uint32_t*>(block.data())[slot] = token;
                const int fd = open(path_.c_str(), O_RDONLY);
                if (fd < 0) _exit(2);
                void* by_name = mmap(nullptr, 100, PROT_READ, MAP_SHARED, fd, 0);
                close(fd);
                if (by_name == MAP_FAILED) _exit(3);
                const bool same = static_cast<volatile std::uint32_t*>(by_name)[slot] == token;
                munmap(by_name, 100);
                if (!same) _exit(4);
                block.Close();
            }
            _exit(0);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // 4: a holder was left with a block that the name no longer refers to.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    }
    EXPECT_FALSE(Exists()) << "the last closer must discard the block";
}

// A forked child shares the parent's descriptor and lock. When it closes its copy (a child that
// returns from main runs the library's unload) the parent must keep its block.
TEST_F(SharedMemoryTest, ForkedChildClosingItsCopyLeavesTheParentsBlock) {
    SharedMemory block;
    ASSERT_EQ(block.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    std::memset(block.data(), 0x66, 100);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        block.Close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(Exists());
    SharedMemory other;
    ASSERT_EQ(other.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    EXPECT_TRUE(AllBytes(other.data(), 100, 0x66)) << "the parent's block was discarded";
}

// A second link could be a file of the user's own that lives on under another name (with
// fs.protected_hardlinks=0 another user may link what she cannot write): it is neither resized
// nor mapped.
TEST_F(SharedMemoryTest, ASecondLinkIsRefusedAndTheLinkedFileLeftWhole) {
    const std::string victim = dir_ + "/precious";
    const int fd = open(victim.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string data(4096, 'P');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0);
    for (const Lifetime lifetime : {Lifetime::WhileHeld, Lifetime::Persistent}) {
        SharedMemory block;
        EXPECT_EQ(block.Open(name_.c_str(), 100, lifetime), ShmStatus::Refused);
        EXPECT_FALSE(block.is_open());
    }
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_nlink, 2u) << "neither name was removed";
}

// A program run with standard input, output or error closed: none of our descriptors may take
// their place, or what it prints would land in a block or a socket.
TEST_F(SharedMemoryTest, DescriptorsStayAboveStandardError) {
    const int status = InChild([this] {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
        SharedMemory block;
        if (block.Open(name_.c_str(), 100, Lifetime::WhileHeld) != ShmStatus::Ok) return 10;
        SharedMemory bus;
        if (bus.Open("TavikTestShm-bus", 4096, Lifetime::Persistent) != ShmStatus::Ok) return 11;
        ExchangeClient client;
        if (!client.Open(9)) return 12;
        ExchangeServer server;
        if (!server.Listen(9)) return 13;
        client.Ring();
        if (!server.TakeRings()) return 14;
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 20 + fd;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "10-14: an object could not be had; 20+n: descriptor n was taken";
}

// The same for a block that another process holds already: opening it takes the other way in
// (the name exists), once to create-or-open and once to open only what exists.
TEST_F(SharedMemoryTest, AHeldBlockOpensAboveStandardErrorToo) {
    SharedMemory held;
    ASSERT_EQ(held.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    for (const OpenMode mode : {OpenMode::CreateOrOpen, OpenMode::OpenExisting}) {
        SCOPED_TRACE(mode == OpenMode::CreateOrOpen ? "create or open" : "open existing");
        const int status = InChild([this, mode] {
            for (int fd = 0; fd <= 2; ++fd) close(fd);
            SharedMemory block;
            if (block.Open(name_.c_str(), 100, Lifetime::WhileHeld, mode) != ShmStatus::Ok)
                return 10;
            for (int fd = 0; fd <= 2; ++fd) {
                if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 20 + fd;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << "10: not opened; 20+n: descriptor n was taken";
    }
}

// Another user who gets there first, in every place she can write and in the user's own
// directory, where she cannot: she holds what she made, locked, and the user's block opens all
// the same, fresh, while she cannot even look into the user's directory.
TEST_F(SharedMemoryTest, AnotherUserCannotTakeSeeOrLockTheUsersNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!BecomeUser(kStranger)) _exit(90);
        char made = 0;
        // Where machine-wide names lived, and in the user's own directory.
        for (const std::string& place : {"/dev/shm/" + name_, path_}) {
            const int fd = open(place.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) continue;
            ++made;
            (void)ftruncate(fd, 100);
            (void)flock(fd, LOCK_EX);  // held as long as she lives
        }
        DIR* look = opendir(dir_.c_str());
        const char seen = look != nullptr ? 1 : 0;
        if (look != nullptr) closedir(look);
        const char report[2] = {made, seen};
        if (write(ready[1], report, 2) != 2) _exit(91);
        char c;
        (void)read(done[0], &c, 1);
        _exit(0);
    }
    char report[2] = {};
    ASSERT_EQ(read(ready[0], report, 2), 2);
    EXPECT_EQ(report[0], 1) << "she may make /dev/shm names, never one in the user's directory";
    EXPECT_EQ(report[1], 0) << "she looked into the user's directory";
    SharedMemory block;
    EXPECT_EQ(block.Open(name_.c_str(), 100, Lifetime::WhileHeld), ShmStatus::Ok);
    if (block.is_open()) {
        EXPECT_TRUE(AllBytes(block.data(), 100, 0));
    }
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    unlink(("/dev/shm/" + name_).c_str());
    for (const int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

struct Place {
    const char* what;
    uid_t user;                // who opens the block
    const char* runtime;       // $XDG_RUNTIME_DIR ("" unset), set up by `prepare`
    void (*prepare)(uid_t);    // as root, before the user takes over
    const char* expected_dir;  // where the block must be; null: refused
};

void MakeDir(const char* path, mode_t mode, uid_t owner) {
    if (mkdir(path, mode) != 0 || chmod(path, mode) != 0 || chown(path, owner, owner) != 0)
        _exit(80);
}

// Where the names live: $XDG_RUNTIME_DIR only when it is the user's own private directory, else a
// directory of the user's own that nobody else can create names in; a squatted one is refused.
// Each case runs with a /run and a /dev/shm of its own.
TEST(PrivateDirectory, NamesLiveOnlyWhereNobodyElseCanCreateThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and other users";
    constexpr uid_t kUser = 4242;
    const Place places[] = {
        {"root, its runtime directory", 0, "/run/user/0",
         [](uid_t) {
             MakeDir("/run/user", 0755, 0);
             MakeDir("/run/user/0", 0700, 0);
         },
         "/run/user/0"},
        {"root, none set", 0, "", nullptr, "/run/tavik-0"},
        {"root, one open to its group", 0, "/run/shared",
         [](uid_t) { MakeDir("/run/shared", 0750, 0); }, "/run/tavik-0"},
        {"root, another user's", 0, "/run/strange",
         [](uid_t) { MakeDir("/run/strange", 0700, kStranger); }, "/run/tavik-0"},
        {"root, a symlink to a private directory", 0, "/run/link",
         [](uid_t) {
             MakeDir("/run/real", 0700, 0);
             if (symlink("/run/real", "/run/link") != 0) _exit(81);
         },
         "/run/tavik-0"},
        {"root, a relative path", 0, "run", nullptr, "/run/tavik-0"},
        {"a user, none set", kUser, "", nullptr, "/dev/shm/tavik-4242"},
        {"a user whose umask takes every bit", kUser, "", [](uid_t) { umask(0777); },
         "/dev/shm/tavik-4242"},
        {"a user whose name another user made first", kUser, "",
         [](uid_t) { MakeDir("/dev/shm/tavik-4242", 0700, kStranger); }, nullptr},
        {"a user whose name is another user's symlink", kUser, "",
         [](uid_t) {
             MakeDir("/dev/shm/elsewhere", 0700, kUser);
             if (symlink("/dev/shm/elsewhere", "/dev/shm/tavik-4242") != 0) _exit(81);
         },
         nullptr},
        {"a user whose name is a file", kUser, "",
         [](uid_t) {
             const int fd = open("/dev/shm/tavik-4242", O_CREAT | O_WRONLY, 0600);
             if (fd < 0 || fchown(fd, kUser, kUser) != 0) _exit(81);
             close(fd);
         },
         nullptr},
        {"a user, open to others", kUser, "",
         [](uid_t) { MakeDir("/dev/shm/tavik-4242", 0777, kUser); }, nullptr},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        const int status = InChild([&place] {
            if (unshare(CLONE_NEWNS) != 0) return 70;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 71;
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 72;
            if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return 73;
            if (place.runtime[0] != '\0') {
                setenv("XDG_RUNTIME_DIR", place.runtime, 1);
            } else {
                unsetenv("XDG_RUNTIME_DIR");
            }
            if (place.prepare != nullptr) place.prepare(place.user);
            if (place.user != 0 && !BecomeUser(place.user)) return 74;
            SharedMemory block;
            const ShmStatus opened = block.Open("ShareTavikData0", 100, Lifetime::WhileHeld);
            if (place.expected_dir == nullptr) return opened == ShmStatus::Refused ? 0 : 1;
            if (opened != ShmStatus::Ok) return 2;
            struct stat dir {};
            if (lstat(place.expected_dir, &dir) != 0 || !S_ISDIR(dir.st_mode)) return 3;
            if (dir.st_uid != place.user || (dir.st_mode & 0777) != 0700) return 4;
            struct stat st {};
            const std::string where = std::string(place.expected_dir) + "/ShareTavikData0";
            if (lstat(where.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 5;
            return 0;
        });
        EXPECT_EQ(status, 0) << "1: not refused; 2: not opened; 3-5: not in "
                             << (place.expected_dir ? place.expected_dir : "-")
                             << " (owner-only); 70+: set-up";
    }
}

// Enters a mount namespace of this process's own with private tmpfs on /run and /dev/shm, and
// for any user but root a user namespace too, keeping its user id: any user may, so the mode
// checks below run without root. Root needs no user namespace, and a process with threads (as
// under qemu-user, whose threads are the host's) may not enter one.
int OwnNamespaces() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) return 70;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 70;
        const auto write_file = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            const bool ok =
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            return ok;
        };
        if (!write_file("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1"))
            return 71;
        if (!write_file("/proc/self/setgroups", "deny")) return 72;
        if (!write_file("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return 73;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 74;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 75;
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return 76;
    return 0;
}

// Only a directory with no access for group or others holds the names, whoever runs the test:
// a runtime directory open to either is passed over for the fallback, and a fallback open to
// either is refused.
TEST(PrivateDirectory, ADirectoryOpenToGroupOrOthersIsNeverUsed) {
    struct Case {
        const char* what;
        mode_t runtime_mode;   // 0: no runtime directory set
        mode_t fallback_mode;  // 0: no fallback directory made beforehand
        bool in_runtime;       // where the block must be; neither: refused
        bool in_fallback;
    };
    const Case cases[] = {
        {"a private runtime directory", 0700, 0, true, false},
        {"a runtime directory its group may read", 0750, 0, false, true},
        {"a runtime directory others may enter", 0701, 0, false, true},
        {"a runtime directory open to all", 0777, 0, false, true},
        {"a private fallback", 0, 0700, false, true},
        {"a fallback its group may write", 0, 0770, false, false},
        {"a fallback others may enter", 0, 0701, false, false},
        {"a fallback others may read", 0, 0704, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = InChild([&c] {
            if (const int failed = OwnNamespaces(); failed != 0) return failed;
            const unsigned uid = static_cast<unsigned>(geteuid());
            const std::string fallback =
                (uid == 0 ? std::string("/run") : std::string("/dev/shm")) + "/tavik-" +
                std::to_string(uid);
            const std::string runtime = "/run/runtime";
            const auto make = [](const std::string& path, mode_t mode) {
                return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
            };
            unsetenv("XDG_RUNTIME_DIR");
            if (c.runtime_mode != 0) {
                if (!make(runtime, c.runtime_mode)) return 60;
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            }
            if (c.fallback_mode != 0 && !make(fallback, c.fallback_mode)) return 61;
            SharedMemory block;
            const ShmStatus opened = block.Open("ShareTavikData0", 100, Lifetime::WhileHeld);
            if (!c.in_runtime && !c.in_fallback) return opened == ShmStatus::Refused ? 0 : 1;
            if (opened != ShmStatus::Ok) return 2;
            const auto here = [](const std::string& dir) {
                struct stat st {};
                return lstat((dir + "/ShareTavikData0").c_str(), &st) == 0 && S_ISREG(st.st_mode);
            };
            if (here(runtime) != c.in_runtime) return 3;
            if (here(fallback) != c.in_fallback) return 4;
            return 0;
        });
        EXPECT_EQ(status, 0) << "1: not refused; 2: not opened; 3: wrongly (not) in the runtime "
                                "directory; 4: wrongly (not) in the fallback; 60+: set-up";
    }
}

}  // namespace
}  // namespace tavik
