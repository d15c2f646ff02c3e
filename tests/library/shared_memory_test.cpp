// The POSIX share block: owner-only objects, refusal of foreign or open ones, and the lifetime of
// a block that lives only while some process holds it.
#include "shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tavik {
namespace {

// Names of our own, so these tests never meet a real share block or another test run.
class SharedMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = "TavikTestShm-" + std::string(info->name()).substr(0, 24) + "-" +
                std::to_string(getpid());
        path_ = "/" + name_;
        shm_unlink(path_.c_str());
    }
    void TearDown() override { shm_unlink(path_.c_str()); }

    bool Exists() const {
        struct stat st {};
        return stat(("/dev/shm" + path_).c_str(), &st) == 0;
    }
    struct stat Stat() const {
        struct stat st {};
        EXPECT_EQ(stat(("/dev/shm" + path_).c_str(), &st), 0);
        return st;
    }
    // An object as another program (or a holder that died) would leave it: filled with `fill`.
    void Plant(mode_t mode, std::uint8_t fill, std::size_t bytes = 100) {
        const int fd = shm_open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        std::string data(bytes, static_cast<char>(fill));
        ASSERT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
    }
    std::string Contents() const {
        const int fd = shm_open(path_.c_str(), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        std::string data(100, '\0');
        EXPECT_EQ(read(fd, data.data(), data.size()), 100);
        close(fd);
        return data;
    }

    std::string name_;
    std::string path_;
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
        shm_unlink(path_.c_str());
        Plant(c.mode, 0x11);
        if (c.other_owner) {
            if (geteuid() != 0 || nobody == nullptr) {
                ADD_FAILURE() << "needs root and the user nobody to hand the object over";
                continue;
            }
            ASSERT_EQ(chown(("/dev/shm" + path_).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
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
    const std::string target = "/dev/shm/" + name_ + "-target";
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    ASSERT_EQ(symlink(target.c_str(), ("/dev/shm" + path_).c_str()), 0);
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
                const int fd = shm_open(path_.c_str(), O_RDONLY, 0);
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

}  // namespace
}  // namespace tavik
