// The hub's own directories and secrets: what it makes, what it takes when it is there already,
// and what it refuses because another account could use it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform.h"

namespace tavik::hub {
namespace {

namespace fs = std::filesystem;

// Runs MakePrivateDirectory and ReadSecretFile against real files and directories under root_, a
// temporary directory made afresh for each test and removed with its contents afterwards. Both
// tests walk a table: a case sets up its own numbered path, calls the function once and compares
// the result with the table. An accepted directory is then looked at on disk and an accepted
// secret is compared with what MakeFile wrote, while a refused directory must be named in the
// error.
class HubFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array; afterwards it
        // holds the real name.
        char pattern[] = "/tmp/tavik-hub-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    static void MakeDirectory(const std::string& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        // mkdir's mode is narrowed by the umask, chmod's is not. Under umask 077 a 0755 directory
        // would come out as 0700, and the case expecting refusal would fail.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static void MakeFile(const std::string& path, mode_t mode) {
        // The temporary stream is closed at the end of this statement, so the text is written
        // before a mode such as 0400 takes write permission away.
        std::ofstream(path) << "0123456789abcdef0123\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string root_;
};

TEST_F(HubFiles, PrivateDirectoryIsMadeOrTakenOnlyWhenClosedToOthers) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> before;
        bool ok;
    } cases[] = {
        {"missing, with parents", [](const std::string&) {}, true},
        {"there, 0700", [](const std::string& p) { MakeDirectory(p, 0700); }, true},
        {"there, 0755", [](const std::string& p) { MakeDirectory(p, 0755); }, false},
        {"there, 0770", [](const std::string& p) { MakeDirectory(p, 0770); }, false},
        {"there, 0701", [](const std::string& p) { MakeDirectory(p, 0701); }, false},
        {"a symlink to a 0700 directory",
         [](const std::string& p) {
             // The target alone would be accepted, so only the link can cause the refusal.
             MakeDirectory(p + "-target", 0700);
             fs::create_directories(fs::path(p).parent_path());
             fs::create_directory_symlink(p + "-target", p);
         },
         false},
        {"a regular file",
         [](const std::string& p) {
             fs::create_directories(fs::path(p).parent_path());
             MakeFile(p, 0600);
         },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path = root_ + "/" + std::to_string(index++) + "/a/tavik";
        // index has already been raised here: it is 1 in the first case, whose parents "0" and
        // "0/a" stay missing for MakePrivateDirectory to make. Later cases get their parents
        // first.
        if (index > 1) fs::create_directories(fs::path(path).parent_path());
        c.before(path);
        std::string error;
        const bool ok = MakePrivateDirectory(path, &error);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
        if (ok) {
            struct stat info {};
            // lstat does not follow a link, so a symlink left at the path would fail the next
            // check.
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << c.name;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.name;
        } else {
            EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST_F(HubFiles, SecretIsReadOnlyFromAFileOfTheUsersOwnClosedToOthers) {
    const struct {
        const char* name;
        mode_t mode;
        // Lets the group read and nothing more: 0640 turns from refused to accepted, while 0660,
        // 0650 and 0644 stay refused.
        bool group_may_read;
        bool link;
        bool ok;
    } cases[] = {
        {"0600", 0600, false, false, true},
        {"0400", 0400, false, false, true},
        {"0640", 0640, false, false, false},
        {"0604", 0604, false, false, false},
        {"0640, group may read", 0640, true, false, true},
        {"0660, group may read", 0660, true, false, false},
        {"0650, group may read", 0650, true, false, false},
        {"0644, group may read", 0644, true, false, false},
        {"0600 behind a symlink", 0600, false, true, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string file = root_ + "/secret" + std::to_string(index++);
        MakeFile(file, c.mode);
        std::string path = file;
        if (c.link) {
            path = file + "-link";
            fs::create_symlink(file, path);
        }
        std::string token;
        std::string error;
        EXPECT_EQ(ReadSecretFile(path, &token, &error, c.group_may_read), c.ok)
            << c.name << ": " << error;
        if (c.ok) {
            // MakeFile ends the text with a newline; the token must come back without it.
            EXPECT_EQ(token, "0123456789abcdef0123") << c.name;
        }
    }
}

}  // namespace
}  // namespace tavik::hub
