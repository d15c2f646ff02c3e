// tavik-sim from the command line: its effect on the bus, its output, and its refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_test_support.h"
#include "virtual_bus.h"

namespace tavik {
namespace {

using test::OwnBusTest;

// What one command line left behind. The status stays -1 when the shell could not be started or
// did not exit normally, so it matches none of the codes the tests expect.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the tool as a child process, which inherits TAVIK_SIM_BUS from the base fixture and so
// works on the same bus that bus_ has open. A test can therefore change the bus through one side
// and check it through the other.
class ToolTest : public OwnBusTest {
  protected:
    // Runs a shell command line, capturing standard output and standard error.
    Outcome Shell(const std::string& line) {
        // popen hands back standard output only, so standard error goes through a file. The
        // process id keeps test processes running at the same time apart; within one process the
        // calls follow each other and each removes its file.
        const std::string err_file =
            ::testing::TempDir() + "tavik-sim-stderr-" + std::to_string(getpid()) + ".txt";
        Outcome run;
        // The redirection is added at the end of the line, so in a pipeline it covers the last
        // command only, and the exit status is that command's too. For Json this means both come
        // from Python, not from the tool.
        FILE* pipe = popen((line + " 2>" + err_file).c_str(), "r");
        if (pipe == nullptr) return run;
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        // Called only after the output has been read to its end; waiting earlier could hang on a
        // child blocked by a full pipe. The result is a wait status and has to be decoded before
        // it can be compared with an exit code.
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err_file);
        std::stringstream text;
        text << in.rdbuf();
        run.err = text.str();
        std::remove(err_file.c_str());
        return run;
    }
    // The arguments pass through the shell, so quoting works in them: ' 1' in quotes reaches the
    // tool as one argument with a leading space.
    Outcome Sim(const std::string& args) { return Shell(std::string(TAVIK_SIM_PATH) + " " + args); }
    // `show --json` parsed by Python's json module once; prints each Python expression over it
    // (`d`) on a line of its own.
    std::vector<std::string> Json(const std::vector<std::string>& expressions) {
        // The program is placed between double quotes on a shell line, so an expression must quote
        // its strings with single quotes and hold no double quote, dollar sign or backquote.
        // Results are matched to expressions by position, which needs each printed value to stay
        // on one line.
        std::string program = "import json,sys; d=json.load(sys.stdin)";
        for (const auto& e : expressions) program += "; print(" + e + ")";
        const Outcome run = Shell(std::string(TAVIK_SIM_PATH) + " show --json | " + PYTHON3_PATH +
                                  " -c \"" + program + "\"");
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // For a single expression. Any other number of lines comes back as text such as "(0 lines)",
    // so the caller's comparison fails with a readable value instead of indexing into an empty
    // vector.
    std::string Json(const std::string& expression) {
        const auto lines = Json(std::vector<std::string>{expression});
        if (lines.size() == 1) return lines[0];
        std::string count = "(";
        count += std::to_string(lines.size());
        count += " lines)";
        return count;
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result. If the slot cannot
    // be read, the failure is recorded and the caller still gets a BoardState to go on with.
    BoardState State(int slot) {
        BoardState state;
        EXPECT_TRUE(bus_.State(slot, state));
        return state;
    }
};

// The bus starts empty and no case unplugs anything, so the slots count up from 0 in the order of
// the table. A bare number gives both product and card: 3 means 0x5503 and card 3. With --pid the
// card is 0 unless --card sets it, and --card after a bare number changes the card but not the
// product. The value 4660 is 0x1234 in decimal, so both notations are covered.
TEST_F(ToolTest, PlugPrintsTheSlotAloneAndSetsTheIds) {
    struct Case {
        const char* args;
        const char* slot;
        unsigned vendor, product, card;
    } cases[] = {
        {"plug 0", "0\n", TAVIK_VENDOR_ID, 0x5500, 0},
        {"plug 3", "1\n", TAVIK_VENDOR_ID, 0x5503, 3},
        {"plug --pid 0x5501 --card 7", "2\n", TAVIK_VENDOR_ID, 0x5501, 7},
        {"plug --vid 0x0BAD --pid 4660", "3\n", 0x0BAD, 0x1234, 0},
        {"plug 2 --card 0 --vid 0xabcd", "4\n", 0xABCD, 0x5502, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Sim(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.slot);
        // Works while slot numbers have a single digit.
        const int slot = c.slot[0] - '0';
        ASSERT_TRUE(bus_.Present(slot));
        EXPECT_EQ(bus_.Info(slot).vendor_id, c.vendor);
        EXPECT_EQ(bus_.Info(slot).product_id, c.product);
        EXPECT_EQ(State(slot).card, c.card);
    }
}

// The cases build on each other: every command runs against the state the earlier ones left, and
// many checks also look at a neighbouring value that must have stayed. Reordering or removing a
// case can break later ones; the second pulse, for instance, expects 316 because the counter was
// set to 300 just before and 0x10 is 16.
TEST_F(ToolTest, SetPulseFaultAndDelayReachTheBoard) {
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5500), 0);
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5501), 1);
    struct Case {
        const char* args;
        bool (*check)(const BoardState&, const SlotSwitches&);
    } cases[] = {
        {"set 1 inputs 0x91",
         [](const BoardState& s, const SlotSwitches&) { return s.digital_inputs_raw == 0x91; }},
        {"set 1 inputs 0",
         [](const BoardState& s, const SlotSwitches&) { return s.digital_inputs_raw == 0; }},
        {"set 1 analog 1 17",
         [](const BoardState& s, const SlotSwitches&) {
             return s.analog_inputs[0] == 17 && s.analog_inputs[1] == 0;
         }},
        {"set 1 analog 2 0xFF",
         [](const BoardState& s, const SlotSwitches&) {
             return s.analog_inputs[0] == 17 && s.analog_inputs[1] == 255;
         }},
        {"set 1 counter 1 65535",
         [](const BoardState& s, const SlotSwitches&) {
             return s.counters[0] == 65535 && s.counters[1] == 0;
         }},
        {"pulse 1 1",
         [](const BoardState& s, const SlotSwitches&) {
             return s.counters[0] == 0;  // 16 bits: wraps
         }},
        {"set 1 counter 2 300",
         [](const BoardState& s, const SlotSwitches&) { return s.counters[1] == 300; }},
        {"pulse 1 2 0x10",
         [](const BoardState& s, const SlotSwitches&) { return s.counters[1] == 316; }},
        {"set 1 card 200", [](const BoardState& s, const SlotSwitches&) { return s.card == 200; }},
        {"fault 1 read-fail on",
         [](const BoardState&, const SlotSwitches& w) {
             return w.read_fail && !w.write_fail && !w.read_timeout;
         }},
        {"fault 1 write-fail on",
         [](const BoardState&, const SlotSwitches& w) {
             return w.read_fail && w.write_fail && !w.read_timeout;
         }},
        {"fault 1 read-timeout on",
         [](const BoardState&, const SlotSwitches& w) {
             return w.read_fail && w.write_fail && w.read_timeout;
         }},
        {"fault 1 read-fail off",
         [](const BoardState&, const SlotSwitches& w) {
             return !w.read_fail && w.write_fail && w.read_timeout;
         }},
        {"delay 1 1500",
         [](const BoardState&, const SlotSwitches& w) { return w.answer_delay_us == 1500; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Sim(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // Commands that change a board print nothing on success, unlike plug, which prints its
        // slot.
        EXPECT_EQ(run.out, "");
        SlotSwitches sw;
        ASSERT_TRUE(bus_.Switches(1, sw));
        EXPECT_TRUE(c.check(State(1), sw));
    }
    // The other board was never touched.
    const BoardState other = State(0);
    EXPECT_EQ(
        other.digital_inputs_raw + other.analog_inputs[0] + other.counters[0] + other.counters[1],
        0);
    EXPECT_EQ(other.card, 0);
}

TEST_F(ToolTest, InputNumbersMapToTheBoardsRawBits) {
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5500), 0);
    // Indexed by input number minus one. The order is not that of the bits: input 3 is the lowest
    // bit, while 1, 2, 4 and 5 are the upper four.
    const std::uint8_t bits[5] = {0x10, 0x20, 0x01, 0x40, 0x80};
    std::uint8_t expected = 0;
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Sim("set 0 input " + std::to_string(n) + " on").status, 0);
        // Grows with each input switched on: 0x10, 0x30, 0x31, 0x71, 0xF1. Comparing the whole
        // byte shows that earlier inputs stay on.
        expected |= bits[n - 1];
        EXPECT_EQ(State(0).digital_inputs_raw, expected);
    }
    EXPECT_EQ(expected, 0xF1);
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Sim("set 0 input " + std::to_string(n) + " off").status, 0);
        // The complement is computed as an int, so the result is cast back to a byte. Switching
        // input 1 off takes 0xF1 to 0xE1.
        expected = static_cast<std::uint8_t>(expected & ~bits[n - 1]);
        EXPECT_EQ(State(0).digital_inputs_raw, expected);
    }
    // Bits that are no input (1 to 3) are left alone.
    ASSERT_TRUE(bus_.SetDigitalInputs(0, 0x0E));
    ASSERT_EQ(Sim("set 0 input 3 on").status, 0);
    EXPECT_EQ(State(0).digital_inputs_raw, 0x0F);
}

// Unplugging a named slot that is already empty is an error with status 1, while --all passes over
// the gap left in slot 1.
TEST_F(ToolTest, UnplugOneOrAll) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5500), i);
    Outcome run = Sim("unplug 1");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(bus_.Present(1));
    EXPECT_TRUE(bus_.Present(0));
    EXPECT_TRUE(bus_.Present(2));
    run = Sim("unplug 1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("slot 1"), std::string::npos) << run.err;
    run = Sim("unplug --all");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(bus_.Present(0));
    EXPECT_FALSE(bus_.Present(2));
}

TEST_F(ToolTest, PlugFailsWhenEverySlotIsTaken) {
    // The same product may be plugged repeatedly; each board takes the next free slot until none
    // is left.
    for (int i = 0; i < kBusSlots; ++i) ASSERT_EQ(Sim("plug 0").out, std::to_string(i) + "\n");
    const Outcome run = Sim("plug 1");
    EXPECT_EQ(run.status, 1);
    // Nothing may appear on standard output when plugging fails, so a script reading the slot
    // number never picks up an error text.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("slot"), std::string::npos) << run.err;
}

// Status 2 means the command line itself is wrong, status 1 that it is well formed but the bus
// cannot carry it out. The number cases cover a prefix without digits, trailing characters, a
// leading space or sign, and values just past a limit: 256 for a byte, 65536 for a counter,
// 0x100000000 for 32 bits, and one too long even for 64 bits.
TEST_F(ToolTest, BadArgumentsAreRefusedAndChangeNothing) {
    // Slot 0 holds a board so that the refusals naming it come from the bad argument and not from
    // an empty slot.
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5500), 0);
    struct Case {
        const char* args;
        int status;
    } cases[] = {
        {"", 2},
        {"frob", 2},
        {"plug", 2},
        {"plug 4", 2},
        {"plug -1", 2},
        {"plug 0x", 2},
        {"plug 010x", 2},
        {"plug ' 1'", 2},
        {"plug +1", 2},
        {"plug 1 2", 2},
        {"plug 1 --pid 0x5501", 2},
        {"plug --pid", 2},
        {"plug --pid 0x10000", 2},
        {"plug --pid 0x5500 --card 256", 2},
        {"plug --card 3", 2},
        {"plug --vid 0x1234", 2},
        {"plug --bogus 1", 2},
        {"unplug", 2},
        {"unplug 8", 2},
        {"unplug x", 2},
        {"unplug 0 1", 2},
        {"set", 2},
        {"set 0", 2},
        {"set 0 inputs", 2},
        {"set 0 inputs 256", 2},
        {"set 0 inputs 0x100", 2},
        {"set 0 inputs 1 2", 2},
        {"set 0 input 0 on", 2},
        {"set 0 input 6 on", 2},
        {"set 0 input 1 maybe", 2},
        {"set 0 input 1", 2},
        {"set 0 analog 3 1", 2},
        {"set 0 analog 1 256", 2},
        {"set 0 counter 0 1", 2},
        {"set 0 counter 1 65536", 2},
        {"set 0 counter 1 -1", 2},
        {"set 0 card 256", 2},
        {"set 0 widget 1", 2},
        {"set 99999999999999999999 inputs 1", 2},
        {"pulse 0", 2},
        {"pulse 0 3", 2},
        {"pulse 0 1 0", 2},
        {"pulse 0 1 0x100000000", 2},
        {"fault 0 smoke on", 2},
        {"fault 0 read-fail maybe", 2},
        {"fault 0 read-fail", 2},
        {"delay 0", 2},
        {"delay 0 0x100000000", 2},
        {"show --xml", 2},
        {"panel now", 2},
        // Well formed, but there is no board in slot 5.
        {"unplug 5", 1},
        {"set 5 inputs 1", 1},
        {"set 5 input 1 on", 1},
        {"pulse 5 1", 1},
        {"fault 5 read-fail on", 1},
        {"delay 5 10", 1},
    };
    // Read after the board is plugged, so only the commands in the table could make it differ at
    // the end.
    const std::uint32_t generation = bus_.Generation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = Sim(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with the tool's name.
        EXPECT_EQ(run.err.rfind("tavik-sim: ", 0), 0u) << run.err;
    }
    EXPECT_EQ(bus_.Generation(), generation);
    const BoardState s = State(0);
    EXPECT_EQ(s.digital_inputs_raw + s.analog_inputs[0] + s.analog_inputs[1] + s.counters[0] +
                  s.counters[1],
              0);
    EXPECT_EQ(s.card, 0);
    SlotSwitches sw;
    ASSERT_TRUE(bus_.Switches(0, sw));
    EXPECT_FALSE(sw.read_fail || sw.write_fail || sw.read_timeout);
    EXPECT_EQ(sw.answer_delay_us, 0u);
}

// Help that was asked for is a success and goes to standard output, which is where the words are
// looked up.
TEST_F(ToolTest, HelpListsTheCommands) {
    const Outcome run = Sim("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* word :
         {"plug", "unplug", "set", "pulse", "fault", "delay", "show", "panel", "TAVIK_SIM_BUS"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
}

TEST_F(ToolTest, ShowJsonHasEveryBoardWithItsStateAndReports) {
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5502), 0);
    ASSERT_EQ(bus_.Plug(0x0BAD, 0x5501, 9), 1);
    ASSERT_TRUE(bus_.SetDigitalInputs(0, 0x21));
    ASSERT_TRUE(bus_.SetAnalogInput(0, 1, 3));
    ASSERT_TRUE(bus_.SetAnalogInput(0, 2, 250));
    ASSERT_TRUE(bus_.SetCounter(0, 1, 1000));
    ASSERT_TRUE(bus_.SetCounter(0, 2, 65535));
    ASSERT_TRUE(bus_.SetFault(0, Fault::ReadTimeout, true));
    ASSERT_TRUE(bus_.SetAnswerDelay(0, 77));
    const std::uint32_t instance = bus_.Info(0).instance;
    // Command 5 sets the outputs, and its last two bytes (4, 4) are not taken as debounce times.
    // Command 1 then takes 30 from byte 7 and command 2 takes 40 from byte 8, which gives the
    // debounce pair [30, 40] expected below. All three stay in the log exactly as written.
    const std::uint8_t reports[3][kReportBytes] = {{0, 5, 0x81, 10, 20, 0, 0, 4, 4},
                                                   {0, 1, 0x81, 10, 20, 0, 0, 30, 4},
                                                   {0, 2, 0x81, 10, 20, 0, 0, 30, 40}};
    for (const auto& r : reports)
        ASSERT_EQ(bus_.WriteReport(0, instance, r, kReportBytes, nullptr), BusIo::Ok);

    const std::string b0 = "d['boards'][0]";
    // The board list has an entry for every slot, plugged or not, so an index into it is also the
    // slot number.
    const std::vector<std::string> got = Json({
        "[b['slot'] for b in d['boards']]",
        "[b['present'] for b in d['boards']][:3]",
        "(" + b0 + "['vendor_id'], " + b0 + "['product_id'], " + b0 + "['card'])",
        "(d['boards'][1]['vendor_id'], d['boards'][1]['card'])",
        "[" + b0 + "[k] for k in ('digital_outputs', 'analog_outputs', 'debounce')]",
        "[" + b0 + "[k] for k in ('digital_inputs_raw', 'analog_inputs', 'counters')]",
        b0 + "['reports']",
        "(" + b0 + "['faults'], " + b0 + "['answer_delay_us'], " + b0 + "['reports_total'])",
        "d['boards'][1]['reports']",
        "d['bus']",
    });
    // These are Python's printed forms, so numbers are decimal: 0x5502 is 21762, 0x0BAD is 2989,
    // 0x81 is 129 and 0x21 is 33. A dictionary prints in the order its keys had in the JSON, which
    // makes the order of the three fault names part of the check.
    const std::vector<std::string> expected = {
        "[0, 1, 2, 3, 4, 5, 6, 7]",
        "[True, True, False]",
        std::string("(").append(std::to_string(TAVIK_VENDOR_ID)).append(", 21762, 2)"),
        "(2989, 9)",
        "[129, [10, 20], [30, 40]]",
        "[33, [3, 250], [1000, 65535]]",
        "[[0, 5, 129, 10, 20, 0, 0, 4, 4], [0, 1, 129, 10, 20, 0, 0, 30, 4], "
        "[0, 2, 129, 10, 20, 0, 0, 30, 40]]",
        "({'read_fail': False, 'write_fail': False, 'read_timeout': True}, 77, 3)",
        "[]",
        name_,
    };
    EXPECT_EQ(got, expected);

    // An unplugged board keeps its last state, marked absent, until its slot is reused.
    ASSERT_EQ(Sim("unplug 0").status, 0);
    EXPECT_EQ(
        Json("(" + b0 + "['present'], " + b0 + "['digital_outputs'], len(" + b0 + "['reports']))"),
        "(False, 129, 3)");
}

TEST_F(ToolTest, ShowJsonOfAFullLog) {
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5500), 0);
    const std::uint32_t instance = bus_.Info(0).instance;
    // Writes ten reports more than the log holds. Each carries its number in byte 2, which stays
    // unique only while kReportLogEntries + 10 is at most 256.
    for (int n = 0; n < kReportLogEntries + 10; ++n) {
        const std::uint8_t r[kReportBytes] = {0, 5, static_cast<std::uint8_t>(n), 0, 0, 0, 0, 4, 4};
        ASSERT_EQ(bus_.WriteReport(0, instance, r, kReportBytes, nullptr), BusIo::Ok);
    }
    // The ten oldest reports, 0 to 9, must be gone and the rest listed oldest first, starting at
    // 10.
    EXPECT_EQ(Json({"[r[2] for r in d['boards'][0]['reports']] == list(range(10, " +
                        std::to_string(kReportLogEntries + 10) + "))",
                    "all(len(r) == 9 for r in d['boards'][0]['reports'])"}),
              (std::vector<std::string>{"True", "True"}));
}

// Raw 0x10 is input 1, so the digits for inputs 1 to 5 read 10000. Counter 1 was never set and
// shows as 0 before 4242.
TEST_F(ToolTest, ShowIsReadable) {
    ASSERT_EQ(bus_.Plug(TAVIK_VENDOR_ID, 0x5503), 0);
    ASSERT_TRUE(bus_.SetDigitalInputs(0, 0x10));
    ASSERT_TRUE(bus_.SetCounter(0, 2, 4242));
    ASSERT_TRUE(bus_.SetFault(0, Fault::WriteFail, true));
    const Outcome run = Sim("show");
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* text : {"slot 0", "product 0x5503", "card 3", "digital raw 0x10",
                             "(1..5: 10000)", "counters 0 4242", "write-fail"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // The bus itself still exists here; it just has no boards left.
    ASSERT_TRUE(bus_.Unplug(0));
    EXPECT_NE(Sim("show").out.find("no boards plugged"), std::string::npos);
}

// Without a bus, show and unplug --all succeed, as there is simply nothing to list or remove, but
// set needs a board and fails with a message naming the bus. The board list is then empty, not a
// row of absent slots.
TEST_F(ToolTest, ShowWithoutABusCreatesNothing) {
    bus_.Close();
    VirtualBus::Remove(name_.c_str());
    Outcome run = Sim("show --json");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json("d['boards']"), "[]");
    EXPECT_EQ(Sim("show").status, 0);
    EXPECT_EQ(Sim("unplug --all").status, 0);
    run = Sim("set 0 inputs 1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(name_), std::string::npos) << run.err;
    // Opened last and without asking for creation, so it would find a bus that any of the commands
    // above had left behind.
    VirtualBus probe;
    EXPECT_FALSE(probe.Open(name_.c_str(), false));
    EXPECT_TRUE(probe.missing());
}

}  // namespace
}  // namespace tavik
