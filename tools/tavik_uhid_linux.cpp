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

#include "numbers.h"
#include "product_ids.h"
#include "uhid_board.h"

#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif

namespace {

// A number in min..max, or false; the same reading as every other tool.
bool Number(const char* text, long long min, long long max, long long& out) {
    return tavik::ParseIntegerInRange(text, min, max, out);
}

}  // namespace

int main(int argc, char** argv) {
    long long card = 0;
    long long interval_us = 1000;
    if (argc > 3 || (argc > 1 && !Number(argv[1], 0, 3, card)) ||
        (argc > 2 && !Number(argv[2], 1, 1000000, interval_us))) {
        std::fprintf(stderr, "usage: tavik-uhid [card 0..3] [interval-us]\n");
        return 2;
    }
    tavik::UhidBoard board;
    tavik::UhidBoard::Options options;
    options.vendor_id = TAVIK_VENDOR_ID;
    options.product_id = tavik::BoardProductId(static_cast<int>(card));
    options.interval_us = static_cast<int>(interval_us);
    board.SetLogging(true);
    if (!board.Start(options)) {
        std::fprintf(stderr, "tavik-uhid: %s\n", board.Error().c_str());
        return 1;
    }
    std::printf("board at card %lld on %s\n", card, board.Node().c_str());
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
        long long x = 0;
        long long y = 0;
        if (command == "quit") {
            break;
        } else if (command == "unplug") {
            ok = board.Unplug();
        } else if (command == "plug") {
            ok = board.Plug();
            if (ok) std::printf("plugged on %s\n", board.Node().c_str());
        } else if (command == "inputs" && fields >= 2 && Number(a, 0, 255, x)) {
            board.SetDigitalInputs(static_cast<std::uint8_t>(x));
        } else if (command == "analog" && fields >= 3 && Number(a, 1, 2, x) &&
                   Number(b, 0, 255, y)) {
            board.SetAnalogInput(static_cast<int>(x), static_cast<std::uint8_t>(y));
        } else if (command == "counter" && fields >= 3 && Number(a, 1, 2, x) &&
                   Number(b, 0, 65535, y)) {
            board.SetCounter(static_cast<int>(x), static_cast<std::uint16_t>(y));
        } else if (command == "count" && fields >= 2) {
            board.SetCounting(std::strcmp(a, "on") == 0);
        } else if (command == "state") {
            tavik::BoardState s = board.State();
            std::printf("outputs %02X analog %u %u debounce %u %u counters %u %u sent %llu\n",
                        s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1], s.debounce[0],
                        s.debounce[1], s.counters[0], s.counters[1],
                        static_cast<unsigned long long>(board.ReportsSent()));
        } else {
            std::printf("unknown command or bad number\n");
            continue;
        }
        if (!ok) std::printf("failed: %s\n", board.Error().c_str());
        std::fflush(stdout);
    }
    board.Stop();
    return 0;
}
