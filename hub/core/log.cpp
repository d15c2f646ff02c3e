#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace tavik::hub {

void Log(LogLevel level, const char* format, ...) {
    // Asked once: standard error does not change under a running hub.
    static const bool journal = StderrIsJournal();
    char line[2048];
    int used = 0;
    if (journal) used = std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level));
    used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "tavik-hub: ");
    std::va_list args;
    va_start(args, format);
    const int wrote =
        std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, args);
    va_end(args);
    if (wrote > 0) used += wrote;
    if (used > static_cast<int>(sizeof line) - 2) used = static_cast<int>(sizeof line) - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    // One write per line, so that lines of several threads never interleave, and out at once:
    // Windows' C library buffers a standard error that is a file or a pipe.
    std::fputs(line, stderr);
    std::fflush(stderr);
}

}  // namespace tavik::hub
