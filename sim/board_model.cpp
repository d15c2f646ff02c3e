#include "board_model.h"

namespace tavik {

void ApplyOutputReport(BoardState& board, const std::uint8_t report[kReportBytes]) {
    // Every report carries the whole output state, but the board takes only the part its
    // command byte names; bytes 5 and 6 are reserved and never read.
    switch (report[1]) {
        case bcSetOutputs:
            board.digital_outputs = report[2];
            board.analog_outputs[0] = report[3];
            board.analog_outputs[1] = report[4];
            break;
        case bcSetDebounce1:
            board.debounce[0] = report[7];
            break;
        case bcSetDebounce2:
            board.debounce[1] = report[8];
            break;
        case bcResetCounter1:
            board.counters[0] = 0;
            break;
        case bcResetCounter2:
            board.counters[1] = 0;
            break;
        default:
            break;  // the board ignores command bytes it does not know
    }
}

void MakeInputReport(const BoardState& board, std::uint8_t report[kReportBytes]) {
    report[0] = 0;
    report[1] = board.digital_inputs_raw;
    report[2] = static_cast<std::uint8_t>(board.card + 1);
    report[3] = board.analog_inputs[0];
    report[4] = board.analog_inputs[1];
    report[5] = static_cast<std::uint8_t>(board.counters[0] & 0xFF);
    report[6] = static_cast<std::uint8_t>(board.counters[0] >> 8);
    report[7] = static_cast<std::uint8_t>(board.counters[1] & 0xFF);
    report[8] = static_cast<std::uint8_t>(board.counters[1] >> 8);
}

}  // namespace tavik
