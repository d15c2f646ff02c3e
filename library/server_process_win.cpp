// Server programs on Windows: CreateProcessA of an absolute path (beside this DLL, else beside the
// application's executable, else in the system directory, else in the Windows directory), shown
// with SW_RESTORE, and the process handle kept so liveness checks never wait.
//
// Windows collects ended processes by itself; a released program only needs its handle closed.
#include <windows.h>

#include <cstring>
#include <utility>

#include "owned_handle.h"
#include "server_process.h"

namespace tavik {
namespace {

// Where a server program is looked for, in this order: beside this DLL, beside the application's
// executable, in the system directory and in the Windows directory (the places installations for
// the bare-name search put them; the shared Windows directory, not a user's own under Terminal
// Services). Never the current directory or PATH. Each with a trailing '\'; empty when unknown.
constexpr int kPlaces = 4;
char g_places[kPlaces][MAX_PATH] = {};
std::size_t g_place_lengths[kPlaces] = {};

constexpr DWORD kEndBoundMillis = 2000;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Keeps the directory part of `path` (`length` characters) as place `index`.
bool KeepDirectory(int index, const char* path, DWORD length) {
    g_place_lengths[index] = 0;
    // A result equal to the buffer size means the path was cut.
    if (length == 0 || length >= MAX_PATH) return false;
    const char* slash = nullptr;
    for (const char* p = path; p < path + length; ++p) {
        if (*p == '\\' || *p == '/') slash = p;
    }
    if (slash == nullptr) return false;
    const std::size_t kept = static_cast<std::size_t>(slash - path) + 1;
    std::memcpy(g_places[index], path, kept);
    g_places[index][kept] = '\0';
    g_place_lengths[index] = kept;
    return true;
}

// Keeps a directory that the system gives without a trailing separator (`length` characters of
// `path`, which has room for two more) as place `index`.
void KeepSystemPlace(int index, char* path, UINT length) {
    if (length > 0 && length < MAX_PATH - 2) {
        path[length] = '\\';
        path[length + 1] = 'x';
        (void)KeepDirectory(index, path, length + 2);
    } else {
        g_place_lengths[index] = 0;
    }
}

}  // namespace

bool FindServerDirectory() {
    char path[MAX_PATH];
    HMODULE self = nullptr;
    const bool dll = GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        reinterpret_cast<LPCSTR>(&FindServerDirectory), &self) &&
                     KeepDirectory(0, path, GetModuleFileNameA(self, path, sizeof path));
    (void)KeepDirectory(1, path, GetModuleFileNameA(nullptr, path, sizeof path));
    KeepSystemPlace(2, path, GetSystemDirectoryA(path, sizeof path - 2));
    KeepSystemPlace(3, path, GetSystemWindowsDirectoryA(path, sizeof path - 2));
    return dll;
}

bool ServerProcess::Start(int card, std::intptr_t /*bell: none on Windows*/) {
    if (started() || card < 0 || card > 9) return false;

    char name[] = "TavikE0.exe";
    name[6] = static_cast<char>('0' + card);
    char path[MAX_PATH];
    std::size_t path_length = 0;
    for (int i = 0; i < kPlaces && path_length == 0; ++i) {
        const std::size_t length = g_place_lengths[i];
        if (length == 0 || length + sizeof name > sizeof path) continue;
        std::memcpy(path, g_places[i], length);
        std::memcpy(path + length, name, sizeof name);
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            path_length = length + sizeof name - 1;
        }
    }
    if (path_length == 0) return false;

    // The command line is the quoted program path alone: the server takes no arguments.
    char command_line[MAX_PATH + 3];
    command_line[0] = '"';
    std::memcpy(command_line + 1, path, path_length);
    command_line[path_length + 1] = '"';
    command_line[path_length + 2] = '\0';

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_RESTORE;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    OwnedHandle(process.hThread).reset();
    id_ = static_cast<std::intptr_t>(process.dwProcessId);
    handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
    return true;
}

bool ServerProcess::Running() {
    if (!started()) return false;
    const DWORD state = WaitForSingleObject(AsHandle(handle_), 0);
    if (state == WAIT_TIMEOUT) return true;
    // Ended, or the handle no longer answers: either way it serves nobody.
    CloseStored(handle_);
    id_ = -1;
    return false;
}

void ServerProcess::End() {
    if (!started()) return;
    const OwnedHandle process(AsHandle(std::exchange(handle_, -1)));
    if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        // Failure means it ended meanwhile or cannot be ended; the bounded wait covers both.
        (void)TerminateProcess(process.get(), 1);
        (void)WaitForSingleObject(process.get(), kEndBoundMillis);
    }
    id_ = -1;
}

void ServerProcess::Release() {
    if (!started()) return;
    CloseStored(handle_);
    id_ = -1;
}

void ServerProcess::Forget() {
    Release();
}

void CollectReleasedServers(std::int64_t) {}

}  // namespace tavik
