// End to end: an application's calls through the client library and the I/O servers to virtual
// boards and back. Every test has a virtual bus of its own; the library starts the real server
// programs, which inherit the bus name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "TavikD.h"
#include "board_model.h"
#include "clock.h"
#include "product_ids.h"
#include "share_layout.h"
#include "virtual_bus.h"

namespace tavik {
namespace {

constexpr std::uint16_t kVendor = static_cast<std::uint16_t>(TAVIK_VENDOR_ID);
// How long a server may take to see a plug or unplug: its watch runs every 20 ms; the margin is
// for the sanitizers on a loaded machine.
constexpr std::int64_t kNoticeMicros = 400000;
// Upper limit for changes the tests can poll for. A passing test goes on as soon as the change
// shows, so a generous value costs time only on failure.
constexpr std::int64_t kBoundMicros = 10000000;

using Report = std::vector<std::uint8_t>;

// Gives a test its own bus and the means to look at both ends: library calls go in through the
// exported functions, and the helpers here read what reached the board from the bus itself. The
// checks directly after a call need no wait, because a call returns only after the server has
// acknowledged it; only plugging and unplugging need Eventually or LetServersNotice.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The hash keeps the name short, at most ten digits after the prefix, however long the
        // test's name is. The variable has to be set before the first library call, since a server
        // gets its environment when it is started.
        bus_name_ =
            "TavikTestBus-e2e-" +
            std::to_string(std::hash<std::string>{}(std::string(info->name())) % 1000000007u);
        ::setenv("TAVIK_SIM_BUS", bus_name_.c_str(), 1);
        // A run that ended before TearDown can leave a bus under the same name, with its boards
        // still plugged. Removing it first lets Open create an empty one.
        VirtualBus::Remove(bus_name_.c_str());
        ASSERT_TRUE(bus.Open(bus_name_.c_str(), true));
    }
    void TearDown() override {
        // The library lets go of its cards while the bus still exists, then this handle is closed,
        // and the name goes last. Without CloseDevice, a later test in the same process would
        // start with cards still open.
        CloseDevice();
        bus.Close();
        VirtualBus::Remove(bus_name_.c_str());
        ::unsetenv("TAVIK_SIM_BUS");
    }

    // Returns the bus slot, which is what the other helpers take; it is not the card address. A
    // failed plug is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    int PlugCard(int card) {
        const int slot = bus.Plug(kVendor, BoardProductId(card));
        EXPECT_GE(slot, 0);
        return slot;
    }
    // Copies the slot's log, oldest report first, into vectors that compare and print whole. At
    // most kReportLogEntries come back, so a check on the count holds only for tests that send
    // fewer than that.
    std::vector<Report> Reports(int slot) {
        std::uint8_t log[kReportLogEntries][kReportBytes];
        const int n = bus.Reports(slot, log, kReportLogEntries);
        std::vector<Report> out;
        for (int i = 0; i < n; ++i) out.emplace_back(log[i], log[i] + kReportBytes);
        return out;
    }
    BoardState State(int slot) {
        BoardState s;
        EXPECT_TRUE(bus.State(slot, s));
        return s;
    }
    // Calls `probe` until it holds or the bound passes.
    static bool Eventually(const std::function<bool()>& probe, std::int64_t bound = kBoundMicros) {
        const std::int64_t end = MonotonicMicros() + bound;
        for (;;) {
            // Probing before looking at the clock means the condition is tried at least once, even
            // with a bound of 0. Probes here are real library calls, so they run repeatedly and
            // must not send output.
            if (probe()) return true;
            if (MonotonicMicros() >= end) return false;
            SleepMicros(5000);
        }
    }
    // Gives the servers time to see a change that leaves nothing to observe.
    static void LetServersNotice() { SleepMicros(kNoticeMicros); }

    VirtualBus bus;
    std::string bus_name_;
};

TEST_F(EndToEnd, ExampleCallsReachTheBoardAsExactlyTheseReports) {
    const int slot = PlugCard(0);
    ASSERT_EQ(OpenDevice(0), 0);
    EXPECT_TRUE(Reports(slot).empty());  // opening reads, it sends nothing
    WriteAllDigital(129);
    SetDigitalChannel(2);
    OutputAnalogChannel(2, 200);
    SetCounterDebounceTime(2, 345);  // debounce value 50
    ResetCounter(1);
    ClearDigitalChannel(1);
    // Each report carries the whole output state, not just the change. 129 is 0x81; setting
    // channel 2 adds bit 1, giving 0x83; 200 is 0xC8; clearing channel 1 drops bit 0, giving 0x82.
    // The last two bytes are the debounce values, 4 at the start, and the second becomes 50 (0x32)
    // from the fourth report on.
    const std::vector<Report> want = {
        {0x00, 0x05, 0x81, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04},
        {0x00, 0x05, 0x83, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04},
        {0x00, 0x05, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x04},
        {0x00, 0x02, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32},
        {0x00, 0x03, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32},
        {0x00, 0x05, 0x82, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32},
    };
    EXPECT_EQ(Reports(slot), want);
}

TEST_F(EndToEnd, OpenDeviceReturnsTheAddressOfTheBoardAtEachCard) {
    int slots[kCardCount];
    for (int card = 0; card < kCardCount; ++card) slots[card] = PlugCard(card);
    // Opening in the reverse order of plugging keeps a result that merely counts opens or slots
    // from passing.
    for (int card = kCardCount - 1; card >= 0; --card) {
        EXPECT_EQ(OpenDevice(card), card) << card;
    }
    // Each server drives its own board only.
    for (int card = 0; card < kCardCount; ++card) {
        // The output calls take no card number and act on the card opened last, so opening again
        // selects the target. Card 2, for example, must end with 4 and exactly one report.
        ASSERT_EQ(OpenDevice(card), card);
        WriteAllDigital(1 << card);
    }
    for (int card = 0; card < kCardCount; ++card) {
        EXPECT_EQ(State(slots[card]).digital_outputs, 1 << card) << card;
        EXPECT_EQ(Reports(slots[card]).size(), 1u) << card;
    }
}

TEST_F(EndToEnd, OpenDeviceWithoutABoardIsMinusOne) {
    EXPECT_EQ(OpenDevice(1), -1);
    EXPECT_EQ(ReadAllDigital(), 0);
    // Filled with ones so that the zeros checked below must have been written by ReadAll.
    std::int32_t all[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ReadAll(all);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(all[k], 0) << k;
}

TEST_F(EndToEnd, OpenDeviceRepeatsTheLastAddressReadAfterTheBoardIsUnplugged) {
    // The product id says card 2 but the board reports 3, which shows that OpenDevice returns the
    // address read from the board and not its own argument.
    const int slot = bus.Plug(kVendor, BoardProductId(2), 3);  // a board reporting address 3
    ASSERT_EQ(OpenDevice(2), 3);
    ASSERT_TRUE(bus.Unplug(slot));
    LetServersNotice();
    EXPECT_EQ(OpenDevice(2), 3);
}

TEST_F(EndToEnd, BoardAtAnotherAddressIsNeverTaken) {
    const int other = PlugCard(1);
    ASSERT_EQ(OpenDevice(0), -1);
    WriteAllDigital(0xFF);
    OutputAllAnalog(1, 2);
    EXPECT_EQ(OpenDevice(0), -1);
    EXPECT_TRUE(Reports(other).empty());
    EXPECT_EQ(State(other).digital_outputs, 0);
}

TEST_F(EndToEnd, BoardPluggedAfterTheServerStartedIsFound) {
    ASSERT_EQ(OpenDevice(3), -1);
    WriteAllDigital(0x3C);  // no board: kept in the output state
    const int slot = PlugCard(3);
    ASSERT_TRUE(Eventually([] { return OpenDevice(3) == 3; }));
    EXPECT_TRUE(Reports(slot).empty());  // taking the board sends nothing
    SetDigitalChannel(1);
    // 0x3C was written before there was a board; adding channel 1 gives 0x3D, so the earlier write
    // was kept.
    EXPECT_EQ(Reports(slot), (std::vector<Report>{{0, 5, 0x3D, 0, 0, 0, 0, 4, 4}}));
}

TEST_F(EndToEnd, EveryOutputFunctionDrivesTheBoard) {
    const int slot = PlugCard(0);
    ASSERT_EQ(OpenDevice(0), 0);
    // The rows build on each other and cannot be reordered: 0x5A with channel 1 set is 0x5B, and
    // clearing channel 4 (0x08) leaves 0x53. Digital calls must leave the analog values alone, and
    // the reverse.
    struct Step {
        const char* what;
        std::function<void()> call;
        std::uint8_t digital, analog1, analog2;
    } steps[] = {
        {"WriteAllDigital", [] { WriteAllDigital(0x5A); }, 0x5A, 0, 0},
        {"SetDigitalChannel", [] { SetDigitalChannel(1); }, 0x5B, 0, 0},
        {"ClearDigitalChannel", [] { ClearDigitalChannel(4); }, 0x53, 0, 0},
        {"SetAllDigital", [] { SetAllDigital(); }, 0xFF, 0, 0},
        {"ClearAllDigital", [] { ClearAllDigital(); }, 0x00, 0, 0},
        {"SetDigitalChannel 8", [] { SetDigitalChannel(8); }, 0x80, 0, 0},
        {"OutputAnalogChannel", [] { OutputAnalogChannel(1, 17); }, 0x80, 17, 0},
        {"OutputAllAnalog", [] { OutputAllAnalog(33, 44); }, 0x80, 33, 44},
        {"SetAnalogChannel", [] { SetAnalogChannel(2); }, 0x80, 33, 255},
        {"ClearAnalogChannel", [] { ClearAnalogChannel(1); }, 0x80, 0, 255},
        {"SetAllAnalog", [] { SetAllAnalog(); }, 0x80, 255, 255},
        {"ClearAllAnalog", [] { ClearAllAnalog(); }, 0x80, 0, 0},
    };
    for (const Step& s : steps) {
        s.call();
        const BoardState b = State(slot);
        EXPECT_EQ(b.digital_outputs, s.digital) << s.what;
        EXPECT_EQ(b.analog_outputs[0], s.analog1) << s.what;
        EXPECT_EQ(b.analog_outputs[1], s.analog2) << s.what;
    }
    // One report per call: a call that sent two would leave the same board state and show only
    // here.
    EXPECT_EQ(Reports(slot).size(), std::size(steps));
}

TEST_F(EndToEnd, CountersAndDebounceReachTheBoard) {
    const int slot = PlugCard(1);
    ASSERT_EQ(OpenDevice(1), 1);
    ASSERT_TRUE(bus.SetCounter(slot, 1, 1000));
    // Above 0x7FFF, so a counter value treated as signed 16 bits would come back negative instead
    // of 48879.
    ASSERT_TRUE(bus.SetCounter(slot, 2, 0xBEEF));
    EXPECT_EQ(ReadCounter(1), 1000);
    EXPECT_EQ(ReadCounter(2), 0xBEEF);
    ResetCounter(2);
    EXPECT_EQ(State(slot).counters[1], 0);
    EXPECT_EQ(State(slot).counters[0], 1000);
    EXPECT_EQ(ReadCounter(2), 0);
    ASSERT_TRUE(bus.Pulse(slot, 2, 3));
    EXPECT_EQ(ReadCounter(2), 3);
    ResetCounter(1);
    EXPECT_EQ(ReadCounter(1), 0);

    SetCounterDebounceTime(1, 345);
    EXPECT_EQ(State(slot).debounce[0], 50);
    EXPECT_EQ(State(slot).debounce[1], 4);
    // A time of 0 gives debounce value 1, not 0.
    SetCounterDebounceTime(2, 0);
    EXPECT_EQ(State(slot).debounce[1], 1);
    // Later output reports carry the debounce values along.
    WriteAllDigital(1);
    EXPECT_EQ(Reports(slot).back(), (Report{0, 5, 1, 0, 0, 0, 0, 50, 1}));
}

TEST_F(EndToEnd, InputsAreReadBackFromOneBoardRead) {
    const int slot = PlugCard(2);
    ASSERT_EQ(OpenDevice(2), 2);
    // Raw input bits: input 1 = 0x10, 2 = 0x20, 3 = 0x01, 4 = 0x40, 5 = 0x80.
    struct {
        // `all` has bit n-1 set for input n, so raw 0x01, which is input 3, reads as 4. Raw 0x0E
        // touches only bits that belong to no input and reads as 0.
        std::uint8_t raw;
        std::int32_t all;
    } digital[] = {{0x00, 0}, {0x10, 1},  {0x20, 2},  {0x01, 4},
                   {0x40, 8}, {0x80, 16}, {0xFF, 31}, {0x0E, 0}};
    for (const auto& d : digital) {
        ASSERT_TRUE(bus.SetDigitalInputs(slot, d.raw));
        EXPECT_EQ(ReadAllDigital(), d.all) << int(d.raw);
        for (int input = 1; input <= 5; ++input) {
            // Only zero or nonzero is compared; the exact value for an active input is left open.
            EXPECT_EQ(ReadDigitalChannel(input) != 0, ((d.all >> (input - 1)) & 1) != 0)
                << int(d.raw) << " input " << input;
        }
    }
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 12));
    ASSERT_TRUE(bus.SetAnalogInput(slot, 2, 250));
    EXPECT_EQ(ReadAnalogChannel(1), 12);
    EXPECT_EQ(ReadAnalogChannel(2), 250);
    std::int32_t a1 = -1, a2 = -1;
    ReadAllAnalog(&a1, &a2);
    EXPECT_EQ(a1, 12);
    EXPECT_EQ(a2, 250);

    ASSERT_TRUE(bus.SetDigitalInputs(slot, 0x91));
    ASSERT_TRUE(bus.SetCounter(slot, 1, 0x1234));
    ASSERT_TRUE(bus.SetCounter(slot, 2, 0xFF01));
    std::int32_t all[8] = {};
    ReadAll(all);
    // ReadAll gives the digital byte raw, 0x91, where ReadAllDigital would give 21 (inputs 1, 3
    // and 5). Counters come as two words, low byte first: 0x1234 is 0x34, 0x12.
    const std::int32_t want[8] = {0x91, 3, 12, 250, 0x34, 0x12, 0x01, 0xFF};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(all[k], want[k]) << k;
    EXPECT_TRUE(Reports(slot).empty());  // reads send no report
}

TEST_F(EndToEnd, TwoBoardsAtOneAddressTheFirstIsHeldThenTheOther) {
    const int first = PlugCard(0);
    const int second = PlugCard(0);
    ASSERT_EQ(OpenDevice(0), 0);
    WriteAllDigital(0x11);
    OutputAnalogChannel(1, 99);
    EXPECT_EQ(Reports(first).size(), 2u);
    EXPECT_TRUE(Reports(second).empty());
    ASSERT_TRUE(bus.Unplug(first));
    // The second board answers reads once it is held.
    ASSERT_TRUE(bus.SetAnalogInput(second, 2, 77));
    // Reads without a board repeat old bytes, so 77, set on the second board alone, can appear
    // only once that board is held.
    ASSERT_TRUE(Eventually([] { return ReadAnalogChannel(2) == 77; }));
    EXPECT_TRUE(Reports(second).empty());
    ResetCounter(1);
    // The second board never saw 0x11 or 99 before; they come from the state the server kept while
    // driving the first.
    EXPECT_EQ(Reports(second), (std::vector<Report>{{0, 3, 0x11, 99, 0, 0, 0, 4, 4}}));
}

TEST_F(EndToEnd, UnrelatedDevicePluggedSendsNothingAndTheBoardStaysHeld) {
    const int slot = PlugCard(1);
    ASSERT_EQ(OpenDevice(1), 1);
    WriteAllDigital(0x0F);
    ASSERT_EQ(Reports(slot).size(), 1u);
    const int mouse = bus.Plug(0x046D, 0xC077);
    ASSERT_GE(mouse, 0);
    LetServersNotice();
    ASSERT_TRUE(bus.Unplug(mouse));
    LetServersNotice();
    // Still one report: neither the plug nor the unplug of a foreign device made the server send
    // its outputs again.
    EXPECT_EQ(Reports(slot).size(), 1u);
    SetDigitalChannel(5);
    const auto reports = Reports(slot);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (Report{0, 5, 0x1F, 0, 0, 0, 0, 4, 4}));
    EXPECT_TRUE(Reports(mouse).empty());
}

TEST_F(EndToEnd, UnplugAndReplugKeepsTheOutputStateAndSendsItWhole) {
    int slot = PlugCard(2);
    ASSERT_EQ(OpenDevice(2), 2);
    WriteAllDigital(0xA5);
    OutputAllAnalog(10, 20);
    SetCounterDebounceTime(1, 345);
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 5));
    EXPECT_EQ(ReadAnalogChannel(1), 5);
    ASSERT_TRUE(bus.Unplug(slot));
    LetServersNotice();
    // Without a board the read repeats the last bytes read; outputs still change the state.
    EXPECT_EQ(ReadAnalogChannel(1), 5);
    ClearDigitalChannel(1);
    slot = PlugCard(2);
    // Differs from the 5 that reads repeat while no board is held, so seeing 6 proves the new
    // board is being read.
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 6));
    ASSERT_TRUE(Eventually([] { return ReadAnalogChannel(1) == 6; }));
    // The new board keeps the state it came up with until the next output command.
    EXPECT_EQ(State(slot).digital_outputs, 0);
    EXPECT_TRUE(Reports(slot).empty());
    // The next output command sends the whole retained state, debounce values included.
    ClearDigitalChannel(1);
    // Channel 1 was already cleared while unplugged (0xA5 to 0xA4), so this call changes no bit
    // and still sends a full report.
    EXPECT_EQ(Reports(slot), (std::vector<Report>{{0, 5, 0xA4, 10, 20, 0, 0, 50, 4}}));
    const BoardState b = State(slot);
    EXPECT_EQ(b.digital_outputs, 0xA4);
    EXPECT_EQ(b.analog_outputs[0], 10);
    EXPECT_EQ(b.analog_outputs[1], 20);
}

TEST_F(EndToEnd, FailingTransfersAreIgnoredAndTheServerGoesOnServing) {
    const int slot = PlugCard(3);
    ASSERT_EQ(OpenDevice(3), 3);
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 40));
    ASSERT_EQ(ReadAnalogChannel(1), 40);

    ASSERT_TRUE(bus.SetFault(slot, Fault::WriteFail, true));
    WriteAllDigital(0x42);
    EXPECT_EQ(State(slot).digital_outputs, 0);
    ASSERT_TRUE(bus.SetFault(slot, Fault::WriteFail, false));

    ASSERT_TRUE(bus.SetFault(slot, Fault::ReadFail, true));
    // Changed while reads fail, so a result of 40 can only be the older report. The 41 shows up
    // once both read faults are off.
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 41));
    EXPECT_EQ(ReadAnalogChannel(1), 40);  // the last report read
    ASSERT_TRUE(bus.SetFault(slot, Fault::ReadFail, false));

    ASSERT_TRUE(bus.SetFault(slot, Fault::ReadTimeout, true));
    const std::int64_t start = MonotonicMicros();
    EXPECT_EQ(ReadAnalogChannel(1), 40);
    // The server's read bound is tens of milliseconds; far below the library's give-up bound.
    EXPECT_LT(MonotonicMicros() - start, 2000000);
    ASSERT_TRUE(bus.SetFault(slot, Fault::ReadTimeout, false));

    // Still serving: the state kept through the failed write goes out with the next command.
    EXPECT_EQ(ReadAnalogChannel(1), 41);
    SetDigitalChannel(1);
    // 0x42 never reached the board, yet setting channel 1 gives 0x43: a failed write does not undo
    // the change to the kept state.
    EXPECT_EQ(State(slot).digital_outputs, 0x43);
    EXPECT_EQ(OpenDevice(3), 3);
}

}  // namespace
}  // namespace tavik
