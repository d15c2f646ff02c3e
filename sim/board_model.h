// How a board applies output reports and forms input reports. Used by the virtual bus, the uhid
// emulator and the tests' reference models alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

inline constexpr std::size_t kReportBytes = 9;

// Board command bytes (byte 1 of the output report).
enum BoardCommand : std::uint8_t {
    bcSetDebounce1 = 1,
    bcSetDebounce2 = 2,
    bcResetCounter1 = 3,
    bcResetCounter2 = 4,
    bcSetOutputs = 5,
};

struct BoardState {
    std::uint8_t digital_outputs = 0;
    std::uint8_t analog_outputs[2] = {0, 0};
    std::uint8_t debounce[2] = {4, 4};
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
