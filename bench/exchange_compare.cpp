// Side by side, in one run: the polled exchange (the server takes a command on its 10 ms tick and
// the library's wait loads CommandWord without blocking) and the fast exchange (the library rings
// the server after each post and blocks until the server's answer wakes it), against virtual
// boards. Both are builds of the library from the same sources that differ only in their wait
// strategy file, loaded at run time one after the other, each with the same servers.
//
//   exchange_compare [--quick] [--json] [--calls N] [--idle-seconds S]
//                    [--polled LIBRARY] [--fast LIBRARY]
//
// For each: latency of a write call (WriteAllDigital) and of a read call (ReadAllDigital):
// median, 99th percentile and maximum; calls per second on one card and on four cards in turn;
// the calling thread's CPU time per call and as a share of the wall time, with a board that
// answers at once and with one that takes 2 ms; the idle server's CPU use; heap allocations per
// exported call. Then the ratios fast / polled. --quick is the CI smoke run: few calls, and the
// figures mean little. Exit status 1 when a library cannot be run or a call gives a wrong result.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TavikD.h"
#include "bench_platform.h"
#include "clock.h"
#include "numbers.h"
#include "product_ids.h"
#include "report_layout.h"
#include "share_layout.h"
#include "virtual_bus.h"

namespace bench = tavik::bench;

namespace {

struct Options {
    bool quick = false;
    bool json = false;
    int calls = 2000;            // per latency figure
    int slow_calls = 300;        // with the board that takes 2 ms
    double rate_seconds = 2.0;   // per calls-per-second figure
    double idle_seconds = 10.0;  // idle server
    std::string polled_path;
    std::string fast_path;
};

constexpr std::uint32_t kSlowBoardMicros = 2000;

using OpenFn = std::int32_t(TAVIKD_CALL*)(std::int32_t);
using CloseFn = void(TAVIKD_CALL*)();
using WriteFn = void(TAVIKD_CALL*)(std::int32_t);
using ReadFn = std::int32_t(TAVIKD_CALL*)();

struct Api {
    void* library = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    WriteFn write = nullptr;
    ReadFn read = nullptr;
};

struct Latency {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

struct Figures {
    bool ran = false;
    Latency write;
    Latency read;
    double calls_per_second_one = 0;
    double calls_per_second_four = 0;
    double cpu_us_per_call = 0;      // board answers at once
    double cpu_share = 0;            // of the wall time, 0..1
    double slow_latency_median = 0;  // board takes 2 ms
    double slow_cpu_us_per_call = 0;
    double slow_cpu_share = 0;
    double idle_server_share = -1;     // of one core, 0..1; -1 when not measured
    double sleeper_share = -1;         // a thread that only wakes every 10 ms, the same while
    double allocations_per_call = -1;  // -1 when not counted
    int wrong_results = 0;
};

// The board's raw input byte that reads as input channels `channels` (bits 0..4 for channels
// 1..5), as the board wires them (report_layout.h).
std::uint8_t RawInputs(int channels) {
    int raw = 0;
    for (int c = 0; c < tavik::kDigitalInputCount; ++c) {
        if (channels & (1 << c)) raw |= tavik::DigitalInputMask(c + 1);
    }
    return static_cast<std::uint8_t>(raw);
}

bool Bind(Api& api, const std::string& path) {
    std::string error;
    api.library = bench::LoadLibraryFile(path, error);
    if (api.library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    api.open = reinterpret_cast<OpenFn>(bench::FindSymbol(api.library, "OpenDevice"));
    api.close = reinterpret_cast<CloseFn>(bench::FindSymbol(api.library, "CloseDevice"));
    api.write = reinterpret_cast<WriteFn>(bench::FindSymbol(api.library, "WriteAllDigital"));
    api.read = reinterpret_cast<ReadFn>(bench::FindSymbol(api.library, "ReadAllDigital"));
    if (!api.open || !api.close || !api.write || !api.read) {
        std::fprintf(stderr, "%s lacks an exported function\n", path.c_str());
        return false;
    }
    return true;
}

Latency Summarize(std::vector<std::int64_t>& times) {
    Latency l;
    if (times.empty()) return l;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    l.median = static_cast<double>(times[n / 2]);
    l.p99 = static_cast<double>(times[std::min(n - 1, (n * 99) / 100)]);
    l.max = static_cast<double>(times.back());
    return l;
}

// Counts heap allocations and the calling thread's CPU time over a run of exported calls.
struct Meter {
    std::int64_t wall_start = 0;
    std::int64_t cpu_start = 0;
    std::uint64_t allocations_start = 0;
    std::int64_t wall = 0;
    std::int64_t cpu = 0;
    std::uint64_t allocations = 0;

    void Start() {
        allocations_start = bench::AllocationCount();
        bench::CountAllocations(true);
        cpu_start = bench::ThreadCpuMicros();
        wall_start = tavik::MonotonicMicros();
    }
    void Stop() {
        wall = tavik::MonotonicMicros() - wall_start;
        cpu = bench::ThreadCpuMicros() - cpu_start;
        bench::CountAllocations(false);
        allocations = bench::AllocationCount() - allocations_start;
    }
};

// The board of card 0 sits in this slot of the bus.
struct Boards {
    tavik::VirtualBus* bus = nullptr;
    int slot[tavik::kCardCount] = {-1, -1, -1, -1};
};

bool OpenCard(const Api& api, int card) {
    // The server finds its board at start or on the next device check; give it a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (api.open(card) == card) return true;
        tavik::SleepMicros(20000);
    }
    return false;
}

Figures Run(const char* name, const std::string& path, const Options& o, Boards& boards) {
    Figures f;
    Api api;
    if (!Bind(api, path)) return f;
    bench::WatchAllocations(api.library);
    std::uint64_t allocations = 0;
    std::int64_t counted_calls = 0;

    for (int card = tavik::kCardCount - 1; card >= 0; --card) {
        if (!OpenCard(api, card)) {
            std::fprintf(stderr, "%s: card %d did not answer with its board\n", name, card);
            api.close();
            bench::UnloadLibraryFile(api.library);
            return f;
        }
    }
    // Card 0 is current now. A few calls first, so the first measured one finds everything
    // warm.
    for (int i = 0; i < 20; ++i) api.write(i);

    std::vector<std::int64_t> times;
    times.reserve(static_cast<std::size_t>(o.calls));
    Meter m;

    // Write calls; every value must reach the board.
    m.Start();
    for (int i = 0; i < o.calls; ++i) {
        const std::int64_t t0 = tavik::MonotonicMicros();
        api.write(i & 255);
        times.push_back(tavik::MonotonicMicros() - t0);
    }
    m.Stop();
    allocations += m.allocations;
    counted_calls += o.calls;
    f.cpu_us_per_call = static_cast<double>(m.cpu) / o.calls;
    f.cpu_share = m.wall > 0 ? static_cast<double>(m.cpu) / static_cast<double>(m.wall) : 0;
    f.write = Summarize(times);
    tavik::BoardState state{};
    if (!boards.bus->State(boards.slot[0], state) ||
        state.digital_outputs != static_cast<std::uint32_t>((o.calls - 1) & 255)) {
        std::fprintf(stderr, "%s: the board's outputs do not show the last write\n", name);
        ++f.wrong_results;
    }

    // Read calls; the inputs change now and then and every read must show the current ones.
    times.clear();
    m.Start();
    for (int i = 0; i < o.calls; ++i) {
        const std::uint8_t inputs = static_cast<std::uint8_t>((i / 16) & 31);
        if (i % 16 == 0) {
            bench::CountAllocations(false);
            boards.bus->SetDigitalInputs(boards.slot[0], RawInputs(inputs));
            bench::CountAllocations(true);
        }
        const std::int64_t t0 = tavik::MonotonicMicros();
        const std::int32_t got = api.read();
        times.push_back(tavik::MonotonicMicros() - t0);
        if (got != inputs && f.wrong_results++ == 0) {
            std::fprintf(stderr, "%s: read %d, the board's inputs are %d\n", name,
                         static_cast<int>(got), inputs);
        }
    }
    m.Stop();
    allocations += m.allocations;
    counted_calls += o.calls;
    f.read = Summarize(times);

    // Calls per second on card 0.
    const std::int64_t window = static_cast<std::int64_t>(o.rate_seconds * 1e6);
    std::int64_t calls = 0;
    m.Start();
    while (tavik::MonotonicMicros() - m.wall_start < window) {
        api.write(static_cast<std::int32_t>(calls & 255));
        ++calls;
    }
    m.Stop();
    allocations += m.allocations;
    counted_calls += calls;
    f.calls_per_second_one = static_cast<double>(calls) * 1e6 / static_cast<double>(m.wall);

    // Four cards in turn: OpenDevice(n) makes card n current (one exchange, the probe read),
    // then one write on it; both are calls.
    calls = 0;
    m.Start();
    while (tavik::MonotonicMicros() - m.wall_start < window) {
        for (int card = 0; card < tavik::kCardCount; ++card) {
            if (api.open(card) != card && f.wrong_results++ == 0) {
                std::fprintf(stderr, "%s: OpenDevice(%d) lost its board\n", name, card);
            }
            api.write(card);
            calls += 2;
        }
    }
    m.Stop();
    allocations += m.allocations;
    counted_calls += calls;
    f.calls_per_second_four = static_cast<double>(calls) * 1e6 / static_cast<double>(m.wall);
    api.open(0);

    // A board that takes 2 ms to answer: how much of that time the caller spends on the CPU.
    boards.bus->SetAnswerDelay(boards.slot[0], kSlowBoardMicros);
    times.clear();
    m.Start();
    for (int i = 0; i < o.slow_calls; ++i) {
        const std::int64_t t0 = tavik::MonotonicMicros();
        api.write(i & 255);
        times.push_back(tavik::MonotonicMicros() - t0);
    }
    m.Stop();
    boards.bus->SetAnswerDelay(boards.slot[0], 0);
    allocations += m.allocations;
    counted_calls += o.slow_calls;
    f.slow_latency_median = Summarize(times).median;
    f.slow_cpu_us_per_call = static_cast<double>(m.cpu) / o.slow_calls;
    f.slow_cpu_share = m.wall > 0 ? static_cast<double>(m.cpu) / static_cast<double>(m.wall) : 0;

    // The idle server of card 0: nothing is called meanwhile. This thread meanwhile wakes every
    // 10 ms and does nothing else, as a yardstick of what the tick's wake-ups alone cost here.
    const std::int64_t idle_wall = static_cast<std::int64_t>(o.idle_seconds * 1e6);
    const std::int64_t cpu0 = bench::ServerCpuMicros(0);
    const std::int64_t own0 = bench::ThreadCpuMicros();
    const std::int64_t t0 = tavik::MonotonicMicros();
    while (tavik::MonotonicMicros() - t0 < idle_wall) tavik::SleepMicros(10000);
    const std::int64_t cpu1 = bench::ServerCpuMicros(0);
    const std::int64_t own1 = bench::ThreadCpuMicros();
    const std::int64_t elapsed = tavik::MonotonicMicros() - t0;
    if (cpu0 >= 0 && cpu1 >= cpu0 && elapsed > 0) {
        f.idle_server_share = static_cast<double>(cpu1 - cpu0) / static_cast<double>(elapsed);
    }
    if (elapsed > 0) {
        f.sleeper_share = static_cast<double>(own1 - own0) / static_cast<double>(elapsed);
    }

    if (bench::AllocationsCounted() && counted_calls > 0) {
        f.allocations_per_call =
            static_cast<double>(allocations) / static_cast<double>(counted_calls);
    }
    api.close();
    bench::UnloadLibraryFile(api.library);
    f.ran = true;
    return f;
}

double Ratio(double fast, double polled) {
    return polled != 0 ? fast / polled : 0;
}

struct Row {
    const char* key;
    const char* label;
    double Figures::*field;
    double Latency::*latency;
    Latency Figures::*group;
    double scale;  // shown value = field * scale
};

double Value(const Figures& f, const Row& r) {
    const double v = r.group != nullptr ? (f.*(r.group)).*(r.latency) : f.*(r.field);
    return v < 0 ? v : v * r.scale;
}

const Row kRows[] = {
    {"write_median_us", "write call, median (us)", nullptr, &Latency::median, &Figures::write, 1},
    {"write_p99_us", "write call, p99 (us)", nullptr, &Latency::p99, &Figures::write, 1},
    {"write_max_us", "write call, max (us)", nullptr, &Latency::max, &Figures::write, 1},
    {"read_median_us", "read call, median (us)", nullptr, &Latency::median, &Figures::read, 1},
    {"read_p99_us", "read call, p99 (us)", nullptr, &Latency::p99, &Figures::read, 1},
    {"read_max_us", "read call, max (us)", nullptr, &Latency::max, &Figures::read, 1},
    {"calls_per_second_one_card", "calls/s, one card", &Figures::calls_per_second_one, nullptr,
     nullptr, 1},
    {"calls_per_second_four_cards", "calls/s, four cards in turn", &Figures::calls_per_second_four,
     nullptr, nullptr, 1},
    {"client_cpu_us_per_call", "client CPU per call (us)", &Figures::cpu_us_per_call, nullptr,
     nullptr, 1},
    {"client_cpu_percent_of_wall", "client CPU, % of wall", &Figures::cpu_share, nullptr, nullptr,
     100},
    {"slow_board_median_us", "2 ms board: call median (us)", &Figures::slow_latency_median, nullptr,
     nullptr, 1},
    {"slow_board_cpu_us_per_call", "2 ms board: client CPU/call (us)",
     &Figures::slow_cpu_us_per_call, nullptr, nullptr, 1},
    {"slow_board_cpu_percent_of_wall", "2 ms board: client CPU, % of wall",
     &Figures::slow_cpu_share, nullptr, nullptr, 100},
    {"idle_server_percent_of_core", "idle server, % of one core", &Figures::idle_server_share,
     nullptr, nullptr, 100},
    {"bare_100hz_sleeper_percent_of_core", "  yardstick: bare 100 Hz sleeper, %",
     &Figures::sleeper_share, nullptr, nullptr, 100},
    {"heap_allocations_per_call", "heap allocations per call", &Figures::allocations_per_call,
     nullptr, nullptr, 1},
};

void PrintText(const Options& o, const std::string& load_before, const std::string& load_after,
               const Figures& polled, const Figures& fast) {
    std::printf(
        "exchange_compare%s: %d calls per latency figure, %d with the 2 ms board, "
        "%.1f s per rate, %.1f s idle\n",
        o.quick ? " --quick" : "", o.calls, o.slow_calls, o.rate_seconds, o.idle_seconds);
    std::printf("machine before: %s\nmachine after:  %s\n\n", load_before.c_str(),
                load_after.c_str());
    std::printf("%-36s %14s %14s %12s\n", "", "polled", "fast", "fast/polled");
    for (const Row& r : kRows) {
        const double p = Value(polled, r);
        const double f = Value(fast, r);
        char ps[32], fs[32], rs[32];
        std::snprintf(ps, sizeof ps, p < 0 ? "n/a" : "%.2f", p);
        std::snprintf(fs, sizeof fs, f < 0 ? "n/a" : "%.2f", f);
        std::snprintf(rs, sizeof rs, (p <= 0 || f < 0) ? "-" : "%.4f", Ratio(f, p));
        std::printf("%-36s %14s %14s %12s\n", r.label, ps, fs, rs);
    }
}

void PrintJsonFigures(const Figures& f) {
    std::printf("{\"ran\": %s, \"wrong_results\": %d", f.ran ? "true" : "false", f.wrong_results);
    for (const Row& r : kRows) {
        const double v = Value(f, r);
        if (v < 0) {
            std::printf(", \"%s\": null", r.key);
        } else {
            std::printf(", \"%s\": %.3f", r.key, v);
        }
    }
    std::printf("}");
}

void PrintJson(const Options& o, const std::string& load_before, const std::string& load_after,
               const Figures& polled, const Figures& fast) {
    std::printf(
        "{\"quick\": %s, \"calls\": %d, \"slow_calls\": %d, \"rate_seconds\": %.2f, "
        "\"idle_seconds\": %.2f,\n",
        o.quick ? "true" : "false", o.calls, o.slow_calls, o.rate_seconds, o.idle_seconds);
    std::printf(" \"machine_before\": \"%s\", \"machine_after\": \"%s\",\n", load_before.c_str(),
                load_after.c_str());
    std::printf(" \"polled\": ");
    PrintJsonFigures(polled);
    std::printf(",\n \"fast\": ");
    PrintJsonFigures(fast);
    std::printf(",\n \"fast_over_polled\": {");
    const char* sep = "";
    for (const Row& r : kRows) {
        const double p = Value(polled, r);
        const double f = Value(fast, r);
        if (p <= 0 || f < 0) {
            std::printf("%s\"%s\": null", sep, r.key);
        } else {
            std::printf("%s\"%s\": %.6f", sep, r.key, Ratio(f, p));
        }
        sep = ", ";
    }
    std::printf("}}\n");
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--quick") {
            o.quick = true;
            o.calls = 50;
            o.slow_calls = 20;
            o.rate_seconds = 0.2;
            o.idle_seconds = 0.5;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--calls" && has_value) {
            long long calls = 0;
            if (!tavik::ParseIntegerInRange(argv[++i], 1, 100000000, calls)) {
                std::fprintf(stderr, "exchange_compare: --calls must be 1 to 100000000, not '%s'\n",
                             argv[i]);
                return false;
            }
            o.calls = static_cast<int>(calls);
        } else if (a == "--idle-seconds" && has_value) {
            if (!tavik::ParseDecimal(argv[++i], o.idle_seconds) || o.idle_seconds < 0.1 ||
                o.idle_seconds > 3600) {
                std::fprintf(stderr,
                             "exchange_compare: --idle-seconds must be 0.1 to 3600, not '%s'\n",
                             argv[i]);
                return false;
            }
        } else if (a == "--polled" && has_value) {
            o.polled_path = argv[++i];
        } else if (a == "--fast" && has_value) {
            o.fast_path = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: exchange_compare [--quick] [--json] [--calls N] "
                         "[--idle-seconds S] [--polled LIBRARY] [--fast LIBRARY]\n");
            return false;
        }
    }
    const std::string dir = bench::ProgramDirectory();
    if (o.polled_path.empty()) o.polled_path = dir + bench::LibraryFileName("TavikD-polled");
    if (o.fast_path.empty()) o.fast_path = dir + bench::LibraryFileName("TavikD");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;

    // A bus of our own unless one is named, so a user's boards are never disturbed.
    std::string bus_name;
    if (const char* set = std::getenv("TAVIK_SIM_BUS"); set != nullptr && set[0] != '\0') {
        bus_name = set;
    } else {
        bus_name = "TavikBenchBus-" + std::to_string(bench::ProcessId());
        bench::SetEnvironment("TAVIK_SIM_BUS", bus_name.c_str());
    }
    tavik::VirtualBus::Remove(bus_name.c_str());
    tavik::VirtualBus bus;
    if (!bus.Open(bus_name.c_str(), true)) {
        std::fprintf(stderr, "cannot create the virtual bus %s\n", bus_name.c_str());
        return 1;
    }
    Boards boards;
    boards.bus = &bus;
    for (int card = 0; card < tavik::kCardCount; ++card) {
        boards.slot[card] =
            bus.Plug(static_cast<std::uint16_t>(TAVIK_VENDOR_ID), tavik::BoardProductId(card));
    }

    const std::string load_before = bench::MachineLoad();
    const Figures polled = Run("polled", o.polled_path, o, boards);
    // The servers of the first run end on their quit command; give them a moment to go.
    tavik::SleepMicros(300000);
    const Figures fast = Run("fast", o.fast_path, o, boards);
    const std::string load_after = bench::MachineLoad();

    bus.UnplugAll();
    bus.Close();
    tavik::VirtualBus::Remove(bus_name.c_str());

    if (o.json) {
        PrintJson(o, load_before, load_after, polled, fast);
    } else {
        PrintText(o, load_before, load_after, polled, fast);
    }
    const bool ok = polled.ran && fast.ran && polled.wrong_results == 0 && fast.wrong_results == 0;
    return ok ? 0 : 1;
}
