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

void TimeOfDay(char* out, std::size_t size) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    snprintf(out, size, "%02u:%02u:%02u.%03u", now.wHour, now.wMinute, now.wSecond,
             now.wMilliseconds);
}

}  // namespace tavik::console
