// Time of one command exchange with a real server: median, 99th percentile and maximum over 1000
// calls, on card 0, back to back and with the application pausing a random time between calls.
// Figures are also given as a ratio to the server's 10 ms tick and to a post that nobody waits
// for (the same call before any card is opened), measured in this run.
//
// Runs on a virtual bus of its own: first with no board (the server answers from its buffer),
// then with a virtual board at card 0 (each read goes to the board).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavikD.h"
#include "clock.h"
#include "product_ids.h"
#include "share_layout.h"
#include "virtual_bus.h"

namespace {

constexpr int kCalls = 1000;
constexpr double kTickMicros = 10000.0;

struct Figures {
    double median;
    double p99;
    double max;
};

// `pause_micros` > 0 puts a pseudo-random pause of up to that long before each call (not
// timed), as an application that does other work between calls would.
template <typename Call>
Figures Measure(Call call, std::int64_t pause_micros = 0) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> times;
    times.reserve(kCalls);
    std::uint32_t seed = 12345;
    for (int i = 0; i < kCalls; ++i) {
        if (pause_micros > 0) {
            seed = seed * 1664525u + 1013904223u;
            tavik::SleepMicros(static_cast<std::int64_t>(seed >> 8) % pause_micros);
        }
        const auto start = Clock::now();
        call();
        const auto end = Clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return Figures{times[kCalls / 2], times[(kCalls * 99) / 100], times.back()};
}

void Print(const char* what, const Figures& f, double baseline) {
    std::printf(
        "%-34s median %9.2f us  p99 %9.2f us  max %9.2f us  median/tick %.2f  "
        "median/unanswered post %.0fx\n",
        what, f.median, f.p99, f.max, f.median / kTickMicros,
        baseline > 0 ? f.median / baseline : 0.0);
}

}  // namespace

int main() {
    std::string bus_name;
    if (const char* set = std::getenv("TAVIK_SIM_BUS")) {
        bus_name = set;
    } else {
        bus_name = "TavikBenchBus-" + std::to_string(getpid());
        setenv("TAVIK_SIM_BUS", bus_name.c_str(), 1);
    }
    tavik::VirtualBus::Remove(bus_name.c_str());
    tavik::VirtualBus bus;
    if (!bus.Open(bus_name.c_str(), true)) {
        std::fprintf(stderr, "cannot create the virtual bus %s\n", bus_name.c_str());
        return 1;
    }

    // Baseline: before OpenDevice no server is started, so a post returns without waiting.
    // The new server takes the last of these posts on its first tick, which is harmless.
    std::int32_t values[8];
    const Figures unanswered = Measure([] { WriteAllDigital(0); });

    const std::int32_t opened = OpenDevice(0);
    std::printf("OpenDevice(0) = %d\n", static_cast<int>(opened));
    if (opened == -2) {
        std::fprintf(stderr, "the server of card 0 could not be started\n");
        return 1;
    }
    Print("post, no server (baseline)", unanswered, unanswered.median);
    Print("WriteAllDigital, no board", Measure([] { WriteAllDigital(0x55); }), unanswered.median);
    Print("ReadAll, no board", Measure([&] { ReadAll(values); }), unanswered.median);
    Print("WriteAllDigital, no board, paused", Measure([] { WriteAllDigital(0x55); }, 10000),
          unanswered.median);

    const int slot =
        bus.Plug(static_cast<std::uint16_t>(TAVIK_VENDOR_ID), tavik::BoardProductId(0));
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
        found = OpenDevice(0) == 0;
        if (!found) usleep(10000);
    }
    if (found) {
        Print("WriteAllDigital, virtual board", Measure([] { WriteAllDigital(0x55); }),
              unanswered.median);
        Print("ReadAll, virtual board", Measure([&] { ReadAll(values); }), unanswered.median);
    } else {
        std::printf("the server did not find the virtual board; board figures skipped\n");
    }
    CloseDevice();
    if (slot >= 0) bus.Unplug(slot);
    bus.Close();
    tavik::VirtualBus::Remove(bus_name.c_str());
    return 0;
}
