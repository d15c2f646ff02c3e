// How a board applies output reports and forms input reports. Used by the virtual bus, the uhid
// emulator and the tests' reference models alike.
#pragma once

#include <cstdint>

#include "report_layout.h"

namespace tavik {

struct BoardState {
    std::uint8_t digital_outputs = 0;
    std::uint8_t analog_outputs[2] = {0, 0};
    std::uint8_t debounce[2] = {kInitialDebounce, kInitialDebounce};
    std::uint8_t digital_inputs_raw = 0;
    std::uint8_t card = 0;  // the card address the board reports
    std::uint8_t analog_inputs[2] = {0, 0};
    std::uint16_t counters[2] = {0, 0};
};

// Applies one 9-byte output report (report ID in byte 0) as the board does.
void ApplyOutputReport(BoardState& board, const std::uint8_t report[kReportBytes]);

// Forms the 9-byte input report: report ID 0, raw inputs, card + 1, analog 1, analog 2,
// counter 1 low, high, counter 2 low, high.
void MakeInputReport(const BoardState& board, std::uint8_t report[kReportBytes]);

}  // namespace tavik
