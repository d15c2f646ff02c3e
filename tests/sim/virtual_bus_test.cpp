/*
 * Tests VirtualBus directly, from both of its sides. The control side plugs and unplugs boards and
 * sets inputs, counters, faults and delays. The report side reads and writes 9-byte reports,
 * naming a slot and the instance in it; a replug changes the instance, which keeps a user of the
 * old board off the new one. State, Reports and Switches then show what the calls left behind.
 * Later tests share one bus between holders, put foreign blocks in its place, act as another user
 * and plug from several threads.
 */
#include "virtual_bus.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "share_layout.h"
#include "shared_memory.h"
#include "sim_test_support.h"

namespace tavik {
namespace {

using test::OwnBusTest;
using Report = std::array<std::uint8_t, kReportBytes>;

constexpr std::uint16_t kVendor = 0x1209;

class BusTest : public OwnBusTest {
  protected:
    // capacity must not exceed kReportLogEntries, the number of rows in the local buffer that
    // Reports fills. The rows are copied into arrays so that whole logs can be compared with ==.
    std::vector<Report> Logged(int slot, int capacity = kReportLogEntries,
                               std::uint32_t* total = nullptr) {
        std::uint8_t out[kReportLogEntries][kReportBytes];
        const int n = bus_.Reports(slot, out, capacity, total);
        std::vector<Report> reports(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) std::memcpy(reports[i].data(), out[i], kReportBytes);
        return reports;
    }
    // Looks up the instance just before writing, so the report goes to whatever board is in the
    // slot now. Tests of an outdated instance call WriteReport themselves.
    BusIo Write(int slot, const Report& r) {
        return bus_.WriteReport(slot, bus_.Info(slot).instance, r.data(), r.size(), nullptr);
    }
};

TEST_F(BusTest, PlugListUnplugAndGeneration) {
    EXPECT_EQ(bus_.Generation(), 0u);
    const int a = bus_.Plug(kVendor, 0x5502);
    const int b = bus_.Plug(0x0BAD, 0x1234);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    // Each plug and each successful unplug adds one, so two plugs on a new bus make 2.
    EXPECT_EQ(bus_.Generation(), 2u);

    BusSlotInfo listed[kBusSlots];
    ASSERT_EQ(bus_.List(listed, kBusSlots), 2);
    EXPECT_EQ(listed[0].slot, a);
    EXPECT_EQ(listed[0].vendor_id, kVendor);
    EXPECT_EQ(listed[0].product_id, 0x5502);
    EXPECT_EQ(listed[1].slot, b);
    EXPECT_EQ(listed[1].vendor_id, 0x0BAD);
    EXPECT_NE(listed[0].instance, listed[1].instance);
    // A smaller list gets the first boards only.
    EXPECT_EQ(bus_.List(listed, 1), 1);
    EXPECT_EQ(listed[0].slot, a);

    EXPECT_TRUE(bus_.Unplug(a));
    EXPECT_EQ(bus_.Generation(), 3u);
    EXPECT_FALSE(bus_.Unplug(a));  // already gone: nothing changes
    EXPECT_EQ(bus_.Generation(), 3u);
    EXPECT_FALSE(bus_.Present(a));
    ASSERT_EQ(bus_.List(listed, kBusSlots), 1);
    EXPECT_EQ(listed[0].slot, b);

    bus_.UnplugAll();
    EXPECT_EQ(bus_.List(listed, kBusSlots), 0);
    EXPECT_EQ(bus_.Generation(), 4u);
}

// With card -1 the bus derives the card from the product id: 0x5500 gives 0, 0x5503 gives 3, and
// the unrelated 0x1234 gives 0. A given card wins, even 0: product 0x5502 with card 0 reports 0,
// not 2.
TEST_F(BusTest, ReportedCardFollowsProductIdUnlessGiven) {
    struct Case {
        std::uint16_t product;
        int card;
        int expected;
    } cases[] = {{0x5500, -1, 0}, {0x5503, -1, 3}, {0x5501, 7, 7},
                 {0x5502, 0, 0},  {0x1234, -1, 0}, {0x1234, 255, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        const int slot = bus_.Plug(kVendor, c.product, c.card);
        ASSERT_GE(slot, 0);
        BoardState state;
        ASSERT_TRUE(bus_.State(slot, state));
        EXPECT_EQ(state.card, c.expected);
        bus_.Unplug(slot);
    }
    // 255 was the highest card accepted above. All boards are unplugged by now, so this refusal is
    // about the card and not about a full bus.
    EXPECT_EQ(bus_.Plug(kVendor, 0x5500, 256), -1);
}

TEST_F(BusTest, ReplugIsANewInstanceAndTheOldOneIsGone) {
    std::set<std::uint32_t> seen;
    const int slot = bus_.Plug(kVendor, 0x5500);
    std::uint32_t old_instance = bus_.Info(slot).instance;
    seen.insert(old_instance);
    // Each round takes the same slot, so only the instance tells the boards apart. The set ends
    // with 201 different values, and in each round the previous instance is Gone while the current
    // one works.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(bus_.Unplug(slot));
        ASSERT_EQ(bus_.Plug(kVendor, 0x5500), slot);  // the freed slot is taken again
        const std::uint32_t instance = bus_.Info(slot).instance;
        EXPECT_TRUE(seen.insert(instance).second) << "instance reused: " << instance;
        const Report r{0, bcSetOutputs, 1, 2, 3, 0, 0, 4, 4};
        std::uint8_t in[kReportBytes];
        EXPECT_EQ(bus_.WriteReport(slot, old_instance, r.data(), r.size(), nullptr), BusIo::Gone);
        EXPECT_EQ(bus_.ReadReport(slot, old_instance, in, nullptr), BusIo::Gone);
        EXPECT_EQ(bus_.WriteReport(slot, instance, r.data(), r.size(), nullptr), BusIo::Ok);
        old_instance = instance;
    }
    // A board is in the slot, but instance 0 does not name it, so a zeroed instance cannot reach
    // it.
    EXPECT_EQ(bus_.WriteReport(slot, 0, Report{}.data(), kReportBytes, nullptr), BusIo::Gone);
}

TEST_F(BusTest, ANewPlugStartsFromAFreshBoard) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    ASSERT_TRUE(bus_.SetDigitalInputs(slot, 0xFF));
    ASSERT_TRUE(bus_.SetCounter(slot, 1, 77));
    ASSERT_TRUE(bus_.SetFault(slot, Fault::ReadFail, true));
    ASSERT_EQ(Write(slot, {0, bcSetOutputs, 9, 9, 9, 0, 0, 9, 9}), BusIo::Ok);
    bus_.Unplug(slot);
    // The unplugged slot still shows its board's last state ...
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 9);
    EXPECT_EQ(Logged(slot).size(), 1u);
    // ... until it is plugged again.
    ASSERT_EQ(bus_.Plug(kVendor, 0x5501), slot);
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 0);
    EXPECT_EQ(state.digital_inputs_raw, 0);
    EXPECT_EQ(state.counters[0], 0);
    EXPECT_EQ(state.debounce[0], 4);
    EXPECT_EQ(state.debounce[1], 4);
    EXPECT_EQ(state.card, 1);
    EXPECT_TRUE(Logged(slot).empty());
    SlotSwitches sw;
    ASSERT_TRUE(bus_.Switches(slot, sw));
    EXPECT_FALSE(sw.read_fail);
}

TEST_F(BusTest, SlotsRunOut) {
    // The free slots are taken from the lowest up, so board i lands in slot i.
    for (int i = 0; i < kBusSlots; ++i) ASSERT_EQ(bus_.Plug(kVendor, 0x5500), i);
    const std::uint32_t generation = bus_.Generation();
    EXPECT_EQ(bus_.Plug(kVendor, 0x5500), -1);
    EXPECT_EQ(bus_.Generation(), generation);
    ASSERT_TRUE(bus_.Unplug(5));
    EXPECT_EQ(bus_.Plug(kVendor, 0x5501), 5);
}

TEST_F(BusTest, SlotsAndChannelsFromOutsideAreRangeChecked) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    ASSERT_EQ(slot, 0);
    const Report r{0, bcSetOutputs, 1, 2, 3, 0, 0, 4, 4};
    std::uint8_t in[kReportBytes];
    std::uint8_t log[4][kReportBytes];
    BoardState state;
    SlotSwitches sw;
    // -1 and kBusSlots lie just outside the valid range, and the INT limits would expose index
    // arithmetic that overflows. Each call refuses in its own form: false, slot -1, Gone or a
    // count of 0.
    for (int bad : {-1, kBusSlots, kBusSlots + 1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bus_.Present(bad));
        EXPECT_FALSE(bus_.Unplug(bad));
        EXPECT_FALSE(bus_.State(bad, state));
        EXPECT_FALSE(bus_.Switches(bad, sw));
        EXPECT_EQ(bus_.Info(bad).slot, -1);
        EXPECT_FALSE(bus_.SetDigitalInputs(bad, 1));
        EXPECT_FALSE(bus_.SetAnalogInput(bad, 1, 1));
        EXPECT_FALSE(bus_.SetCounter(bad, 1, 1));
        EXPECT_FALSE(bus_.Pulse(bad, 1));
        EXPECT_FALSE(bus_.SetCard(bad, 1));
        EXPECT_FALSE(bus_.SetFault(bad, Fault::ReadFail, true));
        EXPECT_FALSE(bus_.SetAnswerDelay(bad, 1));
        EXPECT_EQ(bus_.WriteReport(bad, 1, r.data(), r.size(), nullptr), BusIo::Gone);
        EXPECT_EQ(bus_.ReadReport(bad, 1, in, nullptr), BusIo::Gone);
        std::uint32_t total = 99;
        EXPECT_EQ(bus_.Reports(bad, log, 4, &total), 0);
        EXPECT_EQ(total, 0u);
        bus_.ClearReports(bad);
    }
    // Channels count from 1: channel 1 is index 0 in the state arrays and channel 2 is index 1. So
    // 0 and 3 are the nearest wrong values.
    for (int bad : {0, 3, -1, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bus_.SetAnalogInput(slot, bad, 1));
        EXPECT_FALSE(bus_.SetCounter(slot, bad, 1));
        EXPECT_FALSE(bus_.Pulse(slot, bad));
    }
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.analog_inputs[0] + state.analog_inputs[1], 0);
    EXPECT_EQ(state.counters[0] + state.counters[1], 0);
    // A free slot takes no settings either.
    EXPECT_FALSE(bus_.SetDigitalInputs(1, 1));
    EXPECT_FALSE(bus_.SetFault(1, Fault::WriteFail, true));
}

TEST_F(BusTest, WritesApplyTheBoardModelAndAreLoggedOldestFirst) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    // Each report carries all fields, but the command decides which are applied. bcSetDebounce1
    // takes byte 7, so debounce[0] becomes 50; bcSetDebounce2 takes byte 8, so debounce[1] becomes
    // 60. Command 99 changes none of the values checked below in spite of its 0xFF bytes, yet it
    // is answered Ok and logged like the rest.
    const std::vector<Report> sent = {{0, bcSetOutputs, 0x81, 10, 20, 0, 0, 4, 4},
                                      {0, bcSetDebounce1, 0x81, 10, 20, 0, 0, 50, 4},
                                      {0, bcSetDebounce2, 0x81, 10, 20, 0, 0, 50, 60},
                                      {0, 99, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}};
    for (const Report& r : sent) ASSERT_EQ(Write(slot, r), BusIo::Ok);
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 0x81);
    EXPECT_EQ(state.analog_outputs[0], 10);
    EXPECT_EQ(state.analog_outputs[1], 20);
    EXPECT_EQ(state.debounce[0], 50);
    EXPECT_EQ(state.debounce[1], 60);
    std::uint32_t total = 0;
    EXPECT_EQ(Logged(slot, kReportLogEntries, &total), sent);
    EXPECT_EQ(total, sent.size());

    // Reset commands zero the counter they name, whatever tools set before.
    ASSERT_TRUE(bus_.SetCounter(slot, 1, 500));
    ASSERT_TRUE(bus_.SetCounter(slot, 2, 600));
    // Names counter 2 alone: it goes from 600 to 0 while counter 1 keeps its 500.
    ASSERT_EQ(Write(slot, {0, bcResetCounter2, 0x81, 10, 20, 0, 0, 50, 60}), BusIo::Ok);
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.counters[0], 500);
    EXPECT_EQ(state.counters[1], 0);
}

TEST_F(BusTest, LogKeepsTheNewestReportsWhenItWraps) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    const int sent = kReportLogEntries + 5;
    // Gives each n a report of its own. The low byte goes in byte 2 and the high byte in byte 3,
    // so numbers above 255 stay distinct: 258 gives 2 and 1.
    auto nth = [](int n) {
        return Report{0,
                      bcSetOutputs,
                      static_cast<std::uint8_t>(n),
                      static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(255 - n),
                      0,
                      0,
                      4,
                      4};
    };
    for (int n = 0; n < sent; ++n) ASSERT_EQ(Write(slot, nth(n)), BusIo::Ok);
    std::uint32_t total = 0;
    const auto all = Logged(slot, kReportLogEntries, &total);
    // total counts all reports since the plug, including the five that were overwritten.
    EXPECT_EQ(total, static_cast<std::uint32_t>(sent));
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kReportLogEntries));
    // The first five reports are gone, so entry i must be nth(5 + i), ending with nth(sent - 1).
    for (int i = 0; i < kReportLogEntries; ++i)
        EXPECT_EQ(all[i], nth(sent - kReportLogEntries + i));
    // A short buffer gets the newest ones, still oldest first.
    const auto last3 = Logged(slot, 3);
    ASSERT_EQ(last3.size(), 3u);
    EXPECT_EQ(last3[0], nth(sent - 3));
    EXPECT_EQ(last3[2], nth(sent - 1));

    // Clearing also zeroes total, and the next write must then stand alone in the log, with no
    // older entry coming back.
    bus_.ClearReports(slot);
    EXPECT_TRUE(Logged(slot, kReportLogEntries, &total).empty());
    EXPECT_EQ(total, 0u);
    ASSERT_EQ(Write(slot, nth(7)), BusIo::Ok);
    EXPECT_EQ(Logged(slot), std::vector<Report>{nth(7)});
}

TEST_F(BusTest, ReadFormsTheInputReportFromTheSlot) {
    const int slot = bus_.Plug(kVendor, 0x5502);
    ASSERT_TRUE(bus_.SetDigitalInputs(slot, 0x31));
    ASSERT_TRUE(bus_.SetAnalogInput(slot, 1, 128));
    ASSERT_TRUE(bus_.SetAnalogInput(slot, 2, 255));
    ASSERT_TRUE(bus_.SetCounter(slot, 1, 0x0102));
    ASSERT_TRUE(bus_.SetCounter(slot, 2, 65535));
    ASSERT_TRUE(bus_.Pulse(slot, 2, 3));  // 16 bits wide: wraps to 2
    ASSERT_TRUE(bus_.Pulse(slot, 1));
    Report in{};
    const std::uint32_t instance = bus_.Info(slot).instance;
    ASSERT_EQ(bus_.ReadReport(slot, instance, in.data(), nullptr), BusIo::Ok);
    // Byte by byte: inputs 0x31; card 2 from the product id, plus one, is 3; analog 128 and 255;
    // counter 1 is 0x0102 + 1 = 0x0103, low byte first 0x03, 0x01; counter 2 is 65535 + 3 - 65536
    // = 2, so 0x02, 0x00.
    EXPECT_EQ(in, (Report{0, 0x31, 3, 128, 255, 0x03, 0x01, 0x02, 0x00}));
    ASSERT_TRUE(bus_.SetCard(slot, 0));
    ASSERT_EQ(bus_.ReadReport(slot, instance, in.data(), nullptr), BusIo::Ok);
    EXPECT_EQ(in[2], 1);
    SlotSwitches sw;
    ASSERT_TRUE(bus_.Switches(slot, sw));
    EXPECT_EQ(sw.reads_total, 2u);
}

TEST_F(BusTest, FaultSwitchesAndAnswerDelay) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    const std::uint32_t instance = bus_.Info(slot).instance;
    const Report out{0, bcSetOutputs, 0xF0, 1, 2, 0, 0, 4, 4};
    Report in;
    std::uint32_t delay = 99;

    ASSERT_TRUE(bus_.SetAnswerDelay(slot, 2500));
    ASSERT_TRUE(bus_.SetFault(slot, Fault::WriteFail, true));
    // The delay comes back through the last argument even when the call fails, so a caller can
    // still take that time before passing the failure on. Callers that do not need it pass null.
    EXPECT_EQ(bus_.WriteReport(slot, instance, out.data(), out.size(), &delay), BusIo::Failed);
    EXPECT_EQ(delay, 2500u);
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 0);  // a refused report changes nothing
    EXPECT_TRUE(Logged(slot).empty());
    EXPECT_EQ(bus_.ReadReport(slot, instance, in.data(), nullptr), BusIo::Ok);  // reads still work

    struct Case {
        Fault fault;
        BusIo expected;
    } cases[] = {{Fault::ReadFail, BusIo::Failed}, {Fault::ReadTimeout, BusIo::TimedOut}};
    ASSERT_TRUE(bus_.SetFault(slot, Fault::WriteFail, false));
    for (const Case& c : cases) {
        ASSERT_TRUE(bus_.SetFault(slot, c.fault, true));
        in.fill(0xEE);
        delay = 0;
        EXPECT_EQ(bus_.ReadReport(slot, instance, in.data(), &delay), c.expected);
        EXPECT_EQ(delay, 2500u);
        // A failed or timed-out read must leave the caller's buffer alone, so all nine 0xEE bytes
        // are compared.
        Report untouched;
        untouched.fill(0xEE);
        EXPECT_EQ(in, untouched);
        EXPECT_EQ(bus_.WriteReport(slot, instance, out.data(), out.size(), nullptr), BusIo::Ok);
        ASSERT_TRUE(bus_.SetFault(slot, c.fault, false));
        EXPECT_EQ(bus_.ReadReport(slot, instance, in.data(), nullptr), BusIo::Ok);
    }
    SlotSwitches sw;
    ASSERT_TRUE(bus_.Switches(slot, sw));
    // One read worked while writes were failing, and one more after each of the two read faults
    // was switched off: 1 + 2 = 3.
    EXPECT_EQ(sw.reads_total, 3u);  // failed reads are not counted
}

TEST_F(BusTest, ReportsOfAnotherLengthAreRefused) {
    const int slot = bus_.Plug(kVendor, 0x5500);
    const std::uint32_t instance = bus_.Info(slot).instance;
    // Starts like a command that sets the outputs to 0xFF, so accepting a wrong length would show
    // in the state. Lengths 8 and 10 sit on either side of the one that is taken, 9.
    std::uint8_t big[65] = {0, bcSetOutputs, 0xFF};
    for (std::size_t length : {std::size_t{0}, std::size_t{8}, std::size_t{10}, sizeof big})
        EXPECT_EQ(bus_.WriteReport(slot, instance, big, length, nullptr), BusIo::Failed);
    EXPECT_EQ(bus_.WriteReport(slot, instance, nullptr, kReportBytes, nullptr), BusIo::Failed);
    EXPECT_TRUE(Logged(slot).empty());
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 0);
}

TEST_F(BusTest, AnotherHolderSeesTheSameBoards) {
    const int slot = bus_.Plug(kVendor, 0x5503);
    VirtualBus other;
    ASSERT_TRUE(other.Open(false));  // through $TAVIK_SIM_BUS
    EXPECT_TRUE(other.Present(slot));
    EXPECT_EQ(other.Generation(), bus_.Generation());
    // Changes go both ways: what one holder sets or unplugs, the other sees in its next call,
    // without opening the bus again.
    ASSERT_TRUE(other.SetDigitalInputs(slot, 0x40));
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_inputs_raw, 0x40);
    ASSERT_TRUE(other.Unplug(slot));
    EXPECT_FALSE(bus_.Present(slot));
}

TEST_F(BusTest, OpenExistingFailsWhenThereIsNoBus) {
    VirtualBus other;
    const std::string missing = name_ + "x";
    VirtualBus::Remove(missing.c_str());
    EXPECT_FALSE(other.Open(missing.c_str(), false));
    // missing() tells an absent bus from a refused one, for which it stays false.
    EXPECT_TRUE(other.missing());
    EXPECT_FALSE(other.is_open());
    EXPECT_EQ(other.Generation(), 0u);
    EXPECT_EQ(other.Plug(kVendor, 0x5500), -1);
    // False because there is nothing to remove: the failed Open did not create the bus.
    EXPECT_FALSE(VirtualBus::Remove(missing.c_str()));
}

TEST_F(BusTest, BadNamesAreRefused) {
    VirtualBus other;
    const std::string too_long(49, 'a');
    for (const char* bad : {"", "a/b", "a\\b", too_long.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(other.Open(bad, true));
        EXPECT_FALSE(other.missing());
    }
    EXPECT_FALSE(other.Open(nullptr, true));
}

TEST_F(BusTest, DefaultNameComesFromTheEnvironment) {
    char name[64];
    VirtualBus::DefaultName(name, sizeof name);
    EXPECT_EQ(name_, name);
    // Without the variable the name falls back to the user id in decimal. It stays unset in this
    // process until something sets it again.
    unsetenv("TAVIK_SIM_BUS");
    VirtualBus::DefaultName(name, sizeof name);
    EXPECT_EQ(std::string(name), std::to_string(getuid()));
}

// A block of that name that is not a bus of this version is never used, whatever it holds.
TEST_F(BusTest, ABlockThatIsNotABusIsRefused) {
    bus_.Close();
    VirtualBus::Remove(name_.c_str());
    struct Case {
        std::size_t bytes;
        std::uint32_t magic;
        std::uint32_t version;
    } cases[] = {{sizeof(BusLayout), 0x12345678, kBusVersion},
                 {sizeof(BusLayout), kBusMagic, kBusVersion + 1},
                 {sizeof(BusLayout), 0, 7},
                 {sizeof(BusLayout), 0, kBusVersion},   // its maker died half-way
                 {16, 0x12345678, kBusVersion}};        // short and foreign
    const std::string object = "TavikSimBus-" + name_;  // the object a bus of that name lives in
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        SCOPED_TRACE(c.magic);
        SharedMemory block;
        ASSERT_EQ(block.Open(object.c_str(), c.bytes, Lifetime::Persistent), ShmStatus::Ok);
        auto* words = static_cast<std::uint32_t*>(block.data());
        words[0] = c.magic;
        words[1] = c.version;
        VirtualBus other;
        // Tried both ways: being allowed to create a bus must not mean overwriting a block that
        // already exists.
        EXPECT_FALSE(other.Open(name_.c_str(), false));
        EXPECT_FALSE(other.Open(name_.c_str(), true));
        EXPECT_FALSE(other.is_open());
        // words points into the mapping of block, so these checks have to come before Close.
        EXPECT_EQ(words[0], c.magic);  // left as it was
        EXPECT_EQ(words[1], c.version);
        block.Close();
        // Frees the name, so the next case creates a block of its own size instead of finding this
        // one.
        VirtualBus::Remove(name_.c_str());
    }
    // A fresh all-zero block becomes a bus.
    ASSERT_TRUE(bus_.Open(name_.c_str(), true));
    EXPECT_GE(bus_.Plug(kVendor, 0x5500), 0);
}

// Runs `body` in a child process under another user id; returns its exit status.
int AsOtherUser(bool (*body)(const char* name), const std::string& name) {
    const pid_t child = fork();
    if (child == 0) {
        // 65534 is "nobody" on Debian.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // inherited from the test process.
        _exit(body(name.c_str()) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(BusTest, OnlyItsOwnerCanOpenABus) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    bus_.Plug(kVendor, 0x5500);
    // Another user can neither open nor take over this user's bus: the same name gives her a
    // bus of her own, without this user's board ...
    std::error_code ignored;
    std::filesystem::remove_all("/dev/shm/tavik-65534", ignored);
    EXPECT_EQ(AsOtherUser(
                  [](const char* name) {
                      VirtualBus bus;
                      // Success here already means that the other user reached this bus, so the
                      // body returns true and the test fails. Creating a bus in the next step is
                      // allowed, but its slot 0 must be empty.
                      if (bus.Open(name, false)) return true;
                      return bus.Open(name, true) && bus.Present(0);
                  },
                  name_),
              1);
    // ... and a bus that another user made, under the same name, lives in her own directory:
    // this user never sees it, and the name is free for a bus of this user's own.
    const std::string theirs = name_ + "o";
    VirtualBus::Remove(theirs.c_str());
    ASSERT_EQ(AsOtherUser(
                  [](const char* name) {
                      VirtualBus bus;
                      return bus.Open(name, true) && bus.Plug(kVendor, 0x5500) == 0;
                  },
                  theirs),
              0);
    VirtualBus other;
    EXPECT_FALSE(other.Open(theirs.c_str(), false));
    EXPECT_TRUE(other.missing());
    ASSERT_TRUE(other.Open(theirs.c_str(), true));
    EXPECT_FALSE(other.Present(0)) << "her board shows on this user's bus";
    other.Close();
    EXPECT_TRUE(VirtualBus::Remove(theirs.c_str()));
    std::filesystem::remove_all("/dev/shm/tavik-65534", ignored);
}

// A bus may be named anything, a share block's name too: it never takes that block's place.
TEST_F(BusTest, ABusNeverTakesTheNameOfAShareBlock) {
    char block_name[16];
    ShareBlockName(0, block_name);
    VirtualBus::Remove(block_name);
    VirtualBus named;
    ASSERT_TRUE(named.Open(block_name, true));
    ASSERT_EQ(named.Plug(kVendor, 0x5500), 0);
    SharedMemory block;
    // Uses the very name of the open bus. Were the two one object, the block would hold the bus's
    // data and not zeros.
    ASSERT_EQ(block.Open(block_name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
    const auto* bytes = static_cast<const std::uint8_t*>(block.data());
    EXPECT_TRUE(
        std::all_of(bytes, bytes + kShareBlockBytes, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(named.Present(0)) << "opening the block cut the bus";
    block.Close();
    named.Close();
    // True because a bus outlives its last Close and stays until it is removed.
    EXPECT_TRUE(VirtualBus::Remove(block_name));
}

// Plugging and unplugging from several threads at once: no slot is ever given to two boards.
TEST_F(BusTest, ConcurrentPlugsNeverShareASlot) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> collisions{0}, plugged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it. The counters are shared by reference, which
        // holds because all threads are joined before the test returns.
        threads.emplace_back([&, t] {
            VirtualBus bus;  // each thread its own mapping, as separate processes would have
            if (!bus.Open(name_.c_str(), false)) {
                collisions += 1000000;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                // Each thread has its own product id, so if two boards got one slot, one of the
                // threads could read back the wrong id.
                const std::uint16_t product = static_cast<std::uint16_t>(0x5500 + t);
                const int slot = bus.Plug(kVendor, product);
                // A skipped round is not forgiven: it leaves plugged below 8000 and the check
                // after the join fails.
                if (slot < 0) continue;
                ++plugged;
                const BusSlotInfo info = bus.Info(slot);
                if (info.product_id != product || !bus.Present(slot)) ++collisions;
                if (!bus.Unplug(slot)) ++collisions;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(collisions.load(), 0);
    EXPECT_EQ(plugged.load(), kThreads * kRounds);  // 4 threads never exhaust 8 slots
    // One step per plug and one per unplug: 2 * 4 * 2000 = 16000. An update lost between threads
    // would make it smaller.
    EXPECT_EQ(bus_.Generation(), 2u * kThreads * kRounds);
    BusSlotInfo listed[kBusSlots];
    EXPECT_EQ(bus_.List(listed, kBusSlots), 0);
}

}  // namespace
}  // namespace tavik
