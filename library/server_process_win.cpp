// Server programs on Windows: CreateProcessA of the absolute path beside this DLL, shown with
// SW_RESTORE, and the process handle kept so liveness checks never wait.
//
// Windows collects ended processes by itself; a released program only needs its handle closed.
#include <windows.h>

#include <cstring>

#include "server_process.h"

namespace tavik {
namespace {

char g_directory[MAX_PATH] = {};  // with a trailing '\'
std::size_t g_directory_length = 0;

constexpr DWORD kEndBoundMillis = 2000;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

bool FindServerDirectory() {
    g_directory_length = 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&FindServerDirectory), &self)) {
        return false;
    }
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, path, sizeof path);
    // A result equal to the buffer size means the path was cut.
    if (length == 0 || length >= sizeof path) return false;
    char* slash = nullptr;
    for (char* p = path; p < path + length; ++p) {
        if (*p == '\\' || *p == '/') slash = p;
    }
    if (slash == nullptr) return false;
    const std::size_t kept = static_cast<std::size_t>(slash - path) + 1;
    std::memcpy(g_directory, path, kept);
    g_directory[kept] = '\0';
    g_directory_length = kept;
    return true;
}

bool ServerProcess::Start(int card) {
    if (started() || g_directory_length == 0 || card < 0 || card > 9) return false;

    char name[] = "TavikE0.exe";
    name[6] = static_cast<char>('0' + card);
    char path[MAX_PATH];
    if (g_directory_length + sizeof name > sizeof path) return false;
    std::memcpy(path, g_directory, g_directory_length);
    std::memcpy(path + g_directory_length, name, sizeof name);

    // The command line is the quoted program path alone: the server takes no arguments.
    char command_line[MAX_PATH + 3];
    command_line[0] = '"';
    std::memcpy(command_line + 1, path, g_directory_length + sizeof name - 1);
    command_line[g_directory_length + sizeof name] = '"';
    command_line[g_directory_length + sizeof name + 1] = '\0';

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_RESTORE;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    id_ = static_cast<std::intptr_t>(process.dwProcessId);
    handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
    return true;
}

bool ServerProcess::Running() {
    if (!started()) return false;
    const DWORD state = WaitForSingleObject(AsHandle(handle_), 0);
    if (state == WAIT_TIMEOUT) return true;
    // Ended, or the handle no longer answers: either way it serves nobody.
    CloseHandle(AsHandle(handle_));
    id_ = -1;
    handle_ = -1;
    return false;
}

void ServerProcess::End() {
    if (!started()) return;
    const HANDLE process = AsHandle(handle_);
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        // Failure means it ended meanwhile or cannot be ended; the bounded wait covers both.
        (void)TerminateProcess(process, 1);
        (void)WaitForSingleObject(process, kEndBoundMillis);
    }
    CloseHandle(process);
    id_ = -1;
    handle_ = -1;
}

void ServerProcess::Release() {
    if (!started()) return;
    CloseHandle(AsHandle(handle_));
    id_ = -1;
    handle_ = -1;
}

void ServerProcess::Forget() {
    Release();
}

void CollectReleasedServers(std::int64_t) {}

}  // namespace tavik
