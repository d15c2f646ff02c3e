// The process's own figures and its server children, read from /proc.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "process_probe.h"

namespace tavik {

namespace {

// The fields of a stat line that the probes use. ReadStat copies up to 31 bytes into name without
// writing a terminator and relies on the zeroed array for it, so each call needs a fresh ProcStat.
struct ProcStat {
    char name[32] = {};
    char state = '?';
    long parent = -1;
    unsigned long long start_time = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field)". The name may hold spaces
// or parentheses, so the fields are taken after its last ')'.
bool ReadStat(long pid, ProcStat& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char line[1024];
    // The process can end between the open and the read; an empty read then counts as no such
    // process.
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!got) return false;
    char* open = std::strchr(line, '(');
    char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open) return false;
    // For "7 (ab) S" the parentheses sit at 2 and 5, so the length is 5 - 2 - 1 = 2.
    const std::size_t length = static_cast<std::size_t>(close - open - 1);
    std::memcpy(out.name, open + 1, length < sizeof out.name ? length : sizeof out.name - 1);
    // Fields 3.. after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime.
    unsigned long long skip = 0;
    // close + 2 steps over the parenthesis and the space after it. A field such as tpgid may be
    // -1; %llu accepts the sign, and the value is dropped anyway.
    int fields =
        std::sscanf(close + 2,
                    "%c %ld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
                    "%llu %llu %llu %llu %llu",
                    &out.state, &out.parent, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                    &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &out.start_time);
    // Fields 3 to 22 make 20 conversions; a shorter line is rejected as a whole.
    return fields == 20;
}

// Calls visit for each process whose stat line can be read. One that ends during the walk is
// skipped silently.
template <typename Visit>
void ForEachProcess(Visit visit) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps purely numeric names, so entries such as "self" or "meminfo" are passed over.
        if (end == entry->d_name || *end != '\0') continue;
        ProcStat stat;
        if (ReadStat(pid, stat)) visit(pid, stat);
    }
    closedir(dir);
}

int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Leaves out "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the walk itself adds a fourth entry, and 4 - 1 gives 3.
    return count - 1;  // the directory's own descriptor
}

}  // namespace

// A figure whose /proc file cannot be opened or parsed keeps its default, except open_descriptors,
// which becomes -1.
ProcessFigures MeasureProcess() {
    ProcessFigures figures;
    figures.open_descriptors = CountEntries("/proc/self/fd");
    if (FILE* file = std::fopen("/proc/self/statm", "re")) {
        long size = 0;
        long resident = 0;
        if (std::fscanf(file, "%ld %ld", &size, &resident) == 2) {
            // statm counts in pages: with 4096-byte pages, 250 resident pages give 250 * 4 = 1000
            // KiB.
            figures.resident_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
        }
        std::fclose(file);
    }
    if (FILE* file = std::fopen("/proc/self/maps", "re")) {
        int lines = 0;
        char line[4096];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            // A line longer than the buffer arrives in pieces, and just the piece with the newline
            // counts.
            if (std::strchr(line, '\n') != nullptr) ++lines;
        }
        std::fclose(file);
        figures.mappings = lines;
    }
    const long self = static_cast<long>(getpid());
    int children = 0;
    ForEachProcess([&](long, const ProcStat& stat) {
        // Ended children that were not collected yet still have a stat entry and are counted too.
        if (stat.parent == self) ++children;
    });
    figures.child_processes = children;
    return figures;
}

// Finds the live child named for the card, "TavikE2" for card 2, or returns -1. If several match,
// the one started last wins.
long FindServerChild(int card) {
    char name[16];
    std::snprintf(name, sizeof name, "TavikE%d", card);
    const long self = static_cast<long>(getpid());
    long found = -1;
    unsigned long long newest = 0;
    ForEachProcess([&](long pid, const ProcStat& stat) {
        // Skipping ended children keeps a killed server that is still uncollected from being taken
        // for its successor.
        if (stat.parent != self || stat.state == 'Z' || stat.state == 'X') return;
        if (std::strcmp(stat.name, name) != 0) return;
        if (found < 0 || stat.start_time >= newest) {
            found = pid;
            newest = stat.start_time;
        }
    });
    return found;
}

bool KillAndAwaitEnd(long pid, int bound_ms) {
    // ESRCH means the process is already gone, which is the result wanted; other errors are
    // failures.
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno == ESRCH;
    const std::int64_t start = MonotonicMicros();
    for (;;) {
        ProcStat stat;
        // Gone, or a zombie waiting to be collected by the library: either way it runs no more.
        if (!ReadStat(pid, stat) || stat.state == 'Z' || stat.state == 'X') return true;
        // Widened to 64 bits before multiplying, so a large bound in milliseconds cannot overflow
        // int.
        if (MonotonicMicros() - start > static_cast<std::int64_t>(bound_ms) * 1000) return false;
        SleepMicros(1000);
    }
}

}  // namespace tavik
