// Console services of the tavik command: stop requests (Ctrl-C, termination, hang-up), terminal
// detection and a wall-clock time stamp. One implementation file per platform.
#pragma once

#include <cstddef>

namespace tavik::console {

// Installs handlers that only record a stop request, so that the tool can always close its
// card before it ends. Also makes a closed output pipe an ordinary write error.
void InstallStopHandlers();
// The signal number of the first stop request, or 0.
int StopRequested();
// Ends the process as the recorded stop request would have, after the tool has cleaned up.
[[noreturn]] void ExitForStop(int stop);

bool StdoutIsTerminal();
// Lets the terminal understand the cursor sequences used by the live view.
void EnableTerminalSequences();

// The local time as ISO 8601 with date, milliseconds and UTC offset,
// "2026-12-14T19:40:00.123+01:00", so that a reading can be placed without knowing where it was
// taken.
void Timestamp(char* out, std::size_t size);

}  // namespace tavik::console
