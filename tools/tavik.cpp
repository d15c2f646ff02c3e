// tavik: drives one board from the shell, one command sequence per run: through a running
// tavik-hub of the same user when there is one (the hub keeps the card open, so outputs stay
// between runs), else through the public library.
//
// Through the library every run opens the card, carries out its commands and closes the card
// again, on every path: an I/O server left behind would hold the card's share block and keep
// polling it.
#include <TavikD.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "board_list.h"
#include "card_commands.h"
#include "numbers.h"
#include "report_layout.h"
#include "tavik_console.h"
#include "tavik_hub.h"

#ifndef TAVIK_VERSION
// Stands in when the build passes no version. A build that does pass one must define it as a
// string literal, since --version prints it through %s.
#define TAVIK_VERSION "unknown"
#endif

namespace {

// These numbers are the tool's contract with scripts and appear again under EXIT STATUS in kHelp,
// so a changed or added value has to be changed in both places. Ending by a signal has no entry
// here; that goes through ExitForStop at the end of Run.
enum ExitStatus {
    kExitOk = 0,
    kExitOutput = 1,
    kExitUsage = 2,
    kExitNoBoard = 3,
    kExitServer = 4,
};

// Printed with fputs, not as a printf format: the text holds percent signs (%LOCALAPPDATA%) that
// printf would read as conversions. Commands, ranges and defaults are written out by hand here, so
// a change to kCommands, to an ArgSpec or to the option loop in Run needs the matching change in
// this text.
const char kHelp[] =
    R"(NAME
    tavik - drive a Tavik USB I/O board from the shell

SYNOPSIS
    tavik [-c CARD] [--json] COMMAND [ARGUMENT...] [COMMAND [ARGUMENT...]]...
    tavik [-c CARD] [--json | --csv] [-i MS] [-n COUNT] watch
    tavik [--json] list
    tavik panel
    tavik --help | --version

DESCRIPTION
    When a tavik-hub of the same user runs, tavik goes through it: the hub
    keeps the card open, so outputs stay as they were set between runs, and
    watch follows the hub's events instead of polling. --direct bypasses the
    hub.

    Otherwise (or with --direct) tavik opens card CARD through libTavikD,
    probes the board, carries out the COMMANDs in the order given and closes
    the card again, so that no I/O server is left running when it ends, also
    when it is interrupted or its output pipe is closed. Each such run starts
    the card's I/O server afresh, and a new server begins with every output
    at 0. The board takes the digital and both analog outputs together, so
    the first output command of a run also sets the outputs it does not name
    to 0. To build up outputs step by step without a hub, give the commands
    in one run:
        tavik write-digital 0x81 output-analog 1 128 set-digital 4

    Options may stand before or after the commands. Numbers are decimal, or
    hexadecimal with 0x, or binary with 0b. Write commands print nothing;
    each read prints its result, with --json as one JSON object on one line.

    When no board answers at the card (OpenDevice gives -1) tavik carries out
    nothing and ends with status 3: commands would reach an I/O server that
    has no board, and reads would give zeros that look like real inputs.

OPTIONS
    -c, --card CARD      card address 0 to 3 (default 0)
    -d, --direct         use the library even when a hub runs
    -j, --json           print reads as one JSON object (watch: one per line)
    --csv                read-all and watch: print comma-separated values, a
                         header line first, then one line per read
    -i, --interval MS    watch: time between reads, 10 to 60000 ms (default 200)
    -n, --count N        watch: end after N reads (default: until interrupted)
    -h, --help           print this text and end
    -V, --version        print the version and end

COMMANDS
  Boards
    list                       print the attached boards: card address, vendor
                               and product id, where (hidraw node or virtual
                               slot) and whether a hub serves it; alone
  Web panel
    panel                      print the link that opens the running hub's web
                               panel (it carries the hub's access token: keep
                               it to yourself) and open it in the browser when
                               there is a display; alone
  Probe
    open                       probe the board; print the card address it
                               reports (the exit status tells the result)
  Digital outputs 1 to 8
    write-digital VALUE        set all eight outputs from VALUE 0 to 255
                               (bit 0 is output 1)
    set-digital CHANNEL        switch output CHANNEL on
    clear-digital CHANNEL      switch output CHANNEL off
    set-all-digital            switch all eight outputs on
    clear-all-digital          switch all eight outputs off
  Digital inputs 1 to 5
    read-digital [CHANNEL]     print input CHANNEL as 1 (on) or 0 (off); without
                               CHANNEL print all five as a value 0 to 31
                               (bit 0 is input 1)
  Analog outputs 1 and 2, levels 0 to 255
    output-analog CHANNEL LEVEL
                               set output CHANNEL to LEVEL
    output-all-analog LEVEL1 LEVEL2
                               set both outputs with one command
    set-analog CHANNEL         set output CHANNEL to 255
    clear-analog CHANNEL       set output CHANNEL to 0
    set-all-analog             set both outputs to 255
    clear-all-analog           set both outputs to 0
  Analog inputs 1 and 2
    read-analog CHANNEL        print the level of input CHANNEL, 0 to 255
    read-all-analog            print both levels from one board read
  Counters 1 and 2
    read-counter COUNTER       print the count, 0 to 65535
    reset-counter COUNTER      set the count to 0
    set-debounce COUNTER TIME  set the debounce time in milliseconds, 0 to 10000;
                               times from 7401 on give the board's longest
  All inputs
    read-all                   print every input from one board read
    watch                      show the inputs, refreshed every interval, with
                               the time of the last read, until Ctrl-C (on a
                               terminal a live view, else one line per read);
                               through a hub, at every change instead (-n
                               counts changes); it must be the last command.
                               Times are ISO 8601 local time with the UTC
                               offset
    sleep MS                   wait MS milliseconds (0 to 60000) before the
                               next command
    help                       print this text

EXIT STATUS
    0    success
    1    the output could not be written
    2    bad command line; nothing was sent to the board
    3    no board answered at the card
    4    the I/O server of the card could not be started or did not answer, or
         (read-all, watch) stopped answering; through a hub: the hub refused
         or could not carry out the command (the message says why)
    128+N  ended by signal N, after the card was closed

ENVIRONMENT
    TAVIK_SIM_BUS     the virtual bus on which the I/O servers look for virtual
                      boards (see tavik-sim)
    TAVIK_HUB_SOCKET  the hub's socket (default $XDG_RUNTIME_DIR/tavik-hub.sock)
    TAVIK_HUB_FILE    on Windows, the hub's address and token (default
                      %LOCALAPPDATA%\Tavik\tavik-hub.json)
    TAVIK_DIAGNOSTICS 1: the I/O servers report board attach and detach,
                      failed and timed-out transfers and start-up problems on
                      standard error

EXAMPLES
    tavik -c 1 write-digital 0x81     outputs 1 and 8 on, the rest off
    tavik set-debounce 1 100          counter 1 debounce time 100 ms
    tavik --json read-all             every input as JSON
    tavik -c 2 watch                  live view of card 2
    tavik --csv -i 1000 watch >log.csv
                                      one CSV line per second into a file
    tavik set-digital 1 sleep 500 clear-digital 1
                                      output 1 on for half a second

SEE ALSO
    tavik-hub(1), tavik-sim(1), TavikE0(8), the header TavikD.h
)";

// Filled by the option loop in Run before any command is looked at, so an option applies to the
// whole sequence wherever it stands. An option given twice keeps its last value.
struct Options {
    int card = 0;
    bool json = false;
    bool csv = false;
    bool direct = false;
    int interval_ms = 200;
    long long count = 0;  // 0: until stopped
};

// An argument of a command and the values the tool accepts for it.
struct ArgSpec {
    // The placeholder shown in messages such as "sleep: MS must be 0 to 60000, not '-5'"; it is
    // the same word that kHelp uses for the argument.
    const char* name;
    long long min;
    long long max;
};

// The ranges of the hub's command table, so a command is refused alike here, over HTTP and MQTT.
constexpr ArgSpec kOutChannel{"CHANNEL", 1, tavik::hub::kOutputCommand.channel_max};
// A literal 5, matching the five bits that PrintChannelsJson and PrintChannelsText walk through.
// Channel numbers start at 1, so the bit of channel n is n - 1.
constexpr ArgSpec kInChannel{"CHANNEL", 1, 5};
constexpr ArgSpec kByte{"VALUE", 0, tavik::hub::kOutputsCommand.value_max};
constexpr ArgSpec kAnalogChannel{"CHANNEL", 1, tavik::hub::kLevelCommand.channel_max};
constexpr ArgSpec kLevel{"LEVEL", 0, tavik::hub::kLevelCommand.value_max};
constexpr ArgSpec kLevel1{"LEVEL1", 0, tavik::hub::kLevelsCommand.value_max};
constexpr ArgSpec kLevel2{"LEVEL2", 0, tavik::hub::kLevelsCommand.value_max};
constexpr ArgSpec kCounter{"COUNTER", 1, tavik::hub::kDebounceCommand.channel_max};
constexpr ArgSpec kTime{"TIME", 0, tavik::hub::kDebounceCommand.value_max};
// Belongs to sleep, which runs inside this process and sends nothing to the hub or the board, so
// its limit is this tool's own.
constexpr ArgSpec kMillis{"MS", 0, 60000};

// Sizes both Command::specs and Step::args, so the loop in Run that walks spec_count entries stays
// inside both arrays as long as no command lists more specs than this.
constexpr int kMaxArgs = 2;

// Declared ahead because the types refer to each other in a ring: Command holds a Handler, Handler
// takes a Context, Context refers to a Step and Step points back to its Command.
struct Step;
struct Context;
using Handler = int (*)(const Context&);

// One row of kCommands. Run reads up to spec_count arguments for it; from index `required` on, an
// argument may be absent, which the handler sees as a smaller arg_count. required must not exceed
// spec_count, or the missing-argument check would not cover all the required ones.
struct Command {
    const char* name;
    Handler handler;
    int required;  // leading arguments that must be given; the rest of `specs` are optional
    ArgSpec specs[kMaxArgs];
    int spec_count;
};

// One command of the sequence with its checked arguments.
struct Step {
    // Points into kCommands, which lives as long as the program, so steps can be copied into the
    // vector freely.
    const Command* command;
    int32_t args[kMaxArgs];
    int arg_count;
};

// What a handler gets to work with. It holds references to Run's options and to the current step,
// so it is valid for the one handler call it is built for and must not be kept.
struct Context {
    const Options& options;
    // The result of the open that Run did before the first command. DoOpen prints it instead of
    // probing a second time.
    int reported_card;
    bool hub;  // through a running hub, else through the library
    const Step& step;
    // Shorthands taken from `step` by default initializers. Members are initialized in declaration
    // order, so `step` has to stay declared above them.
    const int32_t* args = step.args;
    int arg_count = step.arg_count;
};

// ---- output ----------------------------------------------------------------------------

// Reports a failed write of standard output (for instance a closed pipe).
int Flush() {
    // Both checks are needed: fflush reports the write it does itself, while ferror also tells of
    // an earlier printf that failed when the buffer filled up midway.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tavik: cannot write the output: %s\n", std::strerror(errno));
        return kExitOutput;
    }
    return kExitOk;
}

// The eight values as ReadAll delivers them: [0] the raw digital byte, [1] the card address plus
// one, [2] and [3] the analog levels, [4] and [5] the low and high byte of counter 1, [6] and [7]
// those of counter 2. The hub path copies its values into the same layout, so the printing code
// need not know where they came from.
struct Inputs {
    int32_t values[8];
    int digital() const { return tavik::DigitalInputsOf(static_cast<uint32_t>(values[0])); }
    // Undoes the plus one: a stored 3 means card 2. An all-zero read gives -1, which is no card
    // address; ReadInputs turns such a read from the library into an error before it is printed.
    int board_card() const { return values[1] - 1; }
    // Joins the low and high byte: values 44 and 1 give 44 + 256 * 1 = 300, and 255 and 255 give
    // 65535. The mask keeps the result within 16 bits. Any n other than 1 selects the second
    // counter, so callers pass the range-checked 1 or 2.
    int32_t counter(int n) const {
        const int low = n == 1 ? 4 : 6;
        return (values[low] + 256 * values[low + 1]) & 0xFFFF;
    }
};

// A board always reports its card address plus one, so 0 there means that no answer came: the
// library reads 0 once the card's server has ended or was given up.
bool ServerLost(int card, const Inputs& in) {
    // Tests the address field because it is the one value that cannot be 0 in a real answer;
    // inputs that are all off and counters at 0 are ordinary readings.
    if (in.values[1] != 0) return false;
    std::fprintf(stderr, "tavik: the I/O server of card %d stopped answering\n", card);
    return true;
}

// ---- through a hub ---------------------------------------------------------------------

int HubRefused(const std::string& error) {
    // Shared by the posts and reads of the hub path, so a refusal there ends the run with the same
    // status as a lost I/O server.
    std::fprintf(stderr, "tavik: the hub could not do it: %s\n", error.c_str());
    return kExitServer;
}

// `action` is the part that names the output or counter, such as "digital/3" or
// "counters/1/reset"; the card is passed separately. Returning the status lets Run stop the
// sequence at the first command the hub turns down.
int HubPost(const Context& c, const std::string& action, const std::string& json) {
    std::string error;
    if (!tavik::hubclient::Post(c.options.card, action, json, &error)) return HubRefused(error);
    return kExitOk;
}

// This and the next two helpers build the request bodies by plain concatenation. That needs no
// escaping because numbers and fixed words are all that goes in; a body with free text would need
// it. JsonValue(129) gives {"value":129}.
std::string JsonValue(long long value) {
    return "{\"value\":" + std::to_string(value) + "}";
}

std::string JsonOn(bool on) {
    return on ? "{\"on\":true}" : "{\"on\":false}";
}

std::string JsonLevels(long long level1, long long level2) {
    return "{\"values\":[" + std::to_string(level1) + "," + std::to_string(level2) + "]}";
}

// The inputs as ReadAll gives them: from the library, or the hub's latest poll. A card that no
// longer answers gives kExitServer after saying so.
int ReadInputs(const Context& c, Inputs& in) {
    in = Inputs{};
    // The library's ReadAll hands back no status here, so failure is recognized from the values
    // themselves.
    if (!c.hub) {
        ReadAll(in.values);
        return ServerLost(c.options.card, in) ? kExitServer : kExitOk;
    }
    tavik::hubclient::CardInputs hub_inputs;
    std::string error;
    // Two different failures follow: Read returning false means the hub gave no inputs at all,
    // while a status other than "open" means that it answered but its values for the card are not
    // current readings.
    if (!tavik::hubclient::Read(c.options.card, &hub_inputs, &error)) return HubRefused(error);
    // Copies as many bytes as Inputs holds, so the hub's array must have at least eight elements
    // of the same type. The copy comes before the status check; callers drop `in` when the result
    // is not kExitOk.
    std::memcpy(in.values, hub_inputs.values, sizeof in.values);
    if (hub_inputs.status != "open") {
        std::fprintf(stderr, "tavik: the hub shows card %d as %s\n", c.options.card,
                     hub_inputs.status.c_str());
        return kExitServer;
    }
    return kExitOk;
}

// Bit 0 is channel 1, so 5 (binary 00101) prints [true,false,true,false,false]. It expects the
// decoded value from digital(), not the raw byte in values[0].
void PrintChannelsJson(int decoded) {
    std::printf("[");
    for (int i = 0; i < 5; ++i)
        std::printf("%s%s", i ? "," : "", (decoded >> i) & 1 ? "true" : "false");
    std::printf("]");
}

// `time` may be null, which leaves the key out; read-all does that and watch passes a time. The
// object ends with a newline, so each read is one line that a script can parse by itself.
void PrintInputsJson(int card, const Inputs& in, const char* time) {
    std::printf("{\"card\":%d,", card);
    if (time) std::printf("\"time\":\"%s\",", time);
    std::printf("\"digital_inputs\":%d,\"channels\":", in.digital());
    PrintChannelsJson(in.digital());
    std::printf(",\"digital_inputs_raw\":%" PRId32 ",\"board_card\":%d", in.values[0],
                in.board_card());
    std::printf(",\"analog_inputs\":[%" PRId32 ",%" PRId32 "]", in.values[2], in.values[3]);
    std::printf(",\"counters\":[%" PRId32 ",%" PRId32 "]", in.counter(1), in.counter(2));
    // The undecoded values go out beside the decoded ones. Here the second element is still the
    // address plus one, whereas board_card above has the one taken off.
    std::printf(",\"values\":[");
    for (int i = 0; i < 8; ++i) std::printf("%s%" PRId32, i ? "," : "", in.values[i]);
    std::printf("]}\n");
}

// The columns must stay in the order of the arguments in PrintInputsCsv; nothing checks the two
// against each other.
const char kCsvHeader[] =
    "time,card,board_card,digital_inputs,digital_inputs_raw,analog1,analog2,counter1,counter2\n";

// Unlike the JSON form this needs a real time string, because the column is always written.
void PrintInputsCsv(int card, const Inputs& in, const char* time) {
    std::printf("%s,%d,%d,%d,%" PRId32 ",%" PRId32 ",%" PRId32 ",%" PRId32 ",%" PRId32 "\n", time,
                card, in.board_card(), in.digital(), in.values[0], in.values[2], in.values[3],
                in.counter(1), in.counter(2));
}

// Pads "on" to the width of "off", so the columns of the live view do not shift when an input
// changes: 5 prints as " 1:on  2:off 3:on  4:off 5:off".
void PrintChannelsText(int decoded) {
    for (int i = 0; i < 5; ++i) std::printf(" %d:%-3s", i + 1, (decoded >> i) & 1 ? "on" : "off");
}

// ---- commands --------------------------------------------------------------------------

int DoOpen(const Context& c) {
    // By now Run has opened the card successfully, so a result printed here is 0 or more. The
    // failed case with --json is printed by Run itself in the same object shape.
    if (c.options.json) {
        std::printf("{\"card\":%d,\"result\":%d}\n", c.options.card, c.reported_card);
    } else {
        std::printf("%d\n", c.reported_card);
    }
    return kExitOk;
}

int DoWriteDigital(const Context& c) {
    if (c.hub) return HubPost(c, "digital", JsonValue(c.args[0]));
    // The comma operator calls the library and then yields kExitOk, so this path reports success
    // once the call returns. The other output commands below use the same form.
    return WriteAllDigital(c.args[0]), kExitOk;
}
int DoSetDigital(const Context& c) {
    // The channel goes into the path counted from 1, exactly as typed: set-digital 3 posts
    // {"on":true} to "digital/3".
    if (c.hub) return HubPost(c, "digital/" + std::to_string(c.args[0]), JsonOn(true));
    return SetDigitalChannel(c.args[0]), kExitOk;
}
int DoClearDigital(const Context& c) {
    if (c.hub) return HubPost(c, "digital/" + std::to_string(c.args[0]), JsonOn(false));
    return ClearDigitalChannel(c.args[0]), kExitOk;
}
int DoSetAllDigital(const Context& c) {
    // All eight bits set, 255, does through the hub's plain "digital" action what SetAllDigital
    // does in the library; clear-all-digital posts 0 the same way.
    if (c.hub) return HubPost(c, "digital", JsonValue(255));
    return SetAllDigital(), kExitOk;
}
int DoClearAllDigital(const Context& c) {
    if (c.hub) return HubPost(c, "digital", JsonValue(0));
    return ClearAllDigital(), kExitOk;
}

int DoReadDigital(const Context& c) {
    const int card = c.options.card;
    // Filled on the hub path alone. Without a hub it stays zero and is not looked at, because the
    // library's own single-purpose reads are used below.
    Inputs in{};
    if (c.hub) {
        if (const int status = ReadInputs(c, in); status != kExitOk) return status;
    }
    if (c.arg_count == 1) {
        // The hub delivers all inputs at once, so the channel's bit is picked out here. With a
        // decoded value of 5 and channel 3, 5 >> 2 is 1, which means on.
        const bool on = c.hub ? ((in.digital() >> (c.args[0] - 1)) & 1) != 0
                              : ReadDigitalChannel(c.args[0]) != 0;
        if (c.options.json) {
            std::printf("{\"card\":%d,\"channel\":%" PRId32 ",\"on\":%s}\n", card, c.args[0],
                        on ? "true" : "false");
        } else {
            std::printf("%d\n", on ? 1 : 0);
        }
        return kExitOk;
    }
    // Both sources give the decoded value, 0 to 31, with bit 0 for input 1, so the JSON and text
    // output below are the same either way.
    const int32_t value = c.hub ? in.digital() : ReadAllDigital();
    if (c.options.json) {
        std::printf("{\"card\":%d,\"digital_inputs\":%" PRId32 ",\"channels\":", card, value);
        PrintChannelsJson(value);
        std::printf("}\n");
    } else {
        std::printf("%" PRId32 "\n", value);
    }
    return kExitOk;
}

int DoOutputAnalog(const Context& c) {
    // The channel belongs to the path and the level to the body: output-analog 1 128 posts
    // {"value":128} to "analog/1".
    if (c.hub) return HubPost(c, "analog/" + std::to_string(c.args[0]), JsonValue(c.args[1]));
    return OutputAnalogChannel(c.args[0], c.args[1]), kExitOk;
}
int DoOutputAllAnalog(const Context& c) {
    if (c.hub) return HubPost(c, "analog", JsonLevels(c.args[0], c.args[1]));
    return OutputAllAnalog(c.args[0], c.args[1]), kExitOk;
}
int DoSetAnalog(const Context& c) {
    // The hub path has no separate action for full scale or zero; set-analog and clear-analog are
    // the plain level command with 255 and 0.
    if (c.hub) return HubPost(c, "analog/" + std::to_string(c.args[0]), JsonValue(255));
    return SetAnalogChannel(c.args[0]), kExitOk;
}
int DoClearAnalog(const Context& c) {
    if (c.hub) return HubPost(c, "analog/" + std::to_string(c.args[0]), JsonValue(0));
    return ClearAnalogChannel(c.args[0]), kExitOk;
}
int DoSetAllAnalog(const Context& c) {
    if (c.hub) return HubPost(c, "analog", JsonLevels(255, 255));
    return SetAllAnalog(), kExitOk;
}
int DoClearAllAnalog(const Context& c) {
    if (c.hub) return HubPost(c, "analog", JsonLevels(0, 0));
    return ClearAllAnalog(), kExitOk;
}

int DoReadAnalog(const Context& c) {
    Inputs in{};
    if (c.hub) {
        if (const int status = ReadInputs(c, in); status != kExitOk) return status;
    }
    // Analog levels sit at indexes 2 and 3, hence 1 + channel: channel 1 reads values[2] and
    // channel 2 reads values[3]. The argument was held to its range by Run, which keeps the index
    // inside the array.
    const int32_t value = c.hub ? in.values[1 + c.args[0]] : ReadAnalogChannel(c.args[0]);
    if (c.options.json) {
        std::printf("{\"card\":%d,\"channel\":%" PRId32 ",\"value\":%" PRId32 "}\n", c.options.card,
                    c.args[0], value);
    } else {
        std::printf("%" PRId32 "\n", value);
    }
    return kExitOk;
}

// Takes both levels from one read, so they belong to the same moment; two read-analog commands
// would read twice.
int DoReadAllAnalog(const Context& c) {
    int32_t value1 = 0;
    int32_t value2 = 0;
    if (c.hub) {
        Inputs in{};
        if (const int status = ReadInputs(c, in); status != kExitOk) return status;
        value1 = in.values[2];
        value2 = in.values[3];
    } else {
        ReadAllAnalog(&value1, &value2);
    }
    if (c.options.json) {
        std::printf("{\"card\":%d,\"analog_inputs\":[%" PRId32 ",%" PRId32 "]}\n", c.options.card,
                    value1, value2);
    } else {
        std::printf("%" PRId32 " %" PRId32 "\n", value1, value2);
    }
    return kExitOk;
}

int DoReadCounter(const Context& c) {
    Inputs in{};
    if (c.hub) {
        if (const int status = ReadInputs(c, in); status != kExitOk) return status;
    }
    // Through the hub the count is put together from its two bytes by Inputs::counter; the
    // library's ReadCounter returns it whole.
    const int32_t value = c.hub ? in.counter(c.args[0]) : ReadCounter(c.args[0]);
    if (c.options.json) {
        std::printf("{\"card\":%d,\"counter\":%" PRId32 ",\"value\":%" PRId32 "}\n", c.options.card,
                    c.args[0], value);
    } else {
        std::printf("%" PRId32 "\n", value);
    }
    return kExitOk;
}

int DoResetCounter(const Context& c) {
    // The action needs no parameters, so the body is an empty JSON object.
    if (c.hub) return HubPost(c, "counters/" + std::to_string(c.args[0]) + "/reset", "{}");
    return ResetCounter(c.args[0]), kExitOk;
}
int DoSetDebounce(const Context& c) {
    if (c.hub) {
        // Here the body's key is "ms", not "value" as for the output commands.
        return HubPost(c, "counters/" + std::to_string(c.args[0]) + "/debounce",
                       "{\"ms\":" + std::to_string(c.args[1]) + "}");
    }
    return SetCounterDebounceTime(c.args[0], c.args[1]), kExitOk;
}

int DoReadAll(const Context& c) {
    Inputs in{};
    // Goes through ReadInputs on both paths, so a lost server ends the command with status 4
    // before anything is printed.
    if (const int status = ReadInputs(c, in); status != kExitOk) return status;
    if (c.options.json) {
        PrintInputsJson(c.options.card, in, nullptr);
    } else if (c.options.csv) {
        char time[48];
        tavik::console::Timestamp(time, sizeof time);
        std::fputs(kCsvHeader, stdout);
        PrintInputsCsv(c.options.card, in, time);
    } else {
        std::printf("card %d, board reports card %d\n", c.options.card, in.board_card());
        std::printf("digital inputs  %2d  ", in.digital());
        PrintChannelsText(in.digital());
        // The cast matches the unsigned type that the PRIX32 conversion expects.
        std::printf("  (raw 0x%02" PRIX32 ")\n", static_cast<uint32_t>(in.values[0]));
        std::printf("analog inputs   1: %3" PRId32 "  2: %3" PRId32 "\n", in.values[2],
                    in.values[3]);
        std::printf("counters        1: %5" PRId32 "  2: %5" PRId32 "\n", in.counter(1),
                    in.counter(2));
    }
    return kExitOk;
}

// Shows one read of the inputs in the form watch uses.
void ShowWatched(const Options& o, bool live, const Inputs& in, long long reads, bool hub) {
    char time[48];
    tavik::console::Timestamp(time, sizeof time);
    if (o.json) {
        PrintInputsJson(o.card, in, time);
    } else if (o.csv) {
        // The header belongs to the first line only, so the output of one watch forms a single
        // table.
        if (reads == 1) std::fputs(kCsvHeader, stdout);
        PrintInputsCsv(o.card, in, time);
    } else if (live) {
        // Home the cursor and clear the screen, then draw the whole view.
        std::printf("\x1b[H\x1b[2J");
        if (hub) {
            std::printf("tavik watch: card %d through tavik-hub, at every change, Ctrl-C ends\n\n",
                        o.card);
        } else {
            std::printf(
                "tavik watch: card %d (board reports card %d), every %d ms, Ctrl-C ends\n\n",
                o.card, in.board_card(), o.interval_ms);
        }
        std::printf("digital inputs ");
        PrintChannelsText(in.digital());
        std::printf("  (raw 0x%02" PRIX32 ")\n", static_cast<uint32_t>(in.values[0]));
        std::printf("analog inputs   1: %3" PRId32 "   2: %3" PRId32 "\n", in.values[2],
                    in.values[3]);
        std::printf("counters        1: %5" PRId32 " 2: %5" PRId32 "\n", in.counter(1),
                    in.counter(2));
        std::printf("\nlast read       %s (read %lld)\n", time, reads);
    } else {
        std::printf("%s card %d inputs", time, o.card);
        PrintChannelsText(in.digital());
        std::printf(" analog %" PRId32 " %" PRId32 " counters %" PRId32 " %" PRId32 "\n",
                    in.values[2], in.values[3], in.counter(1), in.counter(2));
    }
}

// Through a hub: the hub's events of the card, one view per change.
int WatchThroughHub(const Options& o, bool live) {
    // Counts the events shown, which is what --count limits on this path. This and `status` are
    // changed by the callback while Follow runs, and both outlive it because Follow has returned
    // before they are read.
    long long reads = 0;
    int status = kExitOk;
    std::string error;
    const bool ended_by_us = tavik::hubclient::Follow(
        o.card,
        [&](const tavik::hubclient::CardInputs& hub_inputs) {
            Inputs in{};
            std::memcpy(in.values, hub_inputs.values, sizeof in.values);
            ShowWatched(o, live, in, ++reads, true);
            status = Flush();
            // Returning false asks Follow to end. It happens when the output failed, or once the
            // count is reached: with --count 3 the third event is shown and then false is
            // returned. A count of 0 leaves only a stop request or a hub failure to end it.
            return status == kExitOk && (o.count == 0 || reads < o.count);
        },
        [] { return tavik::console::StopRequested() != 0; }, &error);
    // False means that Follow ended for a reason of its own, with the text in `error`. An end that
    // the callback or the stop check asked for falls through to `status`, which still carries a
    // failed write as status 1.
    if (!ended_by_us) {
        std::fprintf(stderr, "tavik: %s\n", error.c_str());
        return kExitServer;
    }
    return status;
}

int DoWatch(const Context& c) {
    const Options& o = c.options;
    // The screen-clearing view is for people at a terminal. With output into a file or pipe, or
    // with --json or --csv, no escape sequences may get into the data.
    const bool live = !o.json && !o.csv && tavik::console::StdoutIsTerminal();
    if (live) tavik::console::EnableTerminalSequences();
    if (c.hub) return WatchThroughHub(o, live);
    // The first read comes at once and the interval is counted from the end of each one, so the
    // spacing is the interval plus the time that reading and printing take.
    for (long long reads = 1; o.count == 0 || reads <= o.count; ++reads) {
        if (tavik::console::StopRequested()) break;
        Inputs in{};
        if (const int status = ReadInputs(c, in); status != kExitOk) return status;
        ShowWatched(o, live, in, reads, false);
        if (const int status = Flush(); status != kExitOk) return status;
        // Leaves before the wait: with --count 1 and an interval of 60000 ms the command would
        // otherwise sit idle for a minute after its only read.
        if (o.count != 0 && reads == o.count) break;
        // Sleep in short slices so that a stop request ends the view promptly.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(o.interval_ms);
        while (!tavik::console::StopRequested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return kExitOk;
}

// Waits in slices of 5 ms against the steady clock, which changes of the wall clock do not move. A
// stop request cuts the wait short and still returns kExitOk; Run notices the request itself
// before the next command.
int DoSleep(const Context& c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.args[0]);
    while (!tavik::console::StopRequested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kExitOk;
}

// The columns are name, handler, required arguments, argument ranges and number of ranges.
// read-digital is the row with an optional argument (0 required, 1 listed). list, panel and help
// are missing on purpose of the lookup: Run deals with them before it searches here, and inside a
// sequence list and panel count as unknown commands.
const Command kCommands[] = {
    {"open", DoOpen, 0, {}, 0},
    {"write-digital", DoWriteDigital, 1, {kByte}, 1},
    {"set-digital", DoSetDigital, 1, {kOutChannel}, 1},
    {"clear-digital", DoClearDigital, 1, {kOutChannel}, 1},
    {"set-all-digital", DoSetAllDigital, 0, {}, 0},
    {"clear-all-digital", DoClearAllDigital, 0, {}, 0},
    {"read-digital", DoReadDigital, 0, {kInChannel}, 1},
    {"output-analog", DoOutputAnalog, 2, {kAnalogChannel, kLevel}, 2},
    {"output-all-analog", DoOutputAllAnalog, 2, {kLevel1, kLevel2}, 2},
    {"set-analog", DoSetAnalog, 1, {kAnalogChannel}, 1},
    {"clear-analog", DoClearAnalog, 1, {kAnalogChannel}, 1},
    {"set-all-analog", DoSetAllAnalog, 0, {}, 0},
    {"clear-all-analog", DoClearAllAnalog, 0, {}, 0},
    {"read-analog", DoReadAnalog, 1, {kAnalogChannel}, 1},
    {"read-all-analog", DoReadAllAnalog, 0, {}, 0},
    {"read-counter", DoReadCounter, 1, {kCounter}, 1},
    {"reset-counter", DoResetCounter, 1, {kCounter}, 1},
    {"set-debounce", DoSetDebounce, 2, {kCounter, kTime}, 2},
    {"read-all", DoReadAll, 0, {}, 0},
    {"watch", DoWatch, 0, {}, 0},
    {"sleep", DoSleep, 1, {kMillis}, 1},
};

// ---- command line ----------------------------------------------------------------------

// Says what is wrong with the command line; nothing has been sent to the board.
int Usage(const char* message, const char* detail = nullptr) {
    // `detail` is the offending word, quoted directly after the message, which is why messages
    // that take one end in a space: "unknown option " and "-x" give: unknown option '-x'.
    if (detail != nullptr) {
        std::fprintf(stderr, "tavik: %s'%s'\nTry 'tavik --help'.\n", message, detail);
    } else {
        std::fprintf(stderr, "tavik: %s\nTry 'tavik --help'.\n", message);
    }
    return kExitUsage;
}

bool ParseInRange(const char* text, long long min, long long max, long long& out) {
    return tavik::ParseIntegerInRange(text, min, max, out);
}

// Names match in full and in exact case, with no abbreviations. Run also uses the lookup to see
// whether a word starts the next command.
const Command* FindCommand(std::string_view name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Lets the option loop tell a negative number from an option: "-5" is a number and goes on to the
// range check, "-x" is not. A number too large for a long long counts as no number.
bool IsNumberLike(const char* text) {
    long long ignored = 0;
    return tavik::ParseInteger(text, ignored);
}

// Why the library could not open a card (OpenDevice gave -2), from the errno it leaves.
const char* WhyNotOpened(int error) {
    // Null means there is no text for this error, and OpenCard then falls back on strerror.
    switch (error) {
        case EACCES:
            return "refused object: a share block of the card, or the directory that holds it "
                   "($XDG_RUNTIME_DIR, else /dev/shm/tavik-UID, /run/tavik-0 for root), is not a "
                   "private object of this user (owner, mode 0600 or 0700, type, one link)";
        case EBUSY:
            return "held by another process: the card's share block stays locked by another "
                   "program";
        case ENOENT:
        case ENOEXEC:
            return "missing server: the I/O server program belongs beside libTavikD (or in its "
                   "tavikd directory) and must be executable";
        case ESRCH:
            return "the I/O server ended before it answered (another program took the card "
                   "over, or wrote into its share block)";
        case ETIMEDOUT:
            return "the I/O server did not answer within a few seconds and was ended";
        default:
            return nullptr;
    }
}

// tavik list: the attached boards from the HID layer; whether a hub serves each, from the hub.
int DoList(const Options& options) {
    // The boards come from the HID layer without opening a card, so list works with or without a
    // hub and does not start an I/O server.
    const std::vector<tavik::BoardInfo> boards = tavik::ListBoards(TAVIK_VENDOR_ID);
    std::vector<tavik::hubclient::Board> served;
    std::string error;
    // With --direct, or without a hub, `served` stays empty and each board is listed as not
    // served.
    if (!options.direct && tavik::hubclient::Available()) {
        // Not fatal: the message goes to standard error and the list is still printed, since the
        // boards themselves were found without the hub.
        if (!tavik::hubclient::Boards(&served, &error)) {
            std::fprintf(stderr, "tavik: the hub's board list: %s\n", error.c_str());
        }
    }
    auto is_served = [&](const tavik::BoardInfo& board) {
        for (const auto& entry : served) {
            // Both the card address and the place must match, because two boards set to the same
            // address would otherwise share one answer.
            if (entry.card == board.card && entry.where == board.where) return entry.served;
        }
        return false;
    };
    if (options.json) {
        std::printf("{\"boards\":[");
        for (std::size_t i = 0; i < boards.size(); ++i) {
            const tavik::BoardInfo& b = boards[i];
            std::string where;
            // Makes the place fit for a JSON string: quotes and backslashes get a backslash in
            // front and control characters are dropped. The cast matters where char is signed;
            // without it the bytes of non-ASCII letters would be negative and be dropped as well.
            for (char ch : b.where) {
                if (ch == '"' || ch == '\\') where.push_back('\\');
                if (static_cast<unsigned char>(ch) >= 0x20) where.push_back(ch);
            }
            std::printf(
                "%s{\"card\":%d,\"vendor_id\":%u,\"product_id\":%u,\"where\":\"%s\","
                "\"served\":%s}",
                i ? "," : "", b.card, static_cast<unsigned>(b.vendor_id),
                static_cast<unsigned>(b.product_id), where.c_str(),
                is_served(b) ? "true" : "false");
        }
        std::printf("]}\n");
        return Flush();
    }
    // Applies to the text form; with --json an empty list has already been printed above as
    // {"boards":[]}, so scripts get the same shape either way.
    if (boards.empty()) {
        std::printf("no boards attached\n");
        return Flush();
    }
    std::printf("card  vendor  product  served  where\n");
    for (const tavik::BoardInfo& b : boards) {
        std::printf("%-4d  0x%04X  0x%04X   %-6s  %s\n", b.card, static_cast<unsigned>(b.vendor_id),
                    static_cast<unsigned>(b.product_id), is_served(b) ? "yes" : "no",
                    b.where.c_str());
    }
    return Flush();
}

// tavik panel: the hub's panel with its token, as the hub itself tells it over its socket.
int DoPanel() {
    std::string link;
    std::string error;
    // Checked first so that a missing hub gets a message saying how to start one, apart from a hub
    // that runs but gives no link.
    if (!tavik::hubclient::Available()) {
        std::fprintf(stderr, "tavik: no tavik-hub of yours runs (start one: tavik-hub)\n");
        return kExitServer;
    }
    if (!tavik::hubclient::PanelLink(&link, &error)) {
        std::fprintf(stderr, "tavik: the hub's panel: %s\n", error.c_str());
        return kExitServer;
    }
    // The link is printed before the browser is tried, so it is there to copy when ShowInBrowser
    // fails. That failure adds a hint on standard error and leaves the exit status to Flush.
    std::printf("%s\n", link.c_str());
    if (!tavik::hubclient::ShowInBrowser(link, &error)) {
        std::fprintf(stderr, "tavik: open the link above in a browser (%s)\n", error.c_str());
    }
    return Flush();
}

// Says that no board answered at the card, and how to plug a virtual one.
int NoBoardAnswered(int card) {
    std::fprintf(stderr,
                 "tavik: no board answered at card %d (is it plugged in? a virtual board: "
                 "tavik-sim plug %d)\n",
                 card, card);
    return kExitNoBoard;
}

// Opens the card through the hub; says why when it cannot.
int OpenThroughHub(int card, int& reported) {
    std::string error;
    // 0 or more is the address the board reported, -1 means that no board answered, and other
    // negative results are explained by the hub's error text. `reported` is set on failure too,
    // since Run prints it for a failed open with --json.
    reported = tavik::hubclient::Open(card, &error);
    if (reported >= 0) return kExitOk;
    if (reported == -1) return NoBoardAnswered(card);
    std::fprintf(stderr, "tavik: through tavik-hub: %s\n", error.c_str());
    return kExitServer;
}

// Opens the card; on -1 and -2 closes it again and says why.
int OpenCard(int card, int& reported) {
    // Cleared first so that a value left by some earlier call cannot be taken for the reason of
    // this failure.
    errno = 0;
    reported = OpenDevice(card);
    // Saved at once, because the fprintf calls further down may change errno before it is used.
    const int error = errno;
    if (reported >= 0) return kExitOk;
    if (reported == -1) return NoBoardAnswered(card);
    const char* why = WhyNotOpened(error);
    if (why != nullptr) {
        std::fprintf(stderr, "tavik: card %d could not be opened: %s (OpenDevice gave %d)\n", card,
                     why, reported);
    } else {
        std::fprintf(stderr,
                     "tavik: the I/O server of card %d could not be started or did not answer "
                     "(OpenDevice gave %d: %s)\n",
                     card, reported, std::strerror(error));
    }
    return kExitServer;
}

// Works in three stages: sort the command line into options and words, turn the words into checked
// steps, then open the card and run the steps. Each return before the open leaves no card to
// close; after the open there is one way out, through CloseDevice at the end.
int Run(int argc, char** argv) {
    Options options;
    std::vector<const char*> words;  // the command sequence, options taken out
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value and moves i on, so the loop does not see
        // it again. The value is taken whatever it looks like: "-c -1" is refused as a card
        // address out of range, not as an unknown option. At the end of the line it gives null.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long long number = 0;
        // Acts as soon as it is reached, so arguments after it are not checked, while a bad option
        // before it is still reported.
        if (arg == "-h" || arg == "--help" || arg == "help") {
            std::fputs(kHelp, stdout);
            return Flush();
        } else if (arg == "-V" || arg == "--version") {
            std::printf("tavik %s\n", TAVIK_VERSION);
            return Flush();
        } else if (arg == "-j" || arg == "--json") {
            options.json = true;
        } else if (arg == "--csv") {
            options.csv = true;
        } else if (arg == "-d" || arg == "--direct") {
            options.direct = true;
        } else if (arg == "-c" || arg == "--card") {
            const char* text = value();
            if (!text) return Usage("--card needs a card address 0 to 3");
            if (!ParseInRange(text, 0, 3, number)) {
                return Usage("the card address must be 0 to 3, not ", text);
            }
            options.card = static_cast<int>(number);
        } else if (arg == "-i" || arg == "--interval") {
            const char* text = value();
            if (!text) return Usage("--interval needs a time in milliseconds");
            if (!ParseInRange(text, 10, 60000, number)) {
                return Usage("the interval must be 10 to 60000 ms, not ", text);
            }
            options.interval_ms = static_cast<int>(number);
        } else if (arg == "-n" || arg == "--count") {
            const char* text = value();
            if (!text) return Usage("--count needs a number of reads");
            // Starts at 1 because Options::count uses 0 for "until stopped"; an accepted 0 would
            // run without end instead of not at all.
            if (!ParseInRange(text, 1, INT64_MAX, number)) {
                return Usage("the count must be 1 or more, not ", text);
            }
            // A lone "-" is no option and goes on as a word, to be refused as an unknown command.
            // Negative numbers pass as words too, so "sleep -5" gets the message with the
            // permitted range.
            options.count = number;
        } else if (arg.size() > 1 && arg[0] == '-' && !IsNumberLike(argv[i])) {
            return Usage("unknown option ", argv[i]);
        } else {
            words.push_back(argv[i]);
        }
    }
    if (words.empty()) return Usage("no command given");
    // Tested after the loop, so the order of the two options on the line does not matter.
    if (options.json && options.csv) return Usage("--json and --csv exclude each other");
    // Compared with the first word, after the options have been taken out, so "tavik --json list"
    // works as well as "tavik list --json".
    if (std::string_view(words[0]) == "list") {
        if (words.size() > 1) return Usage("list takes nothing and stands alone");
        return DoList(options);
    }
    if (std::string_view(words[0]) == "panel") {
        if (words.size() > 1) return Usage("panel takes nothing and stands alone");
        return DoPanel();
    }

    // The whole sequence is checked before the card is opened: a bad word sends nothing.
    std::vector<Step> steps;
    // snprintf cuts a message that does not fit. The offending word itself is passed to Usage
    // separately and so takes up no room here.
    char message[128];
    // No increment in the header: the body moves w past the command name and then past each
    // argument it accepts, leaving it on the next command.
    for (std::size_t w = 0; w < words.size();) {
        const Command* command = FindCommand(words[w]);
        if (!command) return Usage("unknown command ", words[w]);
        ++w;
        Step step{command, {0, 0}, 0};
        for (int a = 0; a < command->spec_count; ++a) {
            const bool more = w < words.size();
            // An optional argument is left out when the line ends or the next word is itself a
            // command: in "read-digital read-all" no channel is taken, in "read-digital 3" it is
            // 3. Any other word is treated as the argument, so "read-digital foo" is told that
            // CHANNEL must be 1 to 5.
            if (a >= command->required && (!more || FindCommand(words[w]))) break;
            const ArgSpec& arg = command->specs[a];
            if (!more) {
                std::snprintf(message, sizeof message, "%s: %s is missing", command->name,
                              arg.name);
                return Usage(message);
            }
            long long number = 0;
            if (!ParseInRange(words[w], arg.min, arg.max, number)) {
                char range[64];
                if (arg.max == INT32_MAX) {
                    std::snprintf(range, sizeof range, "%lld or more", arg.min);
                } else {
                    std::snprintf(range, sizeof range, "%lld to %lld", arg.min, arg.max);
                }
                std::snprintf(message, sizeof message, "%s: %s must be %s, not ", command->name,
                              arg.name, range);
                return Usage(message, words[w]);
            }
            // The cast to 32 bits comes after the range check and loses nothing as long as the
            // bounds in the ArgSpec fit an int32_t.
            step.args[step.arg_count++] = static_cast<int32_t>(number);
            ++w;
        }
        if (command->handler == DoWatch && w < words.size()) {
            return Usage("watch must be the last command; it runs until stopped");
        }
        steps.push_back(step);
    }

    // Through a hub, the hub keeps the card open; nothing is left to close.
    const bool hub = !options.direct && tavik::hubclient::Available();
    // From here on the card is open: every path below ends with CloseDevice. A stop request
    // takes effect between commands, once the card is closed.
    tavik::console::InstallStopHandlers();
    // The value that the JSON line below would print if the open set nothing; both open functions
    // overwrite it.
    int reported = -1;
    int status = hub ? OpenThroughHub(options.card, reported) : OpenCard(options.card, reported);
    // The step list cannot be empty here, since there was at least one word and each accepted
    // command adds a step. Because the loop below then runs no command, DoOpen does not print a
    // second object: a probe of an empty card 2 gives just {"card":2,"result":-1}.
    if (status != kExitOk && steps.front().command->handler == DoOpen && options.json) {
        // Scripts parse the probe's result also when it failed.
        std::printf("{\"card\":%d,\"result\":%d}\n", options.card, reported);
    }
    // A failed open comes in with its status already set, so no command runs. The first command
    // that fails ends the sequence in the same way, and its status is the one the run ends with.
    for (const Step& step : steps) {
        if (status != kExitOk || tavik::console::StopRequested() != 0) break;
        status = step.command->handler(Context{options, reported, hub, step});
        // Flushing after each command shows its result before a following sleep and notices a
        // closed pipe before the next command is sent.
        if (status == kExitOk) status = Flush();
    }
    // Reached after a failed open and after a failed or interrupted command as well, since the
    // loop above leaves by break and not by return. With a hub nothing was opened in this process.
    if (!hub) CloseDevice();
    const int flushed = Flush();
    // An earlier failure keeps its status; a failed write counts only when all else went well.
    if (status == kExitOk) status = flushed;
    // Comes last, after the card is closed and the output flushed, so that ending by the signal
    // cannot skip either. A stop request takes precedence over the status of the commands.
    if (const int stop = tavik::console::StopRequested(); stop != 0) {
        tavik::console::ExitForStop(stop);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
