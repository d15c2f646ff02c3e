// End-to-end run of TavikD.dll and the servers on Windows (under wine in CI), as an application
// uses them: LoadLibrary, every function bound by ordinal and by name, virtual boards plugged and
// driven with tavik-sim.exe, output reports checked on the virtual bus.
//
//   wine_e2e <dir>           <dir> holds TavikD.dll, TavikE0..3.exe and tavik-sim.exe
//   wine_e2e --missing <dir> <dir> holds TavikD.dll alone: every start must fail with -2
//   wine_e2e --fake <dir>    <dir> holds TavikD.dll and stand-ins for TavikE0.exe and
//                            TavikE1.exe that never answer: the library must give up on them
//   wine_e2e --found <dir>   <dir> holds TavikD.dll alone, the servers are elsewhere where the
//                            library looks (beside this program, or in the system directory):
//                            they must start
//   wine_e2e --lifetime <dir>  servers end with the application that started them, not with
//                            the library: <dir> as for the full run
//   wine_e2e --orphan <dir>  (started by --lifetime) opens card 0 and ends without CloseDevice
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "probe_util.h"
#include "virtual_bus.h"

using probe::Check;

namespace {

using OpenDeviceFn = std::int32_t(WINAPI*)(std::int32_t);
using VoidFn = void(WINAPI*)();
using IntArgFn = void(WINAPI*)(std::int32_t);
using TwoArgFn = void(WINAPI*)(std::int32_t, std::int32_t);
using IntResultFn = std::int32_t(WINAPI*)();
using IntIntFn = std::int32_t(WINAPI*)(std::int32_t);
using BoolFn = unsigned char(WINAPI*)(std::int32_t);
using ReadAllFn = void(WINAPI*)(std::int32_t*);
using ReadAllAnalogFn = void(WINAPI*)(std::int32_t*, std::int32_t*);

struct Export {
    const char* name;
    int ordinal;
    FARPROC address;
};

Export g_exports[] = {
    {"SetCounterDebounceTime", 1, nullptr},
    {"ResetCounter", 2, nullptr},
    {"ReadCounter", 3, nullptr},
    {"ReadAll", 4, nullptr},
    {"ReadAllDigital", 5, nullptr},
    {"ReadDigitalChannel", 6, nullptr},
    {"SetAllDigital", 7, nullptr},
    {"SetDigitalChannel", 8, nullptr},
    {"ClearAllDigital", 9, nullptr},
    {"ClearDigitalChannel", 10, nullptr},
    {"WriteAllDigital", 11, nullptr},
    {"SetAllAnalog", 12, nullptr},
    {"SetAnalogChannel", 13, nullptr},
    {"ClearAllAnalog", 14, nullptr},
    {"ClearAnalogChannel", 15, nullptr},
    {"OutputAllAnalog", 16, nullptr},
    {"OutputAnalogChannel", 17, nullptr},
    {"ReadAllAnalog", 18, nullptr},
    {"ReadAnalogChannel", 19, nullptr},
    {"CloseDevice", 20, nullptr},
    {"OpenDevice", 21, nullptr},
};

template <typename F>
F Fn(int ordinal) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(g_exports[ordinal - 1].address));
}

struct Api {
    OpenDeviceFn OpenDevice;
    VoidFn CloseDevice;
    IntArgFn WriteAllDigital;
    IntArgFn SetDigitalChannel;
    IntArgFn ClearDigitalChannel;
    TwoArgFn OutputAnalogChannel;
    TwoArgFn SetCounterDebounceTime;
    IntArgFn ResetCounter;
    IntResultFn ReadAllDigital;
    BoolFn ReadDigitalChannel;
    IntIntFn ReadAnalogChannel;
    ReadAllAnalogFn ReadAllAnalog;
    IntIntFn ReadCounter;
    ReadAllFn ReadAll;
};

// Binds all 21 by ordinal and by name; both must give the same address.
bool Bind(HMODULE library, Api* api) {
    bool all = true;
    for (Export& e : g_exports) {
        const FARPROC by_ordinal =
            GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(e.ordinal)));
        const FARPROC by_name = GetProcAddress(library, e.name);
        e.address = by_ordinal;
        all = all && by_ordinal != nullptr && by_ordinal == by_name;
        if (by_ordinal == nullptr || by_ordinal != by_name) {
            Check(false, std::string("bind ") + e.name + " @" + std::to_string(e.ordinal),
                  by_ordinal == nullptr ? "no function at the ordinal"
                                        : "name and ordinal give different addresses");
        }
    }
    Check(all, "all 21 functions bound by ordinal, each the same address as by name");
    if (!all) return false;
    api->SetCounterDebounceTime = Fn<TwoArgFn>(1);
    api->ResetCounter = Fn<IntArgFn>(2);
    api->ReadCounter = Fn<IntIntFn>(3);
    api->ReadAll = Fn<ReadAllFn>(4);
    api->ReadAllDigital = Fn<IntResultFn>(5);
    api->ReadDigitalChannel = Fn<BoolFn>(6);
    api->SetDigitalChannel = Fn<IntArgFn>(8);
    api->ClearDigitalChannel = Fn<IntArgFn>(10);
    api->WriteAllDigital = Fn<IntArgFn>(11);
    api->OutputAnalogChannel = Fn<TwoArgFn>(17);
    api->ReadAllAnalog = Fn<ReadAllAnalogFn>(18);
    api->ReadAnalogChannel = Fn<IntIntFn>(19);
    api->CloseDevice = Fn<VoidFn>(20);
    api->OpenDevice = Fn<OpenDeviceFn>(21);
    return true;
}

std::string g_dir;

// Runs tavik-sim.exe with `arguments`; returns its standard output, or "" with a failed check.
std::string Sim(const std::string& arguments) {
    DWORD code = 1;
    std::string out;
    const bool ran =
        probe::Run("\"" + g_dir + "\\tavik-sim.exe\" " + arguments, 20000, &code, &out);
    if (!ran || code != 0) {
        Check(false, "tavik-sim " + arguments, "exit status " + std::to_string(code));
        return std::string();
    }
    return out;
}

double Millis(LARGE_INTEGER from, LARGE_INTEGER to) {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// The example of the output report table: each call and the 9 bytes it must send.
struct ReportStep {
    const char* call;
    unsigned char report[tavik::kReportBytes];
};
const ReportStep kReportSteps[] = {
    {"WriteAllDigital(129)", {0x00, 0x05, 0x81, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
    {"SetDigitalChannel(2)", {0x00, 0x05, 0x83, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
    {"OutputAnalogChannel(2, 200)", {0x00, 0x05, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x04}},
    {"SetCounterDebounceTime(2, 343)", {0x00, 0x02, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
    {"ResetCounter(1)", {0x00, 0x03, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
    {"ClearDigitalChannel(1)", {0x00, 0x05, 0x82, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
};

void RunReportSequence(const Api& api) {
    api.WriteAllDigital(129);
    api.SetDigitalChannel(2);
    api.OutputAnalogChannel(2, 200);
    api.SetCounterDebounceTime(2, 343);  // debounce value 50
    api.ResetCounter(1);
    api.ClearDigitalChannel(1);
}

// The server's main window: Form1 of class TForm1 at (3, 3), 113 by 28 as designed, with
// ListBox1 showing the board record; hidden once the block is claimed. The system makes an
// overlapped window at least its minimum tracking size, which depends on its fonts, caption
// buttons and DPI, so the size is checked against what the server asked for within that rule.
void CheckServerWindow(const char* record) {
    const HWND form = FindWindowA("TForm1", "Form1");
    if (!Check(form != nullptr, "server window Form1 of class TForm1 exists")) return;
    Check(!IsWindowVisible(form), "Form1 is hidden after the claim");
    RECT rect{};
    GetWindowRect(form, &rect);
    const long width = std::max<long>(113, GetSystemMetrics(SM_CXMINTRACK));
    const long height = std::max<long>(28, GetSystemMetrics(SM_CYMINTRACK));
    Check(rect.left == 3 && rect.top == 3 && rect.right - rect.left == width &&
              rect.bottom - rect.top == height,
          "Form1 at (3, 3), 113 by 28 (or the system's minimum tracking size, " +
              std::to_string(width) + " by " + std::to_string(height) + ")",
          std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
              std::to_string(rect.right - rect.left) + "x" +
              std::to_string(rect.bottom - rect.top));
    const HWND list = FindWindowExA(form, nullptr, "ListBox", nullptr);
    if (!Check(list != nullptr, "Form1 has the ListBox1 child")) return;
    const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
    // Read as wide text: the list box lives in the server's process, and only the wide form of
    // the message is carried across processes alike everywhere.
    std::string line;
    if (count == 1) {
        wchar_t text[64] = {};
        if (SendMessageW(list, LB_GETTEXTLEN, 0, 0) < static_cast<LRESULT>(std::size(text))) {
            SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
            for (const wchar_t* c = text; *c != L'\0'; ++c) {
                line += *c < 128 ? static_cast<char>(*c) : '?';
            }
        }
    }
    if (record == nullptr) {
        Check(count == 0, "ListBox1 is empty without a board", std::to_string(count) + " lines");
    } else {
        Check(count == 1 && line == record, std::string("ListBox1 shows \"") + record + "\"",
              std::to_string(count) + " lines, \"" + line + "\"");
    }
}

int RunFull(HMODULE library) {
    Api api{};
    if (!Bind(library, &api)) return 1;

    // The bus outlives each tavik-sim run: a board plugged by one run is seen by the next one,
    // while no other process holds the bus.
    Sim("unplug --all");
    Sim("plug 1");
    const std::string shown = Sim("show");
    Check(shown.find("product 0x5501") != std::string::npos,
          "a board plugged by one tavik-sim run is there for the next", shown);

    tavik::VirtualBus bus;
    char bus_name[64];
    tavik::VirtualBus::DefaultName(bus_name, sizeof bus_name);
    if (!Check(bus.Open(true), std::string("virtual bus ") + bus_name + " opened")) return 1;
    bus.UnplugAll();

    // No board: the server starts, nothing answers.
    {
        const LARGE_INTEGER start = Now();
        const std::int32_t result = api.OpenDevice(0);
        Check(result == -1, "OpenDevice(0) without a board returns -1",
              std::to_string(result) + " after " +
                  std::to_string(static_cast<int>(Millis(start, Now()))) + " ms");
    }
    Check(probe::CountProcesses("TavikE0.exe") == 1, "one TavikE0.exe runs after OpenDevice(0)");
    CheckServerWindow(nullptr);
    api.CloseDevice();
    Check(probe::WaitNoProcess("TavikE0.exe", 5000), "TavikE0.exe ends after CloseDevice");

    // A board at card 0, plugged with tavik-sim.exe before the server starts.
    const std::string plugged = Sim("plug 0");
    const int slot = std::atoi(plugged.c_str());
    if (!Check(!plugged.empty() && bus.Present(slot), "tavik-sim plug 0 gives a present slot",
               plugged)) {
        return 1;
    }
    Check(api.OpenDevice(0) == 0, "OpenDevice(0) with a board returns 0");
    Check(api.OpenDevice(-1) == 0, "OpenDevice(-1) acts as OpenDevice(0) and probes again");
    Check(probe::CountProcesses("TavikE0.exe") == 1, "the repeated OpenDevice started no server");
    char record[48];
    std::snprintf(record, sizeof record, "Device VID=%X PID=5500",
                  static_cast<unsigned>(TAVIK_VENDOR_ID));
    CheckServerWindow(record);

    // The output reports of the example table, byte for byte and nothing else.
    bus.ClearReports(slot);
    RunReportSequence(api);
    unsigned char log[tavik::kReportLogEntries][tavik::kReportBytes];
    std::uint32_t total = 0;
    const int n = bus.Reports(slot, log, tavik::kReportLogEntries, &total);
    Check(n == 6, "six output reports reach the board", std::to_string(n) + " logged");
    for (int i = 0; i < 6 && i < n; ++i) {
        const bool same = std::memcmp(log[i], kReportSteps[i].report, tavik::kReportBytes) == 0;
        Check(same,
              std::string("report of ") + kReportSteps[i].call + " is " +
                  probe::Hex(kReportSteps[i].report, tavik::kReportBytes),
              "got " + probe::Hex(log[i], tavik::kReportBytes));
    }

    // Inputs set with tavik-sim.exe and read back through every read function.
    Sim("set " + std::to_string(slot) + " inputs 0x51");
    Sim("set " + std::to_string(slot) + " analog 1 77");
    Sim("set " + std::to_string(slot) + " analog 2 200");
    Sim("set " + std::to_string(slot) + " counter 1 4660");
    Sim("set " + std::to_string(slot) + " counter 2 65535");
    Check(api.ReadAllDigital() == 13, "ReadAllDigital decodes raw 0x51 as 13");
    const unsigned char expected_channels[5] = {1, 0, 1, 1, 0};
    for (int c = 1; c <= 5; ++c) {
        const unsigned char got = api.ReadDigitalChannel(c);
        Check(got == expected_channels[c - 1],
              "ReadDigitalChannel(" + std::to_string(c) + ") is " +
                  std::to_string(expected_channels[c - 1]),
              "got " + std::to_string(got));
    }
    Check(api.ReadAnalogChannel(1) == 77 && api.ReadAnalogChannel(2) == 200,
          "ReadAnalogChannel gives 77 and 200");
    std::int32_t a1 = -1;
    std::int32_t a2 = -1;
    api.ReadAllAnalog(&a1, &a2);
    Check(a1 == 77 && a2 == 200, "ReadAllAnalog gives 77 and 200");
    Check(api.ReadCounter(1) == 4660 && api.ReadCounter(2) == 65535,
          "ReadCounter gives 4660 and 65535");
    std::int32_t all[8];
    std::fill(std::begin(all), std::end(all), -1);
    api.ReadAll(all);
    const std::int32_t expected_all[8] = {0x51, 1, 77, 200, 0x34, 0x12, 0xFF, 0xFF};
    Check(std::equal(std::begin(all), std::end(all), std::begin(expected_all)),
          "ReadAll gives 51 01 4D C8 34 12 FF FF (hex)");
    // A null address receives nothing; the other one of ReadAllAnalog still gets its value.
    api.ReadAll(nullptr);
    a1 = -1;
    a2 = -1;
    api.ReadAllAnalog(nullptr, &a2);
    api.ReadAllAnalog(&a1, nullptr);
    api.ReadAllAnalog(nullptr, nullptr);
    Check(a1 == 77 && a2 == 200,
          "ReadAll and ReadAllAnalog with null addresses store nothing there");

    // The exchange time, as a figure only (it follows the machine's load): one read command per
    // call. What is checked is that every call got the board's answer.
    std::vector<double> times;
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
        const LARGE_INTEGER start = Now();
        answered += api.ReadAllDigital() == 13 ? 1 : 0;
        times.push_back(Millis(start, Now()));
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "exchange time under this system: median %.2f ms, 90th percentile %.2f ms, "
        "max %.2f ms (%zu calls)\n",
        times[times.size() / 2], times[times.size() * 9 / 10], times.back(), times.size());
    Check(answered == 200, "each of 200 reads in a row gives the board's inputs",
          std::to_string(answered) + " did");

    // Unplugged: the probe repeats the last address the server read.
    Sim("unplug " + std::to_string(slot));
    Sleep(200);
    Check(api.OpenDevice(0) == 0, "OpenDevice(0) after unplugging repeats the last address");

    // Card 3 by clamping, with its own board.
    const std::string plugged3 = Sim("plug 3");
    Check(!plugged3.empty(), "tavik-sim plug 3 gives a slot", plugged3);
    Check(api.OpenDevice(7) == 3, "OpenDevice(7) opens card 3 and returns 3");
    Check(probe::CountProcesses("TavikE3.exe") == 1, "TavikE3.exe runs beside TavikE0.exe");
    Check(api.OpenDevice(0) == 0, "OpenDevice(0) makes card 0 current again");

    api.CloseDevice();
    Check(probe::WaitNoProcess("TavikE0.exe", 5000) && probe::WaitNoProcess("TavikE3.exe", 5000),
          "every server ends after CloseDevice");
    const LARGE_INTEGER start = Now();
    const std::int32_t after = api.ReadAllDigital();
    // Far below the library's 5 s bound, which a call that waited would take.
    Check(after == 0 && Millis(start, Now()) < 1000.0,
          "after CloseDevice a read returns 0 without waiting");
    bus.UnplugAll();
    return 0;
}

int RunMissing(HMODULE library) {
    Api api{};
    if (!Bind(library, &api)) return 1;
    // The working directory holds the servers; the library must not take them from there.
    Check(api.OpenDevice(0) == -2, "OpenDevice(0) without servers beside the DLL returns -2");
    Check(probe::CountProcesses("TavikE0.exe") == 0,
          "no server started from the working directory");
    const LARGE_INTEGER start = Now();
    api.WriteAllDigital(255);
    const std::int32_t digital = api.ReadAllDigital();
    const std::int32_t analog = api.ReadAnalogChannel(1);
    Check(digital == 0 && analog == 0 && Millis(start, Now()) < 1000.0,
          "functions on a card that did not start return at once and read 0");
    Check(api.OpenDevice(3) == -2, "OpenDevice(3) without servers returns -2");
    api.CloseDevice();
    return 0;
}

// Servers that never answer: one that ends at once is noticed quickly, one that hangs is given
// up on after the library's bound and ended by it. Either way OpenDevice reports -2.
int RunFake(HMODULE library) {
    Api api{};
    if (!Bind(library, &api)) return 1;
    SetEnvironmentVariableA("TAVIK_FAKE_SERVER", "quit");
    LARGE_INTEGER start = Now();
    std::int32_t result = api.OpenDevice(0);
    double took = Millis(start, Now());
    // Early means before the library's 5 s answer bound, with room for a slow process start.
    Check(result == -2 && took < 4500.0, "a server that ends without answering: -2, noticed early",
          std::to_string(result) + " after " + std::to_string(static_cast<int>(took)) + " ms");
    const std::int32_t read = api.ReadAllDigital();
    Check(read == 0, "its card then counts as not started: reads give 0");

    SetEnvironmentVariableA("TAVIK_FAKE_SERVER", "hang");
    start = Now();
    result = api.OpenDevice(1);
    took = Millis(start, Now());
    // It never takes its card, so the library's start bound (20 s) applies.
    Check(result == -2 && took >= 15000.0 && took < 40000.0,
          "a server that never answers: -2 after the start bound",
          std::to_string(result) + " after " + std::to_string(static_cast<int>(took)) + " ms");
    Check(probe::WaitNoProcess("TavikE1.exe", 5000), "the library ended the silent server");
    api.CloseDevice();
    return 0;
}

// The servers are not beside the DLL but where the library looks next: they start.
int RunFound(HMODULE library) {
    Api api{};
    if (!Bind(library, &api)) return 1;
    Check(api.OpenDevice(0) == -1, "OpenDevice(0) starts the server found there (no board: -1)");
    Check(probe::CountProcesses("TavikE0.exe") == 1, "one TavikE0.exe runs");
    api.CloseDevice();
    Check(probe::WaitNoProcess("TavikE0.exe", 5000), "TavikE0.exe ends after CloseDevice");
    return 0;
}

// An application that ends without CloseDevice takes its servers with it; a library unloaded
// without CloseDevice in an application that goes on leaves them running.
int RunLifetime(HMODULE& library) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (!Check(length > 0 && length < sizeof self, "own program path")) return 1;
    DWORD code = 1;
    std::string out;
    const bool ran =
        probe::Run("\"" + std::string(self) + "\" --orphan \"" + g_dir + "\"", 60000, &code, &out);
    Check(ran && code == 0 && out.find("open -1") != std::string::npos,
          "an application opens card 0 and ends without CloseDevice", out);
    Check(probe::WaitNoProcess("TavikE0.exe", 5000), "its server ends after it");

    Api api{};
    if (!Bind(library, &api)) return 1;
    Check(api.OpenDevice(1) == -1, "OpenDevice(1) starts a server");
    FreeLibrary(library);  // without CloseDevice
    Sleep(1000);
    Check(probe::CountProcesses("TavikE1.exe") == 1,
          "the library unloaded without CloseDevice leaves its server running");
    library = LoadLibraryA((g_dir + "\\TavikD.dll").c_str());
    if (!Check(library != nullptr, "LoadLibrary again") || !Bind(library, &api)) return 1;
    Check(api.OpenDevice(1) == -1, "the next load starts a server of its own");
    api.CloseDevice();
    Check(probe::WaitNoProcess("TavikE1.exe", 5000), "both servers of card 1 end");
    return 0;
}

int RunOrphan(HMODULE library) {
    Api api{};
    if (!Bind(library, &api)) return 1;
    std::printf("open %d\n", static_cast<int>(api.OpenDevice(0)));
    std::fflush(stdout);
    ExitProcess(0);  // as an application that never calls CloseDevice
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (!(argc == 2 || mode == "--missing" || mode == "--fake" || mode == "--found" ||
          mode == "--lifetime" || mode == "--orphan")) {
        std::fprintf(stderr,
                     "usage: wine_e2e [--missing | --fake | --found | --lifetime] "
                     "<directory of TavikD.dll>\n");
        return 2;
    }
    g_dir = argv[argc - 1];
    const std::string dll = g_dir + "\\TavikD.dll";
    HMODULE library = LoadLibraryA(dll.c_str());
    if (!Check(library != nullptr, "LoadLibrary " + dll,
               "error " + std::to_string(GetLastError()))) {
        return 1;
    }
    char loaded[MAX_PATH];
    GetModuleFileNameA(library, loaded, sizeof loaded);
    if (mode == "--orphan") return RunOrphan(library);
    Check(std::strstr(loaded, "TavikD.dll") != nullptr, std::string("loaded ") + loaded);

    const char* name = "end to end";
    if (mode == "--missing") {
        name = "missing servers";
        RunMissing(library);
    } else if (mode == "--fake") {
        name = "silent servers";
        RunFake(library);
    } else if (mode == "--found") {
        name = "servers found elsewhere";
        RunFound(library);
    } else if (mode == "--lifetime") {
        name = "server lifetime";
        RunLifetime(library);
    } else {
        RunFull(library);
    }
    if (library != nullptr) FreeLibrary(library);
    std::printf("%s: %d failed\n", name, probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
