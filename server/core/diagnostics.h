// Diagnostics of a server, off unless the environment variable TAVIK_DIAGNOSTICS is 1: board
// attach and detach, failed and timed-out transfers and start-up problems, one line each on
// standard error (the journal, when the application runs as a service). A server has no window
// of its own to say why a board does not answer, so this is where a user looks.
#pragma once

#include "hid_backend.h"

namespace tavik::diagnostics {

inline constexpr char kVariable[] = "TAVIK_DIAGNOSTICS";

// Reads the setting once; `program` prefixes every line ("TavikE2").
void Configure(const char* program);
bool Enabled();
// One line "<program>: <message>"; nothing when diagnostics are off.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* ResultName(HidResult result);

// Counts the failures of one kind of transfer, so that a board that keeps failing fills the log
// with one line per hundred failures rather than one per request.
class TransferLog {
  public:
    explicit TransferLog(const char* what) : what_(what) {}
    void Record(HidResult result, const char* where);

  private:
    const char* what_;
    HidResult last_ = HidResult::Ok;
    unsigned long failures_ = 0;
};

}  // namespace tavik::diagnostics
