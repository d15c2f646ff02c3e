// The board's output state and report buffers, and what every mailbox command does to them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report_layout.h"

namespace tavik {

// Both buffers have room for 65 bytes; the board uses the first kReportBytes of each.
inline constexpr std::size_t kReportBufferBytes = 65;

struct BoardReports {
    std::uint8_t OutReport[kReportBufferBytes] = {};
    std::uint8_t InReport[kReportBufferBytes] = {};
};

// Clears both buffers, then sets both debounce bytes of OutReport to their start value.
void ResetReports(BoardReports& reports);

// True for the mailbox commands that change OutReport and send it: 1 to 5, 7 and 8.
bool IsOutputCommand(std::uint32_t code);

// Applies output command `code` with the parameters the tick read: changes the bytes of OutReport
// that the command concerns and sets its command byte. Does nothing for other codes. Sending is
// the caller's job.
void ApplyOutputCommand(std::uint8_t* out_report, std::uint32_t code, std::int32_t param1,
                        std::int32_t param2);

// The value of input word 10 + k (k = 0..7): InReport byte 1 + k, zero-extended.
inline std::int32_t InputWordValue(const std::uint8_t* in_report, int k) {
    return static_cast<std::int32_t>(in_report[kInDigitalRaw + k]);
}

}  // namespace tavik
