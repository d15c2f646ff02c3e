#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "tavik_console.h"

namespace tavik::console {
namespace {

volatile LONG g_stop = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    // Ctrl-C, Ctrl-Break and closing the console window all ask the tool to stop; it returns
    // TRUE so that the process lives on until it has closed its card.
    const LONG code = event == CTRL_C_EVENT ? 2 : 15;
    InterlockedCompareExchange(&g_stop, code, 0);
    return TRUE;
}

}  // namespace

void InstallStopHandlers() {
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        fprintf(stderr, "tavik: SetConsoleCtrlHandler failed (error %lu)\n", GetLastError());
    }
}

int StopRequested() {
    return static_cast<int>(InterlockedCompareExchange(&g_stop, 0, 0));
}

void ExitForStop(int stop) {
    ExitProcess(static_cast<UINT>(128 + stop));
}

bool StdoutIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

void EnableTerminalSequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

void Timestamp(char* out, std::size_t size) {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    FILETIME utc_file;
    FILETIME local_file;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&utc, &utc_file) || !SystemTimeToFileTime(&local, &local_file)) {
        snprintf(out, size, "unknown");
        return;
    }
    // The offset is the local time less UTC, in 100 ns units.
    const auto ticks = [](const FILETIME& f) {
        return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                      f.dwLowDateTime);
    };
    const long long offset_minutes = (ticks(local_file) - ticks(utc_file)) / 600000000LL;
    const long long offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    snprintf(out, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02lld:%02lld", local.wYear,
             local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
             local.wMilliseconds, offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

}  // namespace tavik::console
