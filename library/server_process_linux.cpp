// Server programs on POSIX: posix_spawn of the absolute path, own session, /dev/null as standard
// input and output, no other descriptor inherited but standard error and a process descriptor of
// the application (so the server can follow it), and collection of exactly the children we
// started.
//
// Only waitid on a given process id is used, never a wait for any child, so the application's
// other children are left alone. An application that ignores SIGCHLD has its children collected
// by the system; waitid then reports ECHILD, which means the program is gone.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "owned_fd.h"
#include "private_dir_linux.h"
#include "server_process.h"
#include "server_start.h"

extern char** environ;

namespace tavik {
namespace {

char g_directory[PATH_MAX] = {};  // with a trailing '/'
std::size_t g_directory_length = 0;

constexpr std::int64_t kEndBoundMicros = 2000000;
constexpr std::int64_t kEndPollMicros = 1000;

struct Released {
    pid_t pid = -1;
    OwnedFd pidfd;
};
constexpr int kReleasedSlots = 16;
Released g_released[kReleasedSlots];
int g_released_count = 0;

enum class State { Running, Gone };

// One non-waiting look at a child we started; collects it when it has ended. Through the
// process descriptor where there is one: after an application's own handler has collected our
// child, its id may already belong to another child of the application, which we must not touch.
State Look(pid_t pid, int pidfd) {
    for (;;) {
        siginfo_t info{};
        const int result = pidfd >= 0
                               ? waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                               : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        if (result == 0) return info.si_pid == 0 ? State::Running : State::Gone;
        if (errno == EINVAL && pidfd >= 0) {
            pidfd = -1;  // a kernel that gives process descriptors but cannot wait on them
            continue;
        }
        if (errno != EINTR) return State::Gone;  // ECHILD: collected by someone else already
    }
}

// Through the system calls: the C library's wrappers are not usable from C++ in every release.
int OpenProcessDescriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SignalThroughDescriptor(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// SIGKILL through the process descriptor where there is one, so a recycled id is never hit.
void Kill(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        if (SignalThroughDescriptor(pidfd, SIGKILL) == 0 || errno == ESRCH) return;
    }
    if (Look(pid, pidfd) == State::Running) (void)kill(pid, SIGKILL);
}

// `fd` moved to a close-on-exec descriptor above `floor`; -1 when it was -1 or could not be moved.
int MoveAbove(int fd, int floor) {
    if (fd < 0 || fd > floor) return fd;
    const OwnedFd low(fd);
    return fcntl(fd, F_DUPFD_CLOEXEC, floor + 1);
}

void AddReleased(pid_t pid, OwnedFd pidfd);

// Kills and collects within the bound; one that still has not ended is handed to the released
// list, so it is collected later.
void KillAndCollect(pid_t pid, OwnedFd pidfd) {
    Kill(pid, pidfd.get());
    const std::int64_t start = MonotonicMicros();
    while (Look(pid, pidfd.get()) == State::Running) {
        if (MonotonicMicros() - start >= kEndBoundMicros) {
            AddReleased(pid, std::move(pidfd));
            return;
        }
        SleepMicros(kEndPollMicros);
    }
}

void AddReleased(pid_t pid, OwnedFd pidfd) {
    CollectReleasedServers();
    if (g_released_count == kReleasedSlots) {
        // Full: the oldest was told to quit long ago; make sure it ends and make room.
        const Released oldest = std::move(g_released[0]);
        for (int i = 1; i < kReleasedSlots; ++i) g_released[i - 1] = std::move(g_released[i]);
        --g_released_count;
        Kill(oldest.pid, oldest.pidfd.get());
        const std::int64_t start = MonotonicMicros();
        while (Look(oldest.pid, oldest.pidfd.get()) == State::Running &&
               MonotonicMicros() - start < kEndBoundMicros) {
            SleepMicros(kEndPollMicros);
        }
    }
    g_released[g_released_count++] = Released{pid, std::move(pidfd)};
}

}  // namespace

bool FindServerDirectory() {
    g_directory_length = 0;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindServerDirectory), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return false;
    char* slash = std::strrchr(resolved, '/');
    if (slash == nullptr) return false;
    const std::size_t length = static_cast<std::size_t>(slash - resolved) + 1;
    std::memcpy(g_directory, resolved, length);
    g_directory[length] = '\0';
    g_directory_length = length;
    return true;
}

bool ServerProcess::Start(int card, std::intptr_t bell) {
    if (started() || card < 0 || card > 9) return false;
    if (g_directory_length == 0) {
        errno = ENOENT;  // no directory to start it from
        return false;
    }

    char name[] = "TavikE0";
    name[6] = static_cast<char>('0' + card);
    // Beside the library (the build tree), else in its "tavikd" subdirectory (an installed
    // system keeps programs out of the library directory).
    static constexpr char kSubdirectory[] = "tavikd/";
    char path[PATH_MAX];
    if (g_directory_length + sizeof(kSubdirectory) + sizeof(name) > sizeof(path)) return false;
    std::memcpy(path, g_directory, g_directory_length);
    std::memcpy(path + g_directory_length, name, sizeof(name));
    if (access(path, X_OK) != 0) {
        std::memcpy(path + g_directory_length, kSubdirectory, sizeof(kSubdirectory) - 1);
        std::memcpy(path + g_directory_length + sizeof(kSubdirectory) - 1, name, sizeof(name));
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The server starts clean: no signal blocked or ignored that the application had, and a
    // session of its own so a Ctrl-C at the application's terminal does not reach it.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    pid_t pid = -1;
    // Our own process descriptor for the server to follow, above the number it is given at, so
    // that the move clears its close-on-exec flag. Without one (an older kernel) the server
    // follows its parent process id.
    const OwnedFd self(MoveAbove(OpenProcessDescriptor(getpid()), kStarterDescriptor));
    int err = 0;
    // The numbers not handed over are closed: closing one that is not open is no error.
    err = self.valid() ? posix_spawn_file_actions_adddup2(&actions, self.get(), kStarterDescriptor)
                       : posix_spawn_file_actions_addclose(&actions, kStarterDescriptor);
    if (err == 0) {
        // The bell is above the numbers handed over already (ExchangeClient::NewBell).
        err = bell > kBellDescriptor ? posix_spawn_file_actions_adddup2(
                                           &actions, static_cast<int>(bell), kBellDescriptor)
                                     : posix_spawn_file_actions_addclose(&actions, kBellDescriptor);
    }
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, kBellDescriptor + 1);
    // The server reads nothing and writes its messages to standard error only; holding the
    // application's input or output would keep a pipe of the caller open.
    if (err == 0) {
        err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (err == 0) {
        err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) {
        err = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    char* argv[] = {name, nullptr};
    if (err == 0) err = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;  // a failed exec is reported here and its child already collected
        return false;
    }

    // -1 on kernels without it; the id is used then.
    const int pidfd = AboveStdio(OpenProcessDescriptor(pid));
    id_ = pid;
    handle_ = pidfd;
    return true;
}

bool ServerProcess::Running() {
    if (!started()) return false;
    if (Look(static_cast<pid_t>(id_), static_cast<int>(handle_)) == State::Running) return true;
    CloseStored(handle_);
    id_ = -1;
    return false;
}

void ServerProcess::End() {
    if (!started()) return;
    KillAndCollect(static_cast<pid_t>(id_), OwnedFd(static_cast<int>(std::exchange(handle_, -1))));
    id_ = -1;
}

void ServerProcess::Release() {
    if (!started()) return;
    AddReleased(static_cast<pid_t>(id_), OwnedFd(static_cast<int>(std::exchange(handle_, -1))));
    id_ = -1;
}

void ServerProcess::Forget() {
    if (!started()) return;
    CloseStored(handle_);
    id_ = -1;
}

void CollectReleasedServers(std::int64_t wait_micros) {
    const std::int64_t start = MonotonicMicros();
    for (;;) {
        int kept = 0;
        for (int i = 0; i < g_released_count; ++i) {
            if (Look(g_released[i].pid, g_released[i].pidfd.get()) == State::Running) {
                g_released[kept++] = std::move(g_released[i]);
            } else {
                g_released[i].pidfd.reset();
            }
        }
        g_released_count = kept;
        if (kept == 0 || wait_micros <= 0) return;
        if (MonotonicMicros() - start >= wait_micros) break;
        SleepMicros(kEndPollMicros);
    }
    // Nothing will look at them again: stop watching.
    for (int i = 0; i < g_released_count; ++i) g_released[i].pidfd.reset();
    g_released_count = 0;
}

}  // namespace tavik
