// The process table of Linux: /proc/<pid>/stat names the program and its parent; a process
// descriptor (pidfd) of our own server turns readable when it ends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "owned_fd.h"
#include "server_watch.h"

namespace tavik::hub {
namespace {

struct ProcessEntry {
    long pid = 0;
    long parent = 0;
    char state = '?';
    std::string name;
};

bool ReadEntry(long pid, ProcessEntry* out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char text[512];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    fd.reset();
    if (n <= 0) return false;
    text[n] = '\0';
    // "pid (name) state parent ...": the name may hold spaces and parentheses, so the last ')'
    // ends it.
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open) return false;
    char state = '?';
    long parent = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) return false;
    out->pid = pid;
    out->parent = parent;
    out->state = state;
    out->name.assign(open + 1, close);
    return true;
}

bool OwnedByUs(long pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld", pid);
    struct stat info {};
    return ::stat(path, &info) == 0 && info.st_uid == ::getuid();
}

std::string ServerName(int card) {
    return "TavikE" + std::to_string(card);
}

bool Alive(const ProcessEntry& entry) {
    return entry.state != 'Z' && entry.state != 'X';
}

// Calls `visit` for every live server of `card` of this user until it answers true.
template <typename Visit>
bool AnyServer(int card, Visit visit) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    const std::string name = ServerName(card);
    bool found = false;
    while (const dirent* item = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (end == item->d_name || *end != '\0' || pid <= 0) continue;
        ProcessEntry entry;
        if (!ReadEntry(pid, &entry) || entry.name != name || !Alive(entry)) continue;
        if (!OwnedByUs(pid)) continue;
        if (visit(entry)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

ServerWatch::~ServerWatch() {
    Forget();
}

void ServerWatch::Forget() {
    stop_ = true;
    if (waiter_.joinable()) waiter_.join();
    stop_ = false;
    ending_ = 0;
    CloseStored(handle_);
    pid_ = 0;
    card_ = -1;
}

bool ServerWatch::Find(int card) {
    Forget();
    const long self = static_cast<long>(::getpid());
    long found = 0;
    AnyServer(card, [&](const ProcessEntry& entry) {
        if (entry.parent != self) return false;
        found = entry.pid;
        return true;
    });
    if (found == 0) return false;
    OwnedFd handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(found), 0)));
    // Opened after the look: check that the id still names our server, not a recycled one.
    ProcessEntry entry;
    if (!ReadEntry(found, &entry) || entry.parent != self || entry.name != ServerName(card)) {
        return false;
    }
    card_ = card;
    pid_ = found;
    handle_ =
        handle.release();  // -1 on kernels without process descriptors: Running() then looks again
    if (handle_ >= 0) waiter_ = std::thread([this] { Wait(); });
    return true;
}

namespace {
constexpr idtype_t kByProcessDescriptor = static_cast<idtype_t>(3);  // P_PIDFD

// 1 when the child ended by itself, 2 when a signal ended it, 0 when it cannot be told (still
// running, or collected already). WNOWAIT leaves the child for the library to collect.
int Ending(int handle) {
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(kByProcessDescriptor, static_cast<id_t>(handle), &info,
                          WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result != 0 || info.si_pid == 0) return 0;
    return info.si_code == CLD_EXITED ? 1 : 2;
}
}  // namespace

void ServerWatch::Wait() {
    while (!stop_) {
        pollfd item{handle_, POLLIN, 0};
        const int ready = ::poll(&item, 1, 200);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            ending_ = Ending(handle_);
            return;
        }
    }
}

bool ServerWatch::Running() const {
    if (pid_ <= 0) return false;
    if (handle_ >= 0) {
        pollfd item{handle_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&item, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return false;
        return ready == 0;  // readable: it has ended
    }
    ProcessEntry entry;
    return ReadEntry(pid_, &entry) && Alive(entry) && entry.parent == ::getpid() &&
           entry.name == ServerName(card_);
}

bool ServerWatch::EndedByItself() const {
    if (handle_ < 0) return false;
    const int seen = ending_;
    return (seen != 0 ? seen : Ending(handle_)) == 1;
}

bool ForeignServerRunning(int card) {
    const long self = static_cast<long>(::getpid());
    return AnyServer(card, [&](const ProcessEntry& entry) { return entry.parent != self; });
}

}  // namespace tavik::hub
