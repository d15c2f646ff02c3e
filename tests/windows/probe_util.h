// Small helpers shared by the Windows test programs: checks that print one line each, starting
// programs with a bound, and finding processes and windows.
#pragma once

#include <windows.h>

#include <string>

namespace probe {

// Prints "ok   <what>" or "FAIL <what>: <detail>" and counts the failures.
bool Check(bool passed, const std::string& what, const std::string& detail = std::string());
int Failures();

// Runs `command_line` (program path first, quoted if needed) and waits up to `timeout_ms`.
// Returns false when it could not be started or did not end in time; otherwise `exit_code` and
// `output` (standard output) are filled.
bool Run(const std::string& command_line, DWORD timeout_ms, DWORD* exit_code, std::string* output);

// Starts a program without waiting; the caller owns the returned process information.
bool Start(const std::string& path, PROCESS_INFORMATION* process);

// How many processes run the program with this file name (for instance "TavikE0.exe").
int CountProcesses(const char* exe_name);
// Waits up to `timeout_ms` until none runs; true when none runs.
bool WaitNoProcess(const char* exe_name, DWORD timeout_ms);

// The first top-level window of the process with this class name (any class when null), or
// null.
HWND FindProcessWindow(DWORD process_id, const char* class_name);
// Waits up to `timeout_ms` for such a window.
HWND WaitProcessWindow(DWORD process_id, const char* class_name, DWORD timeout_ms);

// The window's text.
std::string Text(HWND window);

// Hexadecimal bytes "00 05 81 ..." for messages.
std::string Hex(const unsigned char* bytes, std::size_t count);

}  // namespace probe
