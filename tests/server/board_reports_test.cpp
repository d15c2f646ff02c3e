// The output state and the effect of every mailbox command on the report bytes.
#include "board_reports.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>

#include "share_layout.h"

namespace tavik {
namespace {

using Bytes = std::array<std::uint8_t, 9>;

// Copies bytes 0 to 8 of the 65-byte output buffer into an array, so one EXPECT_EQ compares the
// whole report at once. A change at byte 9 or later does not show here; OneCommand checks byte 9
// separately for that reason.
Bytes Head(const BoardReports& r) {
    Bytes b;
    std::memcpy(b.data(), r.OutReport, b.size());
    return b;
}

// Both buffers start out filled with non-zero junk, so a byte the reset fails to write still holds
// 0xAB or 0xCD and fails the loop below.
TEST(BoardReports, ResetClearsBothBuffersAndSetsDebounceFour) {
    BoardReports r;
    std::memset(r.OutReport, 0xAB, sizeof r.OutReport);
    std::memset(r.InReport, 0xCD, sizeof r.InReport);
    ResetReports(r);
    EXPECT_EQ(sizeof r.OutReport, 65u);
    EXPECT_EQ(sizeof r.InReport, 65u);
    // One index walks both buffers, which works because both are expected to be 65 bytes long.
    // Only output bytes 7 and 8 may be non-zero after a reset, and both must be 4.
    for (std::size_t i = 0; i < sizeof r.OutReport; ++i) {
        EXPECT_EQ(r.OutReport[i], (i == 7 || i == 8) ? 4 : 0) << "OutReport byte " << i;
        EXPECT_EQ(r.InReport[i], 0) << "InReport byte " << i;
    }
}

// The example sequence from the initial state: each command and the 9 bytes it leaves.
TEST(BoardReports, ExampleSequenceGivesExactReports) {
    // One step of a running sequence. The report is the state after this step and all the steps
    // before it, not the effect of the command on a fresh buffer.
    struct Step {
        std::uint32_t code;
        std::int32_t p1, p2;
        Bytes report;
    };
    // The rows build on each other and cannot be reordered. 129 puts 0x81 in byte 2, and or 2
    // makes it 0x83. 200 goes to byte 4 as 0xC8. Debounce 50 for counter 2 goes to byte 8 as 0x32
    // and sets byte 1 to 2. Resetting counter 1 sets byte 1 to 1 + 2 = 3. And 254 clears bit 0,
    // giving 0x82, and byte 1 returns to 5 while the analog and debounce values stay.
    const Step steps[] = {
        {cmdWriteDigital, 129, 0, {0x00, 0x05, 0x81, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
        {cmdOrDigital, 2, 0, {0x00, 0x05, 0x83, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
        {cmdSetAnalogChannel, 2, 200, {0x00, 0x05, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x04}},
        {cmdSetDebounce, 2, 50, {0x00, 0x02, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
        {cmdResetCounter, 1, 0, {0x00, 0x03, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
        {cmdAndDigital, 254, 0, {0x00, 0x05, 0x82, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
    };
    // Created once, outside the loop, so each command meets the bytes left by the one before.
    BoardReports r;
    ResetReports(r);
    for (const Step& s : steps) {
        // An assertion that ends the test, because the later rows would compare against a state
        // that was never reached.
        ASSERT_TRUE(IsOutputCommand(s.code));
        ApplyOutputCommand(r.OutReport, s.code, s.p1, s.p2);
        EXPECT_EQ(Head(r), s.report) << "command " << s.code << " " << s.p1 << " " << s.p2;
    }
}

// One command applied to a known state; the expected bytes 0 to 8 afterwards.
struct Case {
    // A label for whoever reads the table. The generated test names use the row index instead.
    const char* what;
    // Loaded over bytes 0 to 8 after a reset, so it replaces the debounce values 4 and 4 as well.
    Bytes before;
    std::uint32_t code;
    // Signed, so rows can pass negative values down to INT_MIN. Where a parameter is stored as
    // data, only its low byte is expected in the report: 256 gives 0, 0x1A5 gives 0xA5, 300 gives
    // 44 and -1 gives 0xFF.
    std::int32_t p1, p2;
    // Holds all nine bytes, so a row must also repeat the ones its command leaves alone.
    Bytes after;
};

// Carries no state of its own. Each table row runs as a separate test with its own buffers, so
// rows can be added without affecting one another.
class OneCommand : public ::testing::TestWithParam<Case> {};

// The order of the setup matters: the reset clears the whole buffer, so the starting bytes and the
// marker in byte 9 have to be written after it.
TEST_P(OneCommand, ChangesExactlyTheNamedBytes) {
    const Case& c = GetParam();
    BoardReports r;
    ResetReports(r);
    std::memcpy(r.OutReport, c.before.data(), c.before.size());
    r.OutReport[9] = 0x5A;  // beyond the report: never touched
    ApplyOutputCommand(r.OutReport, c.code, c.p1, c.p2);
    EXPECT_EQ(Head(r), c.after);
    EXPECT_EQ(r.OutReport[9], 0x5A);
}

// The first nine bytes as ResetReports leaves them. It shows that the first output command after a
// reset also carries debounce 4 for both counters.
constexpr Bytes kStart = {0, 0, 0, 0, 0, 0, 0, 4, 4};
// Bytes 1 to 4, 7 and 8 all hold different non-zero values, so a value stored in the wrong place
// or a byte cleared by mistake shows up. Byte 2 is 0x3C, with bits both set and clear: or 0x81
// gives 0xBD, and 0xF7 gives 0x34.
constexpr Bytes kBusy = {0, 2, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44};

// Selectors are judged by their full signed value, not their low byte. Analog channels up to 1 use
// byte 3 and the rest byte 4: -5 goes to byte 3 although its low byte is 251. Debounce stores a
// value only for counters 1 (byte 7) and 2 (byte 8), yet byte 1 takes the low byte of any counter,
// so 257 sets byte 1 to 1 and leaves byte 7 at 0x33. Counter reset stores the low byte of param 1
// plus 2: 254 gives 0 and -1 gives 1.
INSTANTIATE_TEST_SUITE_P(Commands, OneCommand,
                         ::testing::Values(Case{"first output sends debounce 4 4",
                                                kStart,
                                                cmdSetBothAnalog,
                                                1,
                                                2,
                                                {0, 5, 0, 1, 2, 0, 0, 4, 4}},
                                           Case{"write 256 is all off",
                                                kBusy,
                                                cmdWriteDigital,
                                                256,
                                                0,
                                                {0, 5, 0, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"write -1 is all on",
                                                kBusy,
                                                cmdWriteDigital,
                                                -1,
                                                0,
                                                {0, 5, 0xFF, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"write ignores param 2",
                                                kBusy,
                                                cmdWriteDigital,
                                                0x1A5,
                                                77,
                                                {0, 5, 0xA5, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"or 0 keeps byte 2",
                                                kBusy,
                                                cmdOrDigital,
                                                0,
                                                0,
                                                {0, 5, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"or low byte 0 keeps byte 2",
                                                kBusy,
                                                cmdOrDigital,
                                                0x300,
                                                0,
                                                {0, 5, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"or adds bits",
                                                kBusy,
                                                cmdOrDigital,
                                                0x81,
                                                0,
                                                {0, 5, 0xBD, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"and 255 keeps byte 2",
                                                kBusy,
                                                cmdAndDigital,
                                                255,
                                                0,
                                                {0, 5, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"and clears bits",
                                                kBusy,
                                                cmdAndDigital,
                                                0xF7,
                                                0,
                                                {0, 5, 0x34, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel 1",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                1,
                                                9,
                                                {0, 5, 0x3C, 9, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel 0 is 1",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                0,
                                                9,
                                                {0, 5, 0x3C, 9, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel -5 is 1",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                -5,
                                                9,
                                                {0, 5, 0x3C, 9, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel INT_MIN is 1",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                INT_MIN,
                                                9,
                                                {0, 5, 0x3C, 9, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel 3 is 2",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                3,
                                                9,
                                                {0, 5, 0x3C, 0x11, 9, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel 1000 is 2",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                1000,
                                                9,
                                                {0, 5, 0x3C, 0x11, 9, 0, 0, 0x33, 0x44}},
                                           Case{"analog channel 258 is 2, not its low byte",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                258,
                                                9,
                                                {0, 5, 0x3C, 0x11, 9, 0, 0, 0x33, 0x44}},
                                           Case{"analog 300 is 44",
                                                kBusy,
                                                cmdSetAnalogChannel,
                                                2,
                                                300,
                                                {0, 5, 0x3C, 0x11, 44, 0, 0, 0x33, 0x44}},
                                           Case{"both analog, low bytes",
                                                kBusy,
                                                cmdSetBothAnalog,
                                                300,
                                                -1,
                                                {0, 5, 0x3C, 44, 0xFF, 0, 0, 0x33, 0x44}},
                                           Case{"reset counter 1",
                                                kBusy,
                                                cmdResetCounter,
                                                1,
                                                0,
                                                {0, 3, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"reset counter 2",
                                                kBusy,
                                                cmdResetCounter,
                                                2,
                                                0,
                                                {0, 4, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"reset counter 254 wraps to 0",
                                                kBusy,
                                                cmdResetCounter,
                                                254,
                                                0,
                                                {0, 0, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"reset counter -1 is 1",
                                                kBusy,
                                                cmdResetCounter,
                                                -1,
                                                0,
                                                {0, 1, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"debounce 1 changes byte 7 only",
                                                kBusy,
                                                cmdSetDebounce,
                                                1,
                                                200,
                                                {0, 1, 0x3C, 0x11, 0x22, 0, 0, 200, 0x44}},
                                           Case{"debounce 2 changes byte 8 only",
                                                kBusy,
                                                cmdSetDebounce,
                                                2,
                                                0x1FF,
                                                {0, 2, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0xFF}},
                                           Case{"debounce counter 3: no byte, command 3",
                                                kBusy,
                                                cmdSetDebounce,
                                                3,
                                                9,
                                                {0, 3, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"debounce counter 257: low byte 1 is not counter 1",
                                                kBusy,
                                                cmdSetDebounce,
                                                257,
                                                9,
                                                {0, 1, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}},
                                           Case{"debounce counter 0: no byte, command 0",
                                                kBusy,
                                                cmdSetDebounce,
                                                0,
                                                9,
                                                {0, 0, 0x3C, 0x11, 0x22, 0, 0, 0x33, 0x44}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest names may hold only letters, digits and underscores and
                             // must be unique, so the labels with their spaces cannot serve. case0
                             // is the first row; inserting a row renames those after it.
                             return "case" + std::to_string(info.index);
                         });

TEST(BoardReports, CommandsOutsideTheOutputSetChangeNothing) {
    // Includes values far outside the small command numbers. 0x80000001 would pass for command 1
    // if the top bit were dropped or only the low byte were examined.
    const std::uint32_t codes[] = {0,  cmdReadInputs, 9,           cmdQuit,
                                   11, 1000,          0xFFFFFFFFu, 0x80000001u};
    for (std::uint32_t code : codes) {
        EXPECT_FALSE(IsOutputCommand(code)) << code;
        BoardReports r;
        ResetReports(r);
        // Starts from the busy bytes rather than the reset state, so a rejected command that
        // cleared or reset the report would be noticed.
        std::memcpy(r.OutReport, kBusy.data(), kBusy.size());
        // Called even though IsOutputCommand has just said no: the function must ignore such codes
        // by itself and not depend on the caller checking first.
        ApplyOutputCommand(r.OutReport, code, 1, 2);
        EXPECT_EQ(Head(r), kBusy) << code;
    }
    // The accepting side of the same check. The accepted codes are not one unbroken range: 6 is
    // absent from this list.
    for (std::uint32_t code : {1u, 2u, 3u, 4u, 5u, 7u, 8u})
        EXPECT_TRUE(IsOutputCommand(code)) << code;
}

// Each word comes from a single byte, so the neighbours 0x34 and 0x12 must read as 52 and 18 and
// not be joined into one larger number.
TEST(BoardReports, InputWordsAreBytesOneToEightZeroExtended) {
    BoardReports r;
    ResetReports(r);
    // 0xF1, 0x80 and 0xFF have the top bit set; sign extension would turn 0xFF into -1 instead of
    // 255. Byte 0 is 0x7F, different from byte 1, so reading one place too early fails at the
    // first word.
    const std::uint8_t report[9] = {0x7F, 0xF1, 0x03, 0x80, 0xFF, 0x34, 0x12, 0x00, 0x01};
    std::memcpy(r.InReport, report, sizeof report);
    // The index 1 + k stays inside the nine-byte array only while kInputWordCount is at most 8.
    for (int k = 0; k < kInputWordCount; ++k) {
        EXPECT_EQ(InputWordValue(r.InReport, k), static_cast<std::int32_t>(report[1 + k])) << k;
        EXPECT_GE(InputWordValue(r.InReport, k), 0);
    }
}

}  // namespace
}  // namespace tavik
