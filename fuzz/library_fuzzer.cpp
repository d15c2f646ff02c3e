// Drives the 21 exported functions with arbitrary arguments, in arbitrary order, against live
// servers and four virtual boards, and after every call compares the boards and the results
// with the reference model. Board inputs and the boards' fault switches change between calls.
//
// The servers keep running from one input to the next (starting one per input would leave little
// time for anything else), and so does the model; a failure therefore prints the calls that led
// to it, across inputs.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_input.h"
#include "system_driver.h"

namespace {

using tavik::FuzzInput;

tavik::SystemDriver* g_driver = nullptr;

// The most recent steps, printed when a difference shows.
struct Step {
    int op;
    int card;
    std::int32_t a;
    std::int32_t b;
};
constexpr int kHistory = 96;
Step g_history[kHistory];
long g_steps = 0;
long g_calls = 0;  // exported calls made and compared

// Operations past the 21 exports (0..20) act on the boards.
enum BoardOp {
    kSetInputs = tavik::kExportCount,
    kSetAnalogInput,
    kSetCounter,
    kReadFails,
    kWriteFails,
    kReadTimesOut,
    kOpCount,
};

// A call taking this long means a wait that did not end as it should.
constexpr std::int64_t kHangMicros = 2000000;

void PrintStep(const Step& s) {
    if (s.op < tavik::kExportCount) {
        std::fprintf(stderr, "  %s(%d, %d)\n", tavik::ExportName(s.op), s.a, s.b);
        return;
    }
    static const char* const kBoardOps[] = {"set inputs", "set analog input", "set counter",
                                            "read fails", "write fails",      "read times out"};
    std::fprintf(stderr, "  board %d: %s %d %d\n", s.card, kBoardOps[s.op - tavik::kExportCount],
                 s.a, s.b);
}

[[noreturn]] void Report(const char* what) {
    std::fprintf(stderr, "\n==== library fuzzer: %s\n==== after %ld steps; the last ones:\n", what,
                 g_steps);
    const long first = g_steps > kHistory ? g_steps - kHistory : 0;
    for (long i = first; i < g_steps; ++i) PrintStep(g_history[i % kHistory]);
    // The servers would outlive the abort (and hold this process's output open).
    for (int card = 0; card < tavik::ReferenceModel::kCards; ++card) {
        for (long pid = tavik::FindServerChild(card); pid > 0; pid = tavik::FindServerChild(card)) {
            if (!tavik::KillAndAwaitEnd(pid, 2000)) break;
        }
    }
    std::abort();
}

void Record(int op, int card, std::int32_t a, std::int32_t b) {
    g_history[g_steps % kHistory] = Step{op, card, a, b};
    ++g_steps;
}

void ClearFaults() {
    for (int card = 0; card < tavik::ReferenceModel::kCards; ++card) {
        for (tavik::Fault f :
             {tavik::Fault::ReadFail, tavik::Fault::WriteFail, tavik::Fault::ReadTimeout}) {
            g_driver->SetFault(card, f, false);
        }
    }
}

// The servers' sanitizer reports go to files here (the servers are other processes: a report
// that ends one after it has acknowledged its last command would otherwise go unseen).
char g_report_dir[64] = {};

void CheckServerReports() {
    DIR* dir = opendir(g_report_dir);
    if (dir == nullptr) return;
    char path[512] = {};
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "%s/%s", g_report_dir, entry->d_name);
        break;
    }
    closedir(dir);
    if (path[0] == '\0') return;
    if (FILE* file = std::fopen(path, "r")) {
        char line[512];
        std::fprintf(stderr, "==== %s:\n", path);
        for (int i = 0; i < 40 && std::fgets(line, sizeof line, file) != nullptr; ++i)
            std::fputs(line, stderr);
        std::fclose(file);
    }
    Report("a server reported an error");
}

void Shutdown() {
    if (g_driver == nullptr) return;
    std::fprintf(stderr,
                 "library fuzzer: %ld exported calls compared with the model, %ld board steps\n",
                 g_calls, g_steps - g_calls);
    g_driver->Stop();
    delete g_driver;
    g_driver = nullptr;
    // The servers end on their own after the quit command; give them the time to report.
    usleep(300000);
    CheckServerReports();
    rmdir(g_report_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A bus of our own unless the caller chose one; the servers find it through the environment.
    if (std::getenv("TAVIK_SIM_BUS") == nullptr) {
        char name[48];
        std::snprintf(name, sizeof name, "TavikFuzzBus-%d", static_cast<int>(getpid()));
        setenv("TAVIK_SIM_BUS", name, 1);
    }
    // This process read its own sanitizer options at start; these reach only the servers.
    std::snprintf(g_report_dir, sizeof g_report_dir, "/tmp/tavik-fuzz-reports-XXXXXX");
    if (mkdtemp(g_report_dir) == nullptr)
        Report("cannot make a directory for the servers' reports");
    char options[256];
    std::snprintf(options, sizeof options, "log_path=%s/server:halt_on_error=1", g_report_dir);
    setenv("ASAN_OPTIONS", options, 1);
    std::snprintf(options, sizeof options, "log_path=%s/server:halt_on_error=1:print_stacktrace=1",
                  g_report_dir);
    setenv("UBSAN_OPTIONS", options, 1);

    g_driver = new tavik::SystemDriver;
    if (!g_driver->Start(static_cast<std::uint16_t>(TAVIK_VENDOR_ID))) Report(g_driver->Error());
    std::atexit(Shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    while (!in.empty()) {
        const int op = in.Byte() % kOpCount;
        if (op < tavik::kExportCount) {
            const std::int32_t a = in.Argument();
            const std::int32_t b = in.Argument();
            Record(op, g_driver->model().CurrentCard(), a, b);
            if (!g_driver->Call(op, a, b)) Report(g_driver->Error());
            ++g_calls;
            if (g_driver->LongestCallMicros() > kHangMicros)
                Report("a call did not return in time");
            continue;
        }
        const int card = in.Byte() % tavik::ReferenceModel::kCards;
        const std::uint8_t x = in.Byte();
        const std::uint8_t y = in.Byte();
        Record(op, card, x, y);
        switch (op) {
            case kSetInputs:
                g_driver->SetDigitalInputs(card, x);
                break;
            case kSetAnalogInput:
                g_driver->SetAnalogInput(card, 1 + (y & 1), x);
                break;
            case kSetCounter:
                g_driver->SetCounter(card, 1 + (y & 1), static_cast<std::uint16_t>(x | (y << 8)));
                break;
            case kReadFails:
                g_driver->SetFault(card, tavik::Fault::ReadFail, x & 1);
                break;
            case kWriteFails:
                g_driver->SetFault(card, tavik::Fault::WriteFail, x & 1);
                break;
            case kReadTimesOut:
                g_driver->SetFault(card, tavik::Fault::ReadTimeout, x & 1);
                break;
        }
    }
    // Faults belong to the input that set them.
    ClearFaults();
    CheckServerReports();
    return 0;
}
