#include "board_model.h"

namespace tavik {

void ApplyOutputReport(BoardState& board, const std::uint8_t report[kReportBytes]) {
    // Every report carries the whole output state, but the board takes only the part its
    // command byte names; the reserved bytes are never read.
    switch (report[kOutCommand]) {
        case bcSetOutputs:
            board.digital_outputs = report[kOutDigital];
            board.analog_outputs[0] = report[kOutAnalog1];
            board.analog_outputs[1] = report[kOutAnalog2];
            break;
        case bcSetDebounce1:
            board.debounce[0] = report[kOutDebounce1];
            break;
        case bcSetDebounce2:
            board.debounce[1] = report[kOutDebounce2];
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
    report[kInReportId] = 0;
    report[kInDigitalRaw] = board.digital_inputs_raw;
    report[kInCard] = static_cast<std::uint8_t>(board.card + 1);
    report[kInAnalog1] = board.analog_inputs[0];
    report[kInAnalog2] = board.analog_inputs[1];
    report[kInCounter1Low] = static_cast<std::uint8_t>(board.counters[0] & 0xFF);
    report[kInCounter1High] = static_cast<std::uint8_t>(board.counters[0] >> 8);
    report[kInCounter2Low] = static_cast<std::uint8_t>(board.counters[1] & 0xFF);
    report[kInCounter2High] = static_cast<std::uint8_t>(board.counters[1] >> 8);
}

}  // namespace tavik
