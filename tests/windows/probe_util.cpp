/*
 * Backs the Windows test programs with a printed tally of checks, child processes run under a time
 * limit, and polling searches for processes and windows. Check keeps its count in a file-level
 * variable that Failures reads back, so a program makes its checks first and derives its exit
 * status last. The waiting functions repeat a single look, CountProcesses or FindProcessWindow,
 * with short sleeps until it succeeds or the time is up. Run captures a child's standard output
 * through a pipe, while Start leaves the child running and hands its handles to the caller.
 */
#include "probe_util.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace probe {
namespace {

// Only Check adds to this and nothing resets it, so the total covers the whole process.
int g_failures = 0;

struct WindowSearch {
    DWORD process_id;
    const char* class_name;
    HWND found;
};

// EnumWindows calls this once per top-level window; TRUE moves on to the next, FALSE ends the
// search, so the first match is the one kept.
BOOL CALLBACK MatchWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->process_id) return TRUE;
    if (search->class_name != nullptr) {
        char name[256];
        // A window whose class name cannot be read counts as no match, and the comparison is
        // case-sensitive.
        if (GetClassNameA(window, name, sizeof name) == 0 ||
            std::strcmp(name, search->class_name) != 0) {
            return TRUE;
        }
    }
    search->found = window;
    return FALSE;
}

}  // namespace

bool Check(bool passed, const std::string& what, const std::string& detail) {
    if (passed) {
        std::printf("ok   %s\n", what.c_str());
    } else {
        ++g_failures;
        std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    // Flushing after each line keeps the results already printed if the test program later crashes
    // or its output goes to a pipe.
    std::fflush(stdout);
    return passed;
}

int Failures() {
    return g_failures;
}

bool Run(const std::string& command_line, DWORD timeout_ms, DWORD* exit_code, std::string* output) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    // The child must inherit the write end only, so the inherit flag that CreatePipe gave both
    // handles is taken off this one.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessA takes the command line as a non-const buffer, hence a writable copy with its
    // own terminator.
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    // The parent's copy has to go before reading starts: while it stays open the pipe never counts
    // as broken, and the peek below could not report the end of output.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return false;
    }
    CloseHandle(process.hThread);

    // Read until the program closes its end; the wait on the process bounds the whole call.
    std::string text;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD available = 0;
        // Peeking returns at once, whereas ReadFile on an empty pipe would block past the timeout.
        // It fails once every write end is closed and the data is used up.
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available > 0) {
            char chunk[512];
            DWORD got = 0;
            if (!ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
            text.append(chunk, got);
            continue;
        }
        // The 10 ms wait doubles as the pause between peeks. Output may have arrived between the
        // last peek and the exit, so it is drained, again without blocking.
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
            // Drain what is left.
            while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
                   available > 0) {
                char chunk[512];
                DWORD got = 0;
                if (!ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
                text.append(chunk, got);
            }
            break;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - start > timeout_ms) break;
    }
    CloseHandle(read_end);
    const bool ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (exit_code != nullptr) *exit_code = code;
    if (output != nullptr) *output = text;
    return ended;
}

bool Start(const std::string& path, PROCESS_INFORMATION* process) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // The quotes keep a path with spaces together as the child's first argument.
    std::string quoted = "\"" + path + "\"";
    std::vector<char> line(quoted.begin(), quoted.end());
    line.push_back('\0');
    return CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, process) != FALSE;
}

int CountProcesses(const char* exe_name) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // The -1 keeps a failed snapshot apart from "none running", so WaitNoProcess goes on polling
    // instead of reporting success.
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, exe_name) == 0) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The count comes before the deadline test, so even a timeout of 0 looks once.
bool WaitNoProcess(const char* exe_name, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (CountProcesses(exe_name) == 0) return true;
        if (GetTickCount() - start > timeout_ms) return false;
        Sleep(20);
    }
}

HWND FindProcessWindow(DWORD process_id, const char* class_name) {
    WindowSearch search{process_id, class_name, nullptr};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitProcessWindow(DWORD process_id, const char* class_name, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (HWND window = FindProcessWindow(process_id, class_name)) return window;
        if (GetTickCount() - start > timeout_ms) return nullptr;
        Sleep(20);
    }
}

std::string Text(HWND window) {
    if (window == nullptr) return std::string();
    char text[1024];
    const int n = GetWindowTextA(window, text, sizeof text);
    // Building from the returned length gives an empty string for a failed call as well as for an
    // empty title; text beyond 1023 characters is cut off.
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    std::string out;
    // Room for the longest cell, a space and two digits, plus the terminator.
    char cell[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += cell;
    }
    return out;
}

}  // namespace probe
