// Soak: four cards on virtual boards, driven with random calls for a long run while boards are
// pulled out and plugged in again and servers are killed, with the system compared to the
// reference model after every call. Prints the calls made, the faults injected, the states lost
// (a call whose result or board state differed from the model), the hangs, and the process's
// descriptors and memory at start and end.
//
//   tavik-soak [--calls N] [--seed S] [--faults-per-thousand F] [--hang-ms T]
//
// --hang-ms raises the time after which a call counts as a hang (2000 ms), for runs under a
// slow checker such as valgrind.
// Exit status 0 when nothing was lost, nothing hung and nothing leaked.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "TavikD.h"
#include "clock.h"
#include "numbers.h"
#include "process_probe.h"
#include "system_driver.h"

namespace {

using tavik::ReferenceModel;
using tavik::SystemDriver;

// A call this slow counts as a hang: no call on virtual boards comes near it unless a wait ran
// into its bound. One that has not returned after the watchdog's limit ends the run.
constexpr std::int64_t kWatchdogMicros = 30000000;

// The most recent steps, printed with a difference.
constexpr int kHistory = 48;
char g_history[kHistory][96];
long g_steps = 0;

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_history[g_steps % kHistory], sizeof g_history[0], format, args);
    va_end(args);
    ++g_steps;
}

void PrintHistory() {
    for (long i = g_steps > kHistory ? g_steps - kHistory : 0; i < g_steps; ++i) {
        std::fprintf(stderr, "    %s\n", g_history[i % kHistory]);
    }
}

std::atomic<std::int64_t> g_call_started{0};
std::atomic<bool> g_done{false};

struct Counts {
    long calls = 0;
    long kills = 0;
    long unplugs = 0;
    long replugs = 0;
    long lost = 0;
    long hangs = 0;
};

// Arguments: mostly the values the functions are meant for, sometimes anything at all.
std::int32_t Argument(std::mt19937_64& rng) {
    switch (rng() % 8) {
        case 0:
            return static_cast<std::int32_t>(rng());
        case 1:
            return static_cast<std::int32_t>(rng() % 601) - 300;
        case 2:
            return static_cast<std::int32_t>(rng() % 8000);
        default:
            return static_cast<std::int32_t>(rng() % 12) - 1;
    }
}

// The exported call to make: OpenDevice often enough that cards are mostly open, CloseDevice
// (which closes all four) rarely.
int PickCall(std::mt19937_64& rng) {
    const unsigned r = static_cast<unsigned>(rng() % 1000);
    if (r < 60) return 20;  // OpenDevice
    if (r < 63) return 19;  // CloseDevice
    return static_cast<int>(rng() % 19);
}

void PrintFigures(const char* when, const tavik::ProcessFigures& f) {
    std::printf("  %-6s descriptors %d, resident memory %ld KiB, mappings %d, child processes %d\n",
                when, f.open_descriptors, f.resident_kib, f.mappings, f.child_processes);
}

// After a difference the model no longer knows the system: start both again from a known state.
bool Resynchronise(SystemDriver& driver) {
    driver.Stop();
    return driver.Start(static_cast<std::uint16_t>(TAVIK_VENDOR_ID));
}

}  // namespace

int main(int argc, char** argv) {
    // Each option with its range; a bad number ends the run rather than soaking with a default.
    struct NumberOption {
        const char* name;
        long long min;
        long long max;
        long long value;
    };
    NumberOption options[] = {
        {"--calls", 1, INT32_MAX, 1000000},
        {"--seed", 0, INT64_MAX, 1},
        {"--faults-per-thousand", 0, 1000, 2},
        {"--hang-ms", 0, 3600000, 2000},
    };
    for (int i = 1; i < argc; ++i) {
        NumberOption* option = nullptr;
        for (NumberOption& candidate : options) {
            if (std::strcmp(argv[i], candidate.name) == 0) option = &candidate;
        }
        if (option == nullptr || i + 1 >= argc) {
            std::fprintf(stderr,
                         "usage: tavik-soak [--calls N] [--seed S] [--faults-per-thousand F] "
                         "[--hang-ms T]\n");
            return 2;
        }
        if (!tavik::ParseIntegerInRange(argv[++i], option->min, option->max, option->value)) {
            std::fprintf(stderr, "tavik-soak: %s must be %lld to %lld, not '%s'\n", option->name,
                         option->min, option->max, argv[i]);
            return 2;
        }
    }
    const long target = static_cast<long>(options[0].value);
    const std::uint64_t seed = static_cast<std::uint64_t>(options[1].value);
    const long faults_per_thousand = static_cast<long>(options[2].value);
    const std::int64_t hang_micros = options[3].value * 1000;
    if (std::getenv("TAVIK_SIM_BUS") == nullptr) {
        char name[48];
        std::snprintf(name, sizeof name, "TavikSoakBus-%d", static_cast<int>(getpid()));
        setenv("TAVIK_SIM_BUS", name, 1);
    }

    std::thread watchdog([] {
        while (!g_done) {
            const std::int64_t started = g_call_started;
            if (started != 0 && tavik::MonotonicMicros() - started > kWatchdogMicros) {
                std::fprintf(stderr, "soak: a call has not returned after %lld s\n",
                             static_cast<long long>(kWatchdogMicros / 1000000));
                std::_Exit(3);
            }
            tavik::SleepMicros(100000);
        }
    });

    const tavik::ProcessFigures at_load = tavik::MeasureProcess();
    SystemDriver driver;
    if (!driver.Start(static_cast<std::uint16_t>(TAVIK_VENDOR_ID))) {
        std::fprintf(stderr, "soak: %s\n", driver.Error());
        return 2;
    }
    std::mt19937_64 rng(seed);
    Counts n;
    const auto call = [&](int index, std::int32_t a, std::int32_t b) {
        Record("%s(%d, %d) on card %d", tavik::ExportName(index), a, b,
               driver.model().CurrentCard());
        g_call_started = tavik::MonotonicMicros();
        const bool same = driver.Call(index, a, b);
        const std::int64_t took = tavik::MonotonicMicros() - g_call_started;
        g_call_started = 0;
        ++n.calls;
        if (took > hang_micros) {
            ++n.hangs;
            std::fprintf(stderr, "soak: call %ld (%s) took %lld ms\n", n.calls,
                         tavik::ExportName(index), static_cast<long long>(took / 1000));
        }
        if (!same) {
            ++n.lost;
            std::fprintf(stderr, "soak: call %ld (%lld ms): %s\n  after:\n", n.calls,
                         static_cast<long long>(took / 1000), driver.Error());
            PrintHistory();
            if (!Resynchronise(driver)) {
                std::fprintf(stderr, "soak: cannot start again: %s\n", driver.Error());
                std::exit(2);
            }
        }
    };

    for (int card = 0; card < ReferenceModel::kCards; ++card) call(20, card, 0);
    const tavik::ProcessFigures at_start = tavik::MeasureProcess();
    const std::int64_t began = tavik::MonotonicMicros();
    long next_progress = target / 10;

    while (n.calls < target) {
        const int card = static_cast<int>(rng() % ReferenceModel::kCards);
        if (static_cast<long>(rng() % 1000) < faults_per_thousand) {
            switch (rng() % 3) {
                case 0:
                    if (driver.KillServer(card)) {
                        ++n.kills;
                        Record("server of card %d killed", card);
                    }
                    break;
                case 1:
                    if (driver.BoardPresent(card)) {
                        if (driver.Unplug(card)) ++n.unplugs;
                        Record("board of card %d unplugged", card);
                    } else if (driver.Replug(card)) {
                        ++n.replugs;
                        Record("board of card %d replugged", card);
                    } else {
                        ++n.lost;
                        std::fprintf(stderr, "soak: replug: %s\n", driver.Error());
                        if (!Resynchronise(driver)) return 2;
                    }
                    break;
                default:
                    // A board that stays out a while, then comes back.
                    if (!driver.BoardPresent(card) && driver.Replug(card)) {
                        ++n.replugs;
                        Record("board of card %d replugged", card);
                    }
                    break;
            }
            continue;
        }
        switch (rng() % 40) {
            case 0:
                driver.SetDigitalInputs(card, static_cast<std::uint8_t>(rng()));
                break;
            case 1:
                driver.SetAnalogInput(card, 1 + static_cast<int>(rng() % 2),
                                      static_cast<std::uint8_t>(rng()));
                break;
            case 2:
                driver.SetCounter(card, 1 + static_cast<int>(rng() % 2),
                                  static_cast<std::uint16_t>(rng()));
                break;
            default:
                break;
        }
        const int index = PickCall(rng);
        call(index, Argument(rng), Argument(rng));
        if (n.calls >= next_progress) {
            const double seconds = static_cast<double>(tavik::MonotonicMicros() - began) / 1e6;
            std::fprintf(stderr, "soak: %ld calls, %ld faults, %ld lost, %ld hangs, %.0f calls/s\n",
                         n.calls, n.kills + n.unplugs + n.replugs, n.lost, n.hangs,
                         static_cast<double>(n.calls) / seconds);
            next_progress += target / 10;
        }
    }
    const double seconds = static_cast<double>(tavik::MonotonicMicros() - began) / 1e6;
    const tavik::ProcessFigures before_close = tavik::MeasureProcess();
    driver.Stop();
    // The servers told to quit end by themselves, and the library collects the ones that have
    // ended at its next call (CloseDevice does not wait for them): give them the time.
    tavik::ProcessFigures at_end = tavik::MeasureProcess();
    for (int i = 0; i < 1500 && at_end.child_processes != 0; ++i) {
        tavik::SleepMicros(20000);
        CloseDevice();
        at_end = tavik::MeasureProcess();
    }
    g_done = true;
    watchdog.join();

    std::printf("soak: seed %llu, %.1f s, %.0f calls/s\n", static_cast<unsigned long long>(seed),
                seconds, static_cast<double>(n.calls) / seconds);
    std::printf("  calls made        %ld\n", n.calls);
    std::printf(
        "  faults injected   %ld (servers killed %ld, boards unplugged %ld, replugged %ld)\n",
        n.kills + n.unplugs + n.replugs, n.kills, n.unplugs, n.replugs);
    std::printf("  states lost       %ld\n", n.lost);
    std::printf("  hangs             %ld (longest call %.1f ms)\n", n.hangs,
                static_cast<double>(driver.LongestCallMicros()) / 1000.0);
    PrintFigures("load", at_load);
    PrintFigures("start", at_start);
    PrintFigures("run", before_close);
    PrintFigures("end", at_end);
    const bool leaked =
        at_end.open_descriptors != at_load.open_descriptors || at_end.child_processes != 0;
    if (leaked) std::printf("  descriptors or child processes left behind\n");
    return (n.lost == 0 && n.hangs == 0 && !leaked) ? 0 : 1;
}
