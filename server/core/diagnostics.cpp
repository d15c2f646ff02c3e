/*
 * Prints optional one-line messages to standard error, gated by a flag that Configure sets from
 * the environment. The flag starts false, so anything logged before Configure is dropped.
 * TransferLog sits on top of Log and thins out runs of failed transfers.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavik::diagnostics {
namespace {

bool g_enabled = false;
char g_program[32] = "TavikE";

}  // namespace

void Configure(const char* program) {
    std::snprintf(g_program, sizeof g_program, "%s", program);
    const char* value = std::getenv(kVariable);
    g_enabled = value != nullptr && std::strcmp(value, "1") == 0;
}

bool Enabled() {
    return g_enabled;
}

void Log(const char* format, ...) {
    if (!g_enabled) return;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One write per line, so that the lines of four servers sharing a terminal stay whole.
    char line[600];
    // The message holds at most 511 characters and the prefix 31, so a line comes to at most 31 +
    // 2 + 511 + 1 = 545 and its newline is never cut off.
    const int length = std::snprintf(line, sizeof line, "%s: %s\n", g_program, message);
    if (length > 0) {
        std::fwrite(line, 1,
                    static_cast<std::size_t>(length) < sizeof line
                        ? static_cast<std::size_t>(length)
                        : sizeof line - 1,
                    stderr);
        std::fflush(stderr);
    }
}

const char* ResultName(HidResult result) {
    switch (result) {
        case HidResult::Ok:
            return "ok";
        case HidResult::Failed:
            return "failed";
        case HidResult::TimedOut:
            return "timed out";
        case HidResult::Gone:
            return "device gone";
    }
    return "unknown result";
}

void TransferLog::Record(HidResult result, const char* where) {
    if (!g_enabled) return;
    if (result == HidResult::Ok) {
        if (failures_ != 0) {
            Log("%s on %s works again after %lu failed", what_, where, failures_);
        }
        failures_ = 0;
        last_ = result;
        return;
    }
    ++failures_;
    // A run logs its 1st, 101st and 201st failure, plus each one whose result differs from the
    // previous, so a switch from failed to timed out shows at once.
    if (result != last_ || failures_ % 100 == 1) {
        Log("%s on %s %s (%lu in a row)", what_, where, ResultName(result), failures_);
    }
    last_ = result;
}

}  // namespace tavik::diagnostics
