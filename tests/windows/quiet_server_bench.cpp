// Benchmark: the library's wait against a server that never sets the answer signal (the stand-in
// server in its "serve" mode: one command per 10 ms tick, no doorbell, no signal), side by side
// with the polled build of the library, which only loads CommandWord. Prints the call latency of
// each, the ratio of the medians and the calling thread's CPU share; it never fails on time.
//
//   quiet_server_bench <dir> [calls]   <dir> holds TavikD.dll, TavikD-polled.dll and the
//                                      stand-in as TavikE0.exe
//
// Exit status 1 when a library cannot be loaded or the stand-in does not start.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using OpenDeviceFn = std::int32_t(WINAPI*)(std::int32_t);
using CloseDeviceFn = void(WINAPI*)();
using WriteFn = void(WINAPI*)(std::int32_t);

struct Figures {
    bool ran = false;
    double median_ms = 0;
    double p90_ms = 0;
    double max_ms = 0;
    double cpu_share = 0;  // the calling thread's CPU time over the wall time of the calls
};

// User and kernel time of the calling thread, in 100 ns units.
std::uint64_t ThreadCpu() {
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto value = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
}

double Millis(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

Figures Measure(const std::string& dll, int calls) {
    Figures f;
    const HMODULE library = LoadLibraryA(dll.c_str());
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", dll.c_str(), GetLastError());
        return f;
    }
    const auto open = reinterpret_cast<OpenDeviceFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "OpenDevice")));
    const auto close = reinterpret_cast<CloseDeviceFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "CloseDevice")));
    const auto write = reinterpret_cast<WriteFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "WriteAllDigital")));
    if (open == nullptr || close == nullptr || write == nullptr) {
        std::fprintf(stderr, "%s lacks an exported function\n", dll.c_str());
        FreeLibrary(library);
        return f;
    }
    // The stand-in reads no board: its inputs stay 0, so the probe gives -1.
    const std::int32_t opened = open(0);
    if (opened != -1) {
        std::fprintf(stderr, "%s: OpenDevice(0) gave %d, not -1\n", dll.c_str(), opened);
        close();
        FreeLibrary(library);
        return f;
    }
    for (int i = 0; i < 5; ++i) write(i);  // in step with the stand-in's tick
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(calls));
    const std::uint64_t cpu_start = ThreadCpu();
    LARGE_INTEGER wall_start;
    QueryPerformanceCounter(&wall_start);
    for (int i = 0; i < calls; ++i) {
        LARGE_INTEGER t0;
        LARGE_INTEGER t1;
        QueryPerformanceCounter(&t0);
        write(i & 255);
        QueryPerformanceCounter(&t1);
        times.push_back(Millis(t0, t1));
    }
    LARGE_INTEGER wall_end;
    QueryPerformanceCounter(&wall_end);
    const double cpu_ms = static_cast<double>(ThreadCpu() - cpu_start) / 10000.0;
    const double wall_ms = Millis(wall_start, wall_end);
    close();
    FreeLibrary(library);
    std::sort(times.begin(), times.end());
    f.ran = true;
    f.median_ms = times[times.size() / 2];
    f.p90_ms = times[times.size() * 9 / 10];
    f.max_ms = times.back();
    f.cpu_share = wall_ms > 0 ? cpu_ms / wall_ms : 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quiet_server_bench <dir> [calls]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int calls = argc == 3 ? std::max(10, std::atoi(argv[2])) : 300;
    SetEnvironmentVariableA("TAVIK_FAKE_SERVER", "serve");
    // Twice each, in turn, so a change in the machine's load touches both alike.
    Figures polled[2];
    Figures fast[2];
    for (int round = 0; round < 2; ++round) {
        polled[round] = Measure(dir + "\\TavikD-polled.dll", calls);
        fast[round] = Measure(dir + "\\TavikD.dll", calls);
        if (!polled[round].ran || !fast[round].ran) return 1;
    }
    std::printf("write call against a server that never signals (%d calls per run):\n", calls);
    std::printf("%-6s %-28s %-28s %-12s %s\n", "run", "polled median / p90 / max",
                "TavikD median / p90 / max", "TavikD/polled", "caller's CPU, polled / TavikD");
    for (int round = 0; round < 2; ++round) {
        const Figures& p = polled[round];
        const Figures& q = fast[round];
        std::printf(
            "%-6d %6.2f / %6.2f / %6.2f ms   %6.2f / %6.2f / %6.2f ms   %-12.3f %.0f%% / %.0f%%\n",
            round + 1, p.median_ms, p.p90_ms, p.max_ms, q.median_ms, q.p90_ms, q.max_ms,
            q.median_ms / p.median_ms, p.cpu_share * 100, q.cpu_share * 100);
    }
    return 0;
}
