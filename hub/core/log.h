// The hub's messages, one line each on standard error. When standard error is a service
// manager's journal ($JOURNAL_STREAM names it) each line begins with its priority ("<3>" for an
// error, "<6>" for information) so that the journal files it at its level; elsewhere the lines
// are plain text.
#pragma once

namespace tavik::hub {

// The priorities of syslog(3), which the journal takes.
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes "tavik-hub: " and the formatted text as one line; a line too long is cut short.
// TAVIK_LOG_FORMAT is the printf family the platform's C library speaks (set by CMake: MinGW's
// is the GNU one, with %zu and %lld, where plain "printf" would mean Microsoft's).
void Log(LogLevel level, const char* format, ...) __attribute__((format(TAVIK_LOG_FORMAT, 2, 3)));

// Whether standard error is the stream $JOURNAL_STREAM names (one file per platform).
bool StderrIsJournal();

}  // namespace tavik::hub
