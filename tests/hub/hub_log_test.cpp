// The hub's message lines: the journal's priority prefix exactly when standard error is the
// stream $JOURNAL_STREAM names, plain lines otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"

namespace tavik::hub {
namespace {

// Checks the exact text Log writes to standard error, with and without the journal's priority
// prefix. LoggedBy forks a child, points its standard error at a temporary file, sets
// JOURNAL_STREAM as the Stream value asks, and returns what the file holds once the child has
// ended. The tests compare that text for each level and stream, and for a message too long to fit.
enum class Stream { Unset, ThisStream, OtherStream, Garbage, TrailingText };

// Runs Log in a child whose standard error is a fresh file; what the file then holds.
std::string LoggedBy(Stream stream, LogLevel level, const std::string& text) {
    char path[] = "/tmp/tavik-hub-log-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    // Device and inode in decimal, joined by a colon: device 2049 and inode 77 give "2049:77". The
    // child's standard error is this same file, so the pair matches it.
    const std::string here = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // The changes to the environment and to standard error stay in the child, so no case affects
    // the next.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fd, STDERR_FILENO);
        switch (stream) {
            case Stream::Unset:
                ::unsetenv("JOURNAL_STREAM");
                break;
            case Stream::ThisStream:
                ::setenv("JOURNAL_STREAM", here.c_str(), 1);
                break;
            // Same device, next inode: a check of the device alone would wrongly match.
            case Stream::OtherStream:
                ::setenv(
                    "JOURNAL_STREAM",
                    (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1)).c_str(),
                    1);
                break;
            case Stream::Garbage:
                ::setenv("JOURNAL_STREAM", "journal", 1);
                break;
            // The right pair with an "x" after it, which must not pass for a match.
            case Stream::TrailingText:
                ::setenv("JOURNAL_STREAM", (here + "x").c_str(), 1);
                break;
        }
        Log(level, "%s", text.c_str());
        // _exit does not flush stdio buffers, so anything still held there would be lost.
        std::fflush(stderr);
        ::_exit(0);
    }
    int status = 0;
    // The file is complete only once the child has ended.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::close(fd);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    ::unlink(path);
    return content.str();
}

TEST(HubLog, PriorityPrefixOnlyWhenStandardErrorIsTheJournal) {
    const struct {
        Stream stream;
        LogLevel level;
        const char* want;
    } cases[] = {
        {Stream::ThisStream, LogLevel::Error, "<3>tavik-hub: card 2 lost\n"},
        {Stream::ThisStream, LogLevel::Warning, "<4>tavik-hub: card 2 lost\n"},
        {Stream::ThisStream, LogLevel::Notice, "<5>tavik-hub: card 2 lost\n"},
        {Stream::ThisStream, LogLevel::Info, "<6>tavik-hub: card 2 lost\n"},
        {Stream::Unset, LogLevel::Error, "tavik-hub: card 2 lost\n"},
        {Stream::OtherStream, LogLevel::Error, "tavik-hub: card 2 lost\n"},
        {Stream::Garbage, LogLevel::Error, "tavik-hub: card 2 lost\n"},
        {Stream::TrailingText, LogLevel::Error, "tavik-hub: card 2 lost\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoggedBy(c.stream, c.level, "card 2 lost"), c.want)
            << static_cast<int>(c.stream) << " " << static_cast<int>(c.level);
    }
}

TEST(HubLog, ALongMessageIsCutShortAndStillOneLine) {
    const std::string text(10000, 'x');
    const std::string line = LoggedBy(Stream::ThisStream, LogLevel::Warning, text);
    // Has to stop the test on failure: for an empty line, size() - 1 wraps round to npos, and the
    // newline check below would pass.
    ASSERT_GT(line.size(), 1000u);
    EXPECT_LT(line.size(), text.size());
    // With position 0, rfind tests only the start of the line.
    EXPECT_EQ(line.rfind("<4>tavik-hub: xxx", 0), 0u);
    // The first newline is also the last character, so the cut keeps the line's end.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace tavik::hub
