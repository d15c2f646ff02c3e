// tavik-uhid: one board emulated at the kernel's HID layer (/dev/uhid, root), driven from
// standard input. It logs every output report it receives on standard error.
//
//   tavik-uhid [card] [interval-us]
//
// Commands, one a line: unplug | plug | inputs RAW | analog CH LEVEL | counter N VALUE |
// count on|off | state | quit. Numbers may be decimal or 0x-hex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "uhid_board.h"

#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif

namespace {

long Number(const char* text) {
    return std::strtol(text, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int card = argc > 1 ? static_cast<int>(Number(argv[1])) : 0;
    int interval_us = argc > 2 ? static_cast<int>(Number(argv[2])) : 1000;
    if (card < 0 || card > 3 || interval_us <= 0) {
        std::fprintf(stderr, "usage: tavik-uhid [card 0..3] [interval-us]\n");
        return 2;
    }
    tavik::UhidBoard board;
    tavik::UhidBoard::Options options;
    options.vendor_id = TAVIK_VENDOR_ID;
    options.product_id = static_cast<std::uint16_t>(0x5500 + card);
    options.interval_us = interval_us;
    board.SetLogging(true);
    if (!board.Start(options)) {
        std::fprintf(stderr, "tavik-uhid: %s\n", board.Error().c_str());
        return 1;
    }
    std::printf("board at card %d on %s\n", card, board.Node().c_str());
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char word[32] = {};
        char a[32] = {};
        char b[32] = {};
        int fields = std::sscanf(line, "%31s %31s %31s", word, a, b);
        if (fields <= 0) continue;
        std::string command = word;
        bool ok = true;
        if (command == "quit") {
            break;
        } else if (command == "unplug") {
            ok = board.Unplug();
        } else if (command == "plug") {
            ok = board.Plug();
            if (ok) std::printf("plugged on %s\n", board.Node().c_str());
        } else if (command == "inputs" && fields >= 2) {
            board.SetDigitalInputs(static_cast<std::uint8_t>(Number(a)));
        } else if (command == "analog" && fields >= 3) {
            board.SetAnalogInput(static_cast<int>(Number(a)), static_cast<std::uint8_t>(Number(b)));
        } else if (command == "counter" && fields >= 3) {
            board.SetCounter(static_cast<int>(Number(a)), static_cast<std::uint16_t>(Number(b)));
        } else if (command == "count" && fields >= 2) {
            board.SetCounting(std::strcmp(a, "on") == 0);
        } else if (command == "state") {
            tavik::BoardState s = board.State();
            std::printf("outputs %02X analog %u %u debounce %u %u counters %u %u sent %llu\n",
                        s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1], s.debounce[0],
                        s.debounce[1], s.counters[0], s.counters[1],
                        static_cast<unsigned long long>(board.ReportsSent()));
        } else {
            std::printf("unknown command\n");
            continue;
        }
        if (!ok) std::printf("failed: %s\n", board.Error().c_str());
        std::fflush(stdout);
    }
    board.Stop();
    return 0;
}
