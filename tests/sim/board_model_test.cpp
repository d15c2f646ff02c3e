/*
 * Checks the board model in both directions: output reports applied to a BoardState, and input
 * reports made from one. The command tests start from the same busy state, apply a nine-byte
 * report and compare the result, through Fields, with a second copy changed by hand or left as it
 * was. The layout test fills in boards and compares the bytes they produce.
 */
#include "board_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <tuple>

namespace tavik {
namespace {

// The command tests compare boards only through this tuple, so a field missing from it could
// change unnoticed.
auto Fields(const BoardState& b) {
    return std::make_tuple(b.digital_outputs, b.analog_outputs[0], b.analog_outputs[1],
                           b.debounce[0], b.debounce[1], b.digital_inputs_raw, b.card,
                           b.analog_inputs[0], b.analog_inputs[1], b.counters[0], b.counters[1]);
}

// A board whose every field differs from its default and from the report below, so that a
// command touching the wrong field shows.
BoardState Busy() {
    BoardState b;
    b.digital_outputs = 0x5A;
    b.analog_outputs[0] = 11;
    b.analog_outputs[1] = 22;
    b.debounce[0] = 33;
    b.debounce[1] = 44;
    b.digital_inputs_raw = 0x91;
    b.card = 2;
    b.analog_inputs[0] = 55;
    b.analog_inputs[1] = 66;
    b.counters[0] = 1234;
    b.counters[1] = 4321;
    return b;
}

std::array<std::uint8_t, kReportBytes> Report(std::uint8_t command) {
    // Reserved bytes 5 and 6 carry values too: the board must not read them.
    return {0, command, 0xA5, 200, 100, 0x77, 0x66, 9, 17};
}

// The expected values are those of Report: bytes 2 to 4 carry the outputs (0xA5, 200, 100), byte 7
// the first debounce (9) and byte 8 the second (17).
TEST(BoardModel, EachCommandByteChangesOnlyWhatItNames) {
    struct Case {
        std::uint8_t command;
        void (*expect)(BoardState&);
    };
    const Case cases[] = {
        {bcSetOutputs,
         [](BoardState& b) {
             b.digital_outputs = 0xA5;
             b.analog_outputs[0] = 200;
             b.analog_outputs[1] = 100;
         }},
        {bcSetDebounce1, [](BoardState& b) { b.debounce[0] = 9; }},
        {bcSetDebounce2, [](BoardState& b) { b.debounce[1] = 17; }},
        {bcResetCounter1, [](BoardState& b) { b.counters[0] = 0; }},
        {bcResetCounter2, [](BoardState& b) { b.counters[1] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        BoardState board = Busy();
        BoardState expected = Busy();
        c.expect(expected);
        const auto report = Report(c.command);
        ApplyOutputReport(board, report.data());
        EXPECT_EQ(Fields(board), Fields(expected));
    }
}

TEST(BoardModel, UnknownCommandBytesChangeNothing) {
    for (int command = 0; command < 256; ++command) {
        // Skips the known commands as one unbroken range, so a new command outside it fails here
        // until the bounds are moved.
        if (command >= bcSetDebounce1 && command <= bcSetOutputs) continue;
        SCOPED_TRACE(command);
        BoardState board = Busy();
        const auto report = Report(static_cast<std::uint8_t>(command));
        ApplyOutputReport(board, report.data());
        EXPECT_EQ(Fields(board), Fields(Busy()));
    }
}

TEST(BoardModel, InputReportLayout) {
    struct Case {
        BoardState board;
        std::array<std::uint8_t, kReportBytes> expected;
    };
    Case cases[3];
    // A fresh board at card 0: only the card byte (address + 1) is set.
    cases[0].expected = {0, 0, 1, 0, 0, 0, 0, 0, 0};
    cases[1].board = Busy();
    // Counters go out low byte first, so 0x1234 becomes 0x34, 0x12; unequal bytes make a swap
    // show.
    cases[1].board.counters[0] = 0x1234;
    cases[1].board.counters[1] = 0xABCD;
    cases[1].expected = {0, 0x91, 3, 55, 66, 0x34, 0x12, 0xCD, 0xAB};
    cases[2].board.card = 3;
    cases[2].board.digital_inputs_raw = 0xFF;
    cases[2].board.analog_inputs[0] = 255;
    cases[2].board.counters[0] = 0xFFFF;
    cases[2].board.counters[1] = 0x00FF;
    cases[2].expected = {0, 0xFF, 4, 255, 0, 0xFF, 0xFF, 0xFF, 0x00};
    for (const Case& c : cases) {
        std::array<std::uint8_t, kReportBytes> report;
        // Filled with a non-zero value so that a byte MakeInputReport leaves unwritten, even one
        // expected to be zero, fails the comparison.
        report.fill(0xEE);
        MakeInputReport(c.board, report.data());
        EXPECT_EQ(report, c.expected);
    }
}

}  // namespace
}  // namespace tavik
