// Runs old-style client programs (legacy_client.c) against a virtual board: for each one, plugs a
// fresh board at card 0 with the inputs the client expects, runs it from <dir> (which holds
// TavikD.dll, the servers and the clients) and checks the outputs it left on the board.
//
//   client_runner <dir> <client.exe>...
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "probe_util.h"
#include "product_ids.h"
#include "virtual_bus.h"

using probe::Check;

namespace {

constexpr std::uint16_t kVendorId = TAVIK_VENDOR_ID;

void RunClient(tavik::VirtualBus& bus, const std::string& dir, const std::string& client) {
    bus.UnplugAll();
    const int slot = bus.Plug(kVendorId, tavik::BoardProductId(0));
    if (!Check(slot >= 0 && bus.SetDigitalInputs(slot, 0x91) && bus.SetAnalogInput(slot, 1, 12) &&
                   bus.SetAnalogInput(slot, 2, 250) && bus.SetCounter(slot, 1, 4660) &&
                   bus.SetCounter(slot, 2, 65281),
               client + ": a fresh board at card 0 with known inputs")) {
        return;
    }
    DWORD code = 1;
    std::string out;
    const bool ran = probe::Run("\"" + dir + "\\" + client + "\"", 60000, &code, &out);
    std::fputs(out.c_str(), stdout);
    if (!Check(ran && code == 0, client + " ran and passed its checks",
               ran ? "exit status " + std::to_string(code) : "did not start or end in time")) {
        return;
    }
    tavik::BoardState b{};
    bus.State(slot, b);
    char got[160];
    std::snprintf(got, sizeof got, "digital 0x%02X, analog %u %u, debounce %u %u, counters %u %u",
                  b.digital_outputs, b.analog_outputs[0], b.analog_outputs[1], b.debounce[0],
                  b.debounce[1], b.counters[0], b.counters[1]);
    Check(b.digital_outputs == 0xA5 && b.analog_outputs[0] == 11 && b.analog_outputs[1] == 22 &&
              b.debounce[0] == 50 && b.debounce[1] == 4 && b.counters[0] == 4660 &&
              b.counters[1] == 0,
          client + " left digital 0xA5, analog 11 22, debounce 50 4, counters 4660 0", got);
    Check(probe::WaitNoProcess("TavikE0.exe", 5000), client + ": its server ended with it");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: client_runner <dir> <client.exe>...\n");
        return 2;
    }
    tavik::VirtualBus bus;
    if (!Check(bus.Open(true), "virtual bus opened")) return 1;
    for (int i = 2; i < argc; ++i) RunClient(bus, argv[1], argv[i]);
    bus.UnplugAll();
    std::printf("old clients: %d failed\n", probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
