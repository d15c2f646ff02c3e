// tavik-sim: plugs, unplugs, drives and shows the virtual boards of the user's virtual bus.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "numbers.h"
#include "product_ids.h"
#include "report_layout.h"
#include "terminal.h"
#include "virtual_bus.h"

#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif
#ifndef TAVIK_VERSION
// A build without a version still works and prints "unknown"; a build without the vendor id stops
// at the check above.
#define TAVIK_VERSION "unknown"
#endif

namespace tavik {
namespace {

// Each command handler returns one of these, and Main hands the value on as the exit status of the
// process.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the command was understood but could not be done
constexpr int kExitUsage = 2;   // bad arguments

constexpr std::uint16_t kVendorId = TAVIK_VENDOR_ID;

// This text is a printf format: its one conversion, %04X, receives kVendorId in Main. A literal
// percent sign added here must be doubled, and another conversion needs another argument there.
const char kHelp[] =
    "Usage: tavik-sim <command> [arguments]\n"
    "\n"
    "Plugs, unplugs, drives and shows virtual Tavik I/O boards. The boards live on a virtual bus\n"
    "of the current user; the environment variable TAVIK_SIM_BUS names another bus.\n"
    "Numbers are decimal, hexadecimal with 0x or binary with 0b.\n"
    "\n"
    "Commands:\n"
    "  plug <card>                          plug a board at card address 0..3\n"
    "  plug --pid P [--vid V] [--card C]    plug a board with any ids (vendor id default 0x%04X);\n"
    "                                       --card sets the address it reports (0..255)\n"
    "                                       plug prints the slot number alone\n"
    "  unplug <slot> | --all                unplug one board or every board\n"
    "  set <slot> inputs <0..255>           set the raw digital input byte\n"
    "  set <slot> input <1..5> on|off       set one digital input\n"
    "  set <slot> analog <1|2> <0..255>     set an analog input\n"
    "  set <slot> counter <1|2> <0..65535>  set a counter\n"
    "  set <slot> card <0..255>             set the card address the board reports\n"
    "  pulse <slot> <1|2> [count]           count pulses on a counter (default 1)\n"
    "  fault <slot> read-fail|write-fail|read-timeout on|off\n"
    "                                       switch a fault of the board\n"
    "  delay <slot> <microseconds>          make the board take this long to answer\n"
    "  show                                 show the plugged boards\n"
    "  show --json                          every slot as JSON, with its state and its last\n"
    "                                       output reports, oldest first\n"
    "  panel                                live view; keys 1-5 toggle inputs, c and v pulse\n"
    "                                       counter 1 and 2, Tab and arrows select, q quits\n"
    "  --help                               this text\n"
    "  --version                            the version\n"
    "\n"
    "Exit status: 0 done, 1 could not be done, 2 bad arguments.\n";

// `format` goes to fprintf with exactly one string argument, so it may hold one %s at most;
// without one the detail is ignored. Text that comes from elsewhere belongs in `detail`, where its
// percent signs are not interpreted.
void Fail(const char* format, const std::string& detail = std::string()) {
    std::fprintf(stderr, "tavik-sim: ");
    std::fprintf(stderr, format, detail.c_str());
    std::fprintf(stderr, "\n");
}

// Returns kExitUsage so that a handler can report and leave in one statement, as in `return
// Usage(...)`.
int Usage(const std::string& message) {
    std::fprintf(stderr, "tavik-sim: %s\nRun 'tavik-sim --help' for the commands.\n",
                 message.c_str());
    return kExitUsage;
}

// Parses `text` as a number in min..max for the argument `what`; prints the error itself.
bool Number(const char* text, std::uint64_t min, std::uint64_t max, const char* what,
            std::uint64_t& out) {
    // `out` changes only on success, which lets callers preset a default. The parse is signed, so
    // "-1" is read as a number and then refused by the lower bound instead of wrapping to a huge
    // unsigned value. Both bounds must fit a long long.
    long long value = 0;
    if (text == nullptr || !ParseIntegerInRange(text, static_cast<long long>(min),
                                                static_cast<long long>(max), value)) {
        std::fprintf(stderr, "tavik-sim: %s must be a number from %llu to %llu, not '%s'\n", what,
                     static_cast<unsigned long long>(min), static_cast<unsigned long long>(max),
                     text ? text : "");
        return false;
    }
    out = static_cast<std::uint64_t>(value);
    return true;
}

// The name is for messages and output only; VirtualBus::Open is not given one.
std::string BusName() {
    char name[64];
    VirtualBus::DefaultName(name, sizeof name);
    return name;
}

// Opens the bus or prints why it could not, so that callers only return kExitFailed. Plug alone
// passes `create` as true; the other commands need a bus that is already there.
bool OpenBus(VirtualBus& bus, bool create) {
    if (bus.Open(create)) return true;
    if (create)
        Fail(
            "cannot create or open the virtual bus \"%s\" (name too long or invalid, owned by "
            "another user, or not a virtual bus)",
            BusName());
    else
        Fail(
            "cannot open the virtual bus \"%s\" (no board was ever plugged on it, it is owned "
            "by another user, or it is not a virtual bus)",
            BusName());
    return false;
}

// Opens the bus and checks that `text` names a slot with a board plugged in.
int OpenSlot(VirtualBus& bus, const char* text, int& slot) {
    std::uint64_t value;
    // The number is checked before the bus is opened, so a malformed slot gives status 2 even when
    // there is no bus, while an empty slot gives status 1.
    if (!Number(text, 0, kBusSlots - 1, "the slot", value)) return kExitUsage;
    if (!OpenBus(bus, false)) return kExitFailed;
    slot = static_cast<int>(value);
    // This holds only for the moment of the call, since another process may unplug the board right
    // after it. That is why the handlers also test the result of the operation that follows.
    if (!bus.Present(slot)) {
        Fail("no board is plugged in slot %s", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

// Collects all arguments first and opens the bus only once they make sense, so that a usage error
// creates no bus. The options may come in any order, and a repeated option takes its last value.
int Plug(int argc, char** argv) {
    std::uint64_t vendor = kVendorId, product = 0, card = 0;
    bool have_product = false, have_card = false, have_address = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--vid" || arg == "--pid" || arg == "--card") {
            // Without this check an option at the end of the line would read past the arguments.
            if (i + 1 >= argc) return Usage(arg + " needs a value");
            const char* value = argv[++i];
            if (arg == "--vid") {
                // Number has already printed the error, so the status is returned without going
                // through Usage.
                if (!Number(value, 0, 0xFFFF, "the vendor id", vendor)) return kExitUsage;
            } else if (arg == "--pid") {
                if (!Number(value, 0, 0xFFFF, "the product id", product)) return kExitUsage;
                have_product = true;
            } else {
                if (!Number(value, 0, 255, "the reported card address", card)) return kExitUsage;
                have_card = true;
            }
        } else if (!arg.empty() && arg[0] != '-' && !have_address) {
            std::uint64_t address;
            if (!Number(argv[i], 0, 3, "the card address", address)) return kExitUsage;
            // The card address selects the product id: "plug 1" gives a board with product 0x5501.
            // It does not set `have_card`, so only --card passes a reported address on to the bus.
            product = BoardProductId(static_cast<int>(address));
            have_address = true;
        } else {
            return Usage("plug: unexpected argument '" + arg + "'");
        }
    }
    // Both rules are tested after the loop, so the order of the arguments does not matter.
    if (have_address && have_product) return Usage("plug: give a card address or --pid, not both");
    if (!have_address && !have_product) return Usage("plug: give a card address (0..3) or --pid");
    VirtualBus bus;
    if (!OpenBus(bus, true)) return kExitFailed;
    // A value of -1 tells the bus that no --card was given, which keeps that case apart from an
    // explicit --card 0.
    const int slot =
        bus.Plug(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product),
                 have_card ? static_cast<int>(card) : -1);
    if (slot < 0) {
        Fail("every slot of the virtual bus is taken (%s boards); unplug one first",
             std::to_string(kBusSlots));
        return kExitFailed;
    }
    // The slot number is all that goes to standard output, errors go to standard error, so a
    // script can read the number directly and use it in later commands.
    std::printf("%d\n", slot);
    return kExitOk;
}

int Unplug(int argc, char** argv) {
    if (argc != 1) return Usage("unplug needs one slot number or --all");
    VirtualBus bus;
    // --all is recognised before the argument is taken as a slot, because OpenSlot would refuse it
    // as not a number.
    if (std::strcmp(argv[0], "--all") == 0) {
        // Nothing to unplug when there is no bus yet.
        if (!bus.Open(false)) return kExitOk;
        bus.UnplugAll();
        return kExitOk;
    }
    int slot;
    // OpenSlot prints its own error and picks the status, 1 or 2, which is passed on unchanged.
    if (int status = OpenSlot(bus, argv[0], slot); status != kExitOk) return status;
    if (!bus.Unplug(slot)) {
        Fail("slot %s was unplugged by someone else meanwhile", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

int Set(int argc, char** argv) {
    if (argc < 3) return Usage("set needs a slot, what to set and a value");
    const std::string what = argv[1];
    // The counts leave out the word "set" itself. "input", "analog" and "counter" need a number to
    // pick the channel, as in "0 analog 2 200", which makes 4; "inputs" and "card" apply to the
    // whole board, as in "0 inputs 0x51", which makes 3.
    const int needed = (what == "input" || what == "analog" || what == "counter") ? 4 : 3;
    // Tested before the exact count, so that a misspelt item is reported as unknown and not as
    // having the wrong number of arguments.
    if (what != "inputs" && what != "input" && what != "analog" && what != "counter" &&
        what != "card")
        return Usage("set: unknown item '" + what + "' (inputs, input, analog, counter, card)");
    if (argc != needed) return Usage("set " + what + ": wrong number of arguments");
    // Check every argument before touching the bus.
    std::uint64_t number = 0, value = 0;
    bool on = false;
    if (what == "inputs") {
        if (!Number(argv[2], 0, 255, "the input byte", value)) return kExitUsage;
    } else if (what == "card") {
        if (!Number(argv[2], 0, 255, "the card address", value)) return kExitUsage;
    } else if (what == "input") {
        if (!Number(argv[2], 1, 5, "the input number", number)) return kExitUsage;
        const std::string state = argv[3];
        if (state != "on" && state != "off")
            return Usage("set input: the state must be on or off, not '" + state + "'");
        on = state == "on";
    } else {
        // "analog" and "counter" share this branch and differ only in their limit and wording. The
        // limits, 255 and 65535, match the 8-bit and 16-bit casts made below, so no value is cut.
        if (!Number(argv[2], 1, 2, what == "analog" ? "the analog channel" : "the counter", number))
            return kExitUsage;
        if (!Number(argv[3], 0, what == "analog" ? 255 : 65535,
                    what == "analog" ? "the analog level" : "the counter value", value))
            return kExitUsage;
    }
    VirtualBus bus;
    int slot;
    if (int status = OpenSlot(bus, argv[0], slot); status != kExitOk) return status;
    // From here on `done` is false only when a call on the bus failed, which is reported as the
    // board having gone since OpenSlot found it.
    bool done = false;
    if (what == "inputs") {
        done = bus.SetDigitalInputs(slot, static_cast<std::uint8_t>(value));
    } else if (what == "card") {
        done = bus.SetCard(slot, static_cast<std::uint8_t>(value));
    } else if (what == "input") {
        // The bus takes the raw byte as a whole, so one input is changed by reading the byte,
        // altering its bit and writing it back. With raw 0x51 and a mask of 0x10, "off" gives 0x41
        // and "on" leaves 0x51. DigitalInputMask is needed because the raw bits do not follow the
        // input numbers.
        BoardState state;
        done = bus.State(slot, state);
        const std::uint8_t bit = DigitalInputMask(static_cast<int>(number));
        const std::uint8_t raw = static_cast<std::uint8_t>(on ? (state.digital_inputs_raw | bit)
                                                              : (state.digital_inputs_raw & ~bit));
        // When the state could not be read, `raw` rests on nothing; the test of `done` keeps it
        // from being written.
        done = done && bus.SetDigitalInputs(slot, raw);
    } else if (what == "analog") {
        done = bus.SetAnalogInput(slot, static_cast<int>(number), static_cast<std::uint8_t>(value));
    } else {
        done = bus.SetCounter(slot, static_cast<int>(number), static_cast<std::uint16_t>(value));
    }
    if (!done) {
        Fail("slot %s was unplugged meanwhile", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

int Pulse(int argc, char** argv) {
    if (argc != 2 && argc != 3) return Usage("pulse needs a slot, a counter (1 or 2) and a count");
    // The count stays 1 when the third argument is absent. An explicit 0 is refused by the lower
    // limit of 1, and the upper limit is the largest value that the 32-bit cast below keeps.
    std::uint64_t counter, count = 1;
    if (!Number(argv[1], 1, 2, "the counter", counter)) return kExitUsage;
    if (argc == 3 && !Number(argv[2], 1, 0xFFFFFFFFu, "the pulse count", count)) return kExitUsage;
    VirtualBus bus;
    int slot;
    if (int status = OpenSlot(bus, argv[0], slot); status != kExitOk) return status;
    if (!bus.Pulse(slot, static_cast<int>(counter), static_cast<std::uint32_t>(count))) {
        Fail("slot %s was unplugged meanwhile", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

int SetFault(int argc, char** argv) {
    if (argc != 3) return Usage("fault needs a slot, a fault and on or off");
    const std::string name = argv[1], state = argv[2];
    // Set by each branch that goes on; an unknown name returns before the variable is read.
    Fault fault;
    if (name == "read-fail")
        fault = Fault::ReadFail;
    else if (name == "write-fail")
        fault = Fault::WriteFail;
    else if (name == "read-timeout")
        fault = Fault::ReadTimeout;
    else
        return Usage("fault: unknown fault '" + name + "' (read-fail, write-fail, read-timeout)");
    if (state != "on" && state != "off")
        return Usage("fault: the state must be on or off, not '" + state + "'");
    VirtualBus bus;
    int slot;
    if (int status = OpenSlot(bus, argv[0], slot); status != kExitOk) return status;
    // Switches one fault and names no other. FaultText can list several, so a board may show more
    // than one as on.
    if (!bus.SetFault(slot, fault, state == "on")) {
        Fail("slot %s was unplugged meanwhile", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

int Delay(int argc, char** argv) {
    if (argc != 2) return Usage("delay needs a slot and a time in microseconds");
    std::uint64_t micros;
    // The limit is what 32 bits hold, 4294967295 microseconds or about 71 minutes. A delay of 0 is
    // accepted, and show then mentions no delay.
    if (!Number(argv[1], 0, 0xFFFFFFFFu, "the delay", micros)) return kExitUsage;
    VirtualBus bus;
    int slot;
    if (int status = OpenSlot(bus, argv[0], slot); status != kExitOk) return status;
    if (!bus.SetAnswerDelay(slot, static_cast<std::uint32_t>(micros))) {
        Fail("slot %s was unplugged meanwhile", std::to_string(slot));
        return kExitFailed;
    }
    return kExitOk;
}

// Everything about one slot that show and the panel display.
struct SlotView {
    int slot = 0;
    bool present = false;
    BusSlotInfo info;
    BoardState state;
    SlotSwitches switches;
    // Comes from the bus as a running total, so it can be larger than the number of entries in
    // `reports`, which holds at most kReportLogEntries.
    std::uint32_t reports_total = 0;
    // Filled only when ViewSlot is asked for reports; the human listing and the panel leave it
    // empty.
    std::vector<std::array<std::uint8_t, kReportBytes>> reports;
};

// Gathers a slot with several separate calls on the bus. Their results are not tested here,
// because the JSON output also views slots without a board; `present` tells the caller which case
// it has.
SlotView ViewSlot(const VirtualBus& bus, int slot, bool with_reports) {
    SlotView v;
    v.slot = slot;
    v.present = bus.Present(slot);
    v.info = bus.Info(slot);
    bus.State(slot, v.state);
    bus.Switches(slot, v.switches);
    if (with_reports) {
        std::uint8_t log[kReportLogEntries][kReportBytes];
        // `n` is how many entries were copied into `log`, and only those are read; the total
        // arrives through the last argument.
        const int n = bus.Reports(slot, log, kReportLogEntries, &v.reports_total);
        for (int i = 0; i < n; ++i) {
            std::array<std::uint8_t, kReportBytes> r;
            std::memcpy(r.data(), log[i], kReportBytes);
            v.reports.push_back(r);
        }
    } else {
        // With no buffer and room for 0 entries, this call is made for the total alone, which
        // spares the copying on each panel frame.
        bus.Reports(slot, nullptr, 0, &v.reports_total);
    }
    return v;
}

// Returns the text with its quotes. Quotes and backslashes get a backslash, and control characters
// become a four-digit escape: a tab turns into a backslash, u and 0009. Bytes from 0x80 up pass
// through unchanged.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative, fall
    // below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Two 32-bit numbers of ten digits with brackets and comma take 23 characters, so the buffer holds
// any pair.
std::string Pair(unsigned a, unsigned b) {
    char text[32];
    std::snprintf(text, sizeof text, "[%u,%u]", a, b);
    return text;
}

std::string Bool(bool value) {
    return value ? "true" : "false";
}

// Builds the whole document in one string and writes it at the end. A bus that is not open gives
// an empty "boards" array. Only the bus name can contain characters that need escaping; the other
// values are numbers and booleans.
void PrintJson(const VirtualBus& bus) {
    std::string out = "{\"bus\":" + JsonString(BusName()) +
                      ",\"generation\":" + std::to_string(bus.Generation()) + ",\"boards\":[";
    // Every slot of an open bus, in slot order, so that boards[n] is slot n; an unplugged slot
    // keeps the last state of its board until the slot is plugged again.
    for (int slot = 0; bus.is_open() && slot < kBusSlots; ++slot) {
        const SlotView v = ViewSlot(bus, slot, true);
        const BoardState& s = v.state;
        if (slot > 0) out += ",";
        // Numbers are written in decimal, since JSON has no hexadecimal: product 0x5501 appears as
        // 21761.
        out += "{\"slot\":" + std::to_string(slot) + ",\"present\":" + Bool(v.present) +
               ",\"instance\":" + std::to_string(v.info.instance) +
               ",\"vendor_id\":" + std::to_string(v.info.vendor_id) +
               ",\"product_id\":" + std::to_string(v.info.product_id) +
               ",\"card\":" + std::to_string(s.card) +
               ",\"digital_outputs\":" + std::to_string(s.digital_outputs) +
               ",\"analog_outputs\":" + Pair(s.analog_outputs[0], s.analog_outputs[1]) +
               ",\"debounce\":" + Pair(s.debounce[0], s.debounce[1]) +
               ",\"digital_inputs_raw\":" + std::to_string(s.digital_inputs_raw) +
               ",\"analog_inputs\":" + Pair(s.analog_inputs[0], s.analog_inputs[1]) +
               ",\"counters\":" + Pair(s.counters[0], s.counters[1]) +
               ",\"faults\":{\"read_fail\":" + Bool(v.switches.read_fail) +
               ",\"write_fail\":" + Bool(v.switches.write_fail) +
               ",\"read_timeout\":" + Bool(v.switches.read_timeout) +
               "},\"answer_delay_us\":" + std::to_string(v.switches.answer_delay_us) +
               ",\"reports_total\":" + std::to_string(v.reports_total) +
               ",\"reads_total\":" + std::to_string(v.switches.reads_total) + ",\"reports\":[";
        for (std::size_t r = 0; r < v.reports.size(); ++r) {
            if (r > 0) out += ",";
            out += "[";
            // A report becomes an array of numbers, one for each byte. to_string receives the byte
            // as an integer, so 0x81 gives 129 and not a character.
            for (std::size_t b = 0; b < kReportBytes; ++b) {
                if (b > 0) out += ",";
                out += std::to_string(v.reports[r][b]);
            }
            out += "]";
        }
        out += "]}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

// Each part is added with a space in front, and the first space is cut at the end. With read_fail,
// read_timeout and a delay of 500 the result is "read-fail read-timeout, answers after 500 us".
std::string FaultText(const SlotSwitches& sw) {
    std::string text;
    if (sw.read_fail) text += " read-fail";
    if (sw.write_fail) text += " write-fail";
    if (sw.read_timeout) text += " read-timeout";
    // Besides telling the reader that no fault is on, this keeps the text from being empty, which
    // substr(1) below relies on.
    if (text.empty()) text = " none";
    if (sw.answer_delay_us != 0)
        text += ", answers after " + std::to_string(sw.answer_delay_us) + " us";
    return text.substr(1);
}

// Writes the lowest bit first, so that the leftmost character belongs to channel 1: the value 13
// with a count of 5 gives "10110", channels 1, 3 and 4.
std::string Bits(std::uint8_t value, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (value >> i) & 1 ? '1' : '0';
    return text;
}

void PrintHuman(const VirtualBus& bus) {
    std::printf("bus %s\n", BusName().c_str());
    int shown = 0;
    for (int slot = 0; bus.is_open() && slot < kBusSlots; ++slot) {
        // Empty slots are left out here, whereas the JSON lists them, so the slot number is
        // printed with each board.
        if (!bus.Present(slot)) continue;
        const SlotView v = ViewSlot(bus, slot, false);
        const BoardState& s = v.state;
        std::printf("slot %d: vendor 0x%04X product 0x%04X, reports card %u\n", slot,
                    v.info.vendor_id, v.info.product_id, s.card);
        // Output bits stand in channel order, so the byte goes to Bits as it is: 0x83 shows as
        // 11000001, outputs 1, 2 and 8.
        std::printf("  outputs   digital 0x%02X (1..8: %s)  analog %u %u  debounce %u %u\n",
                    s.digital_outputs, Bits(s.digital_outputs, 8).c_str(), s.analog_outputs[0],
                    s.analog_outputs[1], s.debounce[0], s.debounce[1]);
        // Input bits are not in channel order in the raw byte, so DigitalInputsOf converts them
        // first: raw 0x51 becomes 13 and shows as 10110.
        std::printf("  inputs    digital raw 0x%02X (1..5: %s)  analog %u %u  counters %u %u\n",
                    s.digital_inputs_raw,
                    Bits(static_cast<std::uint8_t>(DigitalInputsOf(s.digital_inputs_raw)),
                         kDigitalInputCount)
                        .c_str(),
                    s.analog_inputs[0], s.analog_inputs[1], s.counters[0], s.counters[1]);
        std::printf("  reports   %u received, %u read; faults: %s\n", v.reports_total,
                    v.switches.reads_total, FaultText(v.switches).c_str());
        ++shown;
    }
    if (shown == 0) std::printf("no boards plugged\n");
}

int Show(int argc, char** argv) {
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else
            return Usage(std::string("show: unexpected argument '") + argv[i] + "'");
    }
    VirtualBus bus;
    // A bus that does not exist yet simply has no boards; one that cannot be used is an error.
    if (!bus.Open(false) && !bus.missing() && !OpenBus(bus, false)) return kExitFailed;
    // The bus may be closed at this point, when it does not exist yet. Both printers test is_open
    // before they walk the slots.
    if (json)
        PrintJson(bus);
    else
        PrintHuman(bus);
    // Output is buffered, so a failed write may show up only when it is flushed; the status then
    // becomes 1.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

// ---- panel ----

constexpr int kBarWidth = 16;
// Must equal the number of lines that BoardLines returns, because PanelFrame scrolls by it. The
// blank line after each board is not counted.
constexpr int kLinesPerBoard = 7;

// `colour` is the number of a terminal colour as text, "32" for green or "33" for yellow. Lit or
// not, a lamp is three columns wide, so the labels after it stay in place.
std::string Lamp(bool lit, const char* colour) {
    return lit ? std::string("\x1b[1;") + colour + "m[*]\x1b[0m" : std::string("\x1b[2m[ ]\x1b[0m");
}

std::string Bar(std::uint8_t level) {
    // Rounds to the nearest of 16 steps: level 7 gives (112 + 127) / 255 = 0, level 8 gives 255 /
    // 255 = 1, and level 255 gives 4207 / 255 = 16. The result stays within 0..16, so the count of
    // dashes below cannot become negative.
    const int filled = (level * kBarWidth + 127) / 255;
    std::string text = "[\x1b[36m" + std::string(static_cast<std::size_t>(filled), '#') +
                       "\x1b[0;2m" +
                       std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "\x1b[0m]";
    char number[8];
    std::snprintf(number, sizeof number, " %3u", level);
    return text + number;
}

// Renders one board as a fixed number of lines, whatever its state, which the scrolling in
// PanelFrame depends on. Colour codes are added outside `text`, so they take no room in the
// buffer.
std::vector<std::string> BoardLines(const SlotView& v, bool selected) {
    const BoardState& s = v.state;
    char text[160];
    std::vector<std::string> lines;
    std::snprintf(
        text, sizeof text,
        "%s slot %d   vendor 0x%04X  product 0x%04X  reports card %u   reports %u  reads %u",
        selected ? ">" : " ", v.slot, v.info.vendor_id, v.info.product_id, s.card, v.reports_total,
        v.switches.reads_total);
    // The selected board is marked twice, by ">" and by reversed colours, so it can still be told
    // apart where colours are not shown.
    lines.push_back(selected ? std::string("\x1b[7m") + text + "\x1b[0m" : std::string(text));
    std::string line = "    outputs    ";
    for (int i = 0; i < 8; ++i)
        line.append(1, ' ')
            .append(1, static_cast<char>('1' + i))
            .append(Lamp((s.digital_outputs >> i) & 1, "32"));
    std::snprintf(text, sizeof text, "   0x%02X", s.digital_outputs);
    lines.push_back(line + text);
    lines.push_back("    analog out  1 " + Bar(s.analog_outputs[0]) + "   2 " +
                    Bar(s.analog_outputs[1]));
    line = "    inputs     ";
    // Tests each input through its mask, so the lamps follow the input numbers and not the bit
    // order of the raw byte.
    for (int i = 0; i < kDigitalInputCount; ++i)
        line.append(1, ' ')
            .append(1, static_cast<char>('1' + i))
            .append(Lamp(s.digital_inputs_raw & DigitalInputMask(i + 1), "33"));
    std::snprintf(text, sizeof text, "               raw 0x%02X", s.digital_inputs_raw);
    lines.push_back(line + text);
    lines.push_back("    analog in   1 " + Bar(s.analog_inputs[0]) + "   2 " +
                    Bar(s.analog_inputs[1]));
    std::snprintf(text, sizeof text,
                  "    counter 1   %5u  (debounce %3u)     counter 2   %5u  (debounce %3u)",
                  s.counters[0], s.debounce[0], s.counters[1], s.debounce[1]);
    lines.push_back(text);
    lines.push_back("    faults      " + FaultText(v.switches));
    return lines;
}

struct PanelState {
    // -1 means that no board is selected. Panel checks the slot again on each pass, as the board
    // may have been unplugged.
    int selected = -1;  // slot
    // The bottom line of the screen. It stays until a later key sets another message.
    std::string status;
};

// Composes the complete screen as one string and writes nothing itself, so Panel can compare it
// with the previous frame. The heading comes first, then as many body lines as fit, and the last
// row is kept for the status.
std::string PanelFrame(VirtualBus& bus, const PanelState& panel, int rows, int columns) {
    (void)columns;  // lines longer than the screen are clipped by the terminal (no wrap)
    std::vector<std::string> head, body;
    head.push_back("\x1b[1mtavik-sim panel\x1b[0m   bus " + BusName());
    head.push_back(
        "keys: 1-5 toggle input   c/v pulse counter 1/2   Tab/arrows select board   q quit");
    head.push_back("");
    int selected_line = 0;
    if (!bus.is_open()) {
        body.push_back("  cannot open the virtual bus yet: plug a board with 'tavik-sim plug 0'");
    } else {
        for (int slot = 0; slot < kBusSlots; ++slot) {
            if (!bus.Present(slot)) continue;
            // Taken before the board's lines are added, so it is the index of the first of them.
            if (slot == panel.selected) selected_line = static_cast<int>(body.size());
            for (auto& l : BoardLines(ViewSlot(bus, slot, false), slot == panel.selected))
                body.push_back(std::move(l));
            body.push_back("");
        }
        if (body.empty()) body.push_back("  no boards plugged: plug one with 'tavik-sim plug 0'");
    }
    // Scrolls so that the selected board is on screen.
    const int room = rows - static_cast<int>(head.size()) - 1;
    int first = 0;
    if (room > 0 && static_cast<int>(body.size()) > room) {
        first = selected_line + kLinesPerBoard > room ? selected_line + kLinesPerBoard - room : 0;
        // Applies when the room is smaller than one board: the board's first line then stays at
        // the top and its end is cut.
        if (first > selected_line) first = selected_line;
    }
    // Moves the cursor to the top left without clearing. Lines are overwritten in place and their
    // remains erased one by one, which avoids the flicker of an emptied screen.
    std::string frame = "\x1b[H";
    int used = 0;
    for (const auto& l : head) {
        // Stops before the last row: a line break there would scroll the screen and push the top
        // of the frame out.
        if (used >= rows - 1) break;
        frame += l + "\x1b[0m\x1b[K\r\n";
        ++used;
    }
    for (int i = first; i < static_cast<int>(body.size()) && used < rows - 1; ++i, ++used)
        frame += body[static_cast<std::size_t>(i)] + "\x1b[K\r\n";
    // Erases what a longer frame left below, then jumps to the last row for the status and clears
    // the rest of that row.
    frame += "\x1b[J\x1b[" + std::to_string(rows) + ";1H" + panel.status + "\x1b[K";
    return frame;
}

// The next (step 1) or previous (step -1) present slot after `from`, or -1 when none.
int NextPresent(const VirtualBus& bus, int from, int step) {
    // Runs through all slots and reaches `from` itself last, so a single board stays selected when
    // the user moves on. A `from` of -1 with step 1 starts the search at slot 0.
    for (int n = 1; n <= kBusSlots; ++n) {
        // The remainder of a negative number is negative in C++, hence the second addition: from
        // slot 0 with step -1 it gives -1, and adding kBusSlots makes that the last slot.
        const int slot = ((from + step * n) % kBusSlots + kBusSlots) % kBusSlots;
        if (bus.Present(slot)) return slot;
    }
    return -1;
}

// Acts on one key. Selection keys are handled first because they work without a selected board;
// the rest need one. Keys that match nothing leave the status as it was.
void PanelKey(VirtualBus& bus, PanelState& panel, int key) {
    const int slot = panel.selected;
    if (key == '\t' || key == kKeyDown || key == kKeyRight || key == 'j') {
        panel.selected = NextPresent(bus, slot < 0 ? -1 : slot, 1);
        return;
    }
    if (key == kKeyBackTab || key == kKeyUp || key == kKeyLeft || key == 'k') {
        // With nothing selected the search starts from 0, so going backwards tries the last slot
        // first.
        panel.selected = NextPresent(bus, slot < 0 ? 0 : slot, -1);
        return;
    }
    if (slot < 0) {
        panel.status = "no board selected";
        return;
    }
    if (key >= '1' && key <= '5') {
        BoardState state;
        const std::uint8_t bit = DigitalInputMask(key - '0');
        bool done = bus.State(slot, state);
        // Read from the state before the change: an input whose bit was clear is about to be
        // switched on.
        const bool on = !(state.digital_inputs_raw & bit);
        // Flips the one bit and keeps the others. It is skipped when the state could not be read,
        // and the status then says that the slot is gone.
        done = done && bus.SetDigitalInputs(
                           slot, static_cast<std::uint8_t>(state.digital_inputs_raw ^ bit));
        panel.status = done ? "slot " + std::to_string(slot) + ": input " +
                                  std::string(1, static_cast<char>(key)) + (on ? " on" : " off")
                            : "slot " + std::to_string(slot) + " is gone";
    } else if (key == 'c' || key == 'v') {
        const int counter = key == 'c' ? 1 : 2;
        panel.status =
            bus.Pulse(slot, counter)
                ? "slot " + std::to_string(slot) + ": pulse on counter " + std::to_string(counter)
                : "slot " + std::to_string(slot) + " is gone";
    }
}

int Panel(int argc, char**) {
    if (argc != 0) return Usage("panel takes no arguments");
    VirtualBus bus;
    Terminal terminal;
    std::string error;
    // Nothing has been drawn yet, so on failure the message appears as ordinary text on standard
    // error.
    if (!terminal.Enter(error)) {
        Fail("%s", error);
        return kExitFailed;
    }
    PanelState panel;
    // The frame written last. One that is equal to it is not written again, so an idle panel sends
    // nothing to the terminal.
    std::string last;
    int last_rows = 0, last_columns = 0;
    for (;;) {
        // The bus may appear later; trying to open it is cheap.
        if (!bus.is_open()) bus.Open(false);
        // Chooses a board at the start and whenever the selected one has gone, taking the next
        // present slot after it. If there is none, the selection becomes -1 and this is tried
        // again on each pass.
        if (panel.selected < 0 || !bus.Present(panel.selected))
            panel.selected = NextPresent(bus, panel.selected < 0 ? -1 : panel.selected, 1);
        int rows, columns;
        terminal.Size(rows, columns);
        std::string frame = PanelFrame(bus, panel, rows, columns);
        // A new size can leave old text in odd places, so the screen is cleared once. The stored
        // size starts at 0 by 0, which makes the first frame clear the screen as well.
        if (rows != last_rows || columns != last_columns) {
            frame = "\x1b[2J" + frame;
            last_rows = rows;
            last_columns = columns;
            last.clear();
        }
        if (frame != last) {
            // A terminal that takes no more output ends the loop, and Restore below still runs.
            if (!terminal.Write(frame)) break;
            last = frame;
        }
        // The wait for a key also sets the pace of the loop. Changes made by other processes show
        // up on the next pass, without a key being pressed.
        const int key = terminal.ReadKey(50);
        // 0x1b is Escape, 3 is Ctrl-C and 4 is Ctrl-D; arriving as plain characters, they leave
        // through Restore like q does.
        if (key == kKeyEnd || key == 'q' || key == 'Q' || key == 0x1b || key == 3 || key == 4)
            break;
        if (key != kKeyNone) PanelKey(bus, panel, key);
    }
    terminal.Restore();
    return kExitOk;
}

// Picks the handler by the first argument. Handlers receive only what follows the command, so
// their argv[0] is the first real argument and an argc of 0 means that none was given.
int Main(int argc, char** argv) {
    if (argc < 2) return Usage("no command given");
    const std::string command = argv[1];
    char** rest = argv + 2;
    const int count = argc - 2;
    if (command == "--version" || command == "-V") {
        std::printf("tavik-sim %s\n", TAVIK_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf(kHelp, static_cast<unsigned>(kVendorId));
        return kExitOk;
    }
    if (command == "plug") return Plug(count, rest);
    if (command == "unplug") return Unplug(count, rest);
    if (command == "set") return Set(count, rest);
    if (command == "pulse") return Pulse(count, rest);
    if (command == "fault") return SetFault(count, rest);
    if (command == "delay") return Delay(count, rest);
    if (command == "show") return Show(count, rest);
    if (command == "panel") return Panel(count, rest);
    return Usage("unknown command '" + command + "'");
}

}  // namespace
}  // namespace tavik

// Turns an exception, such as a failed allocation in the string handling, into a message and
// status 1, the value of kExitFailed, instead of an abnormal end.
int main(int argc, char** argv) {
    try {
        return tavik::Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-sim: %s\n", e.what());
        return 1;
    }
}
