// The test that runs inside a guest on a real Linux kernel (booted by ci.sh): boards emulated at
// the kernel's HID layer (/dev/uhid), the real library, and the real servers it starts, which
// find the boards through hidraw. It prints what it checks, latency figures and one result line.
//
//   tavik-kernel-test          the checks, as root
//   tavik-kernel-test --user N  the server used by user N, who has (or lacks) access to the node
//   tavik-kernel-test --udev-user N  the same with udevd running, through a replug
//
// The library is loaded with dlopen, after any change of user, so that its share blocks belong to
// the user that runs it.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TavikD.h"
#include "hid_backend_hidraw.h"
#include "uhid_board.h"

#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

int g_failures = 0;

void Check(bool ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("%s ", ok ? "  ok  " : "  FAIL");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
    if (!ok) ++g_failures;
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string Hex(const Report& r) {
    std::string s;
    char byte[4];
    for (std::uint8_t b : r) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        s += byte;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::string Hex(const std::vector<Report>& reports) {
    std::string s;
    for (const Report& r : reports) {
        s += '[';
        s += Hex(r);
        s += ']';
    }
    return s.empty() ? "(none)" : s;
}

// The library's functions, looked up after loading it.
struct Library {
    void* handle = nullptr;
    decltype(&::OpenDevice) OpenDevice;
    decltype(&::CloseDevice) CloseDevice;
    decltype(&::WriteAllDigital) WriteAllDigital;
    decltype(&::SetDigitalChannel) SetDigitalChannel;
    decltype(&::ClearDigitalChannel) ClearDigitalChannel;
    decltype(&::ReadDigitalChannel) ReadDigitalChannel;
    decltype(&::ReadAllDigital) ReadAllDigital;
    decltype(&::OutputAnalogChannel) OutputAnalogChannel;
    decltype(&::OutputAllAnalog) OutputAllAnalog;
    decltype(&::ReadAnalogChannel) ReadAnalogChannel;
    decltype(&::ReadCounter) ReadCounter;
    decltype(&::ResetCounter) ResetCounter;
    decltype(&::SetCounterDebounceTime) SetCounterDebounceTime;
    decltype(&::ReadAll) ReadAll;

    template <typename F>
    bool Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f) std::printf("  FAIL symbol %s missing\n", name);
        return f != nullptr;
    }

    bool Load() {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.rfind('/'));
        std::string path = dir + "/libTavikD.so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::printf("  FAIL dlopen %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        // Every name is tried, so one run reports all that are missing.
        bool bound = Bind(OpenDevice, "OpenDevice");
        bound = Bind(CloseDevice, "CloseDevice") && bound;
        bound = Bind(WriteAllDigital, "WriteAllDigital") && bound;
        bound = Bind(SetDigitalChannel, "SetDigitalChannel") && bound;
        bound = Bind(ClearDigitalChannel, "ClearDigitalChannel") && bound;
        bound = Bind(ReadDigitalChannel, "ReadDigitalChannel") && bound;
        bound = Bind(ReadAllDigital, "ReadAllDigital") && bound;
        bound = Bind(OutputAnalogChannel, "OutputAnalogChannel") && bound;
        bound = Bind(OutputAllAnalog, "OutputAllAnalog") && bound;
        bound = Bind(ReadAnalogChannel, "ReadAnalogChannel") && bound;
        bound = Bind(ReadCounter, "ReadCounter") && bound;
        bound = Bind(ResetCounter, "ResetCounter") && bound;
        bound = Bind(SetCounterDebounceTime, "SetCounterDebounceTime") && bound;
        return Bind(ReadAll, "ReadAll") && bound;
    }
};

bool StartBoard(UhidBoard& board, std::uint16_t product, int interval_us = 1000) {
    UhidBoard::Options options;
    options.vendor_id = TAVIK_VENDOR_ID;
    options.product_id = product;
    options.interval_us = interval_us;
    options.realtime = true;
    bool ok = board.Start(options);
    Check(ok, "board %04X:%04X plugged at %s %s", TAVIK_VENDOR_ID, product, board.Node().c_str(),
          ok ? "" : board.Error().c_str());
    return ok;
}

// Lets the board send a few reports so that a value just set is in what the server reads next.
void LetReportsPass(UhidBoard& board, int reports = 3) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    std::uint64_t until = board.ReportsSent() + static_cast<std::uint64_t>(reports);
    while (board.ReportsSent() < until && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Polls `read` until it gives `want` or `timeout_ms` passes; true when it did.
template <typename F>
bool Eventually(F read, int want, int timeout_ms, int* last) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        *last = read();
        if (*last == want) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A plug reaches a server as a uevent and runs a discovery pass, which releases the held board
// and takes it again: its node is closed and opened once more, which the board sees.
bool ServerRetook(UhidBoard& held, std::uint64_t opens_before) {
    return held.WaitOpens(opens_before + 1, 5000);
}

struct Stats {
    double mean = 0, median = 0, max = 0;
};

Stats Summarize(std::vector<double> ms) {
    Stats s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    for (double v : ms) s.mean += v;
    s.mean /= static_cast<double>(ms.size());
    s.median = ms[ms.size() / 2];
    s.max = ms.back();
    return s;
}

void PrintFigure(const char* what, const Stats& s, std::size_t n) {
    Say("FIGURE %-44s mean %7.3f ms  median %7.3f ms  max %7.3f ms  (n=%zu)", what, s.mean,
        s.median, s.max, n);
}

// Checks the output reports a board received against the expected ones, byte for byte.
void ExpectOutputs(UhidBoard& board, const std::vector<Report>& expected, const char* what) {
    bool arrived = board.WaitOutputs(expected.size(), 3000);
    // Anything more that was going to come has come within a few ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Report> got = board.TakeOutputs();
    Check(arrived && got == expected, "%s: got %s", what, Hex(got).c_str());
    if (got != expected) Say("         want %s", Hex(expected).c_str());
}

void ExpectNoOutputs(UhidBoard& board, const char* what) {
    board.WaitOutputs(1, 300);
    std::vector<Report> got = board.TakeOutputs();
    Check(got.empty(), "%s: %s", what, Hex(got).c_str());
}

void RawLatency() {
    // A board no server takes (card 3 is never opened here), measured through the backend alone.
    UhidBoard board;
    if (!StartBoard(board, 0x5503)) return;
    auto backend = MakeHidrawBackend();
    std::vector<HidDeviceInfo> devices;
    backend->List(devices);
    const HidDeviceInfo* found = nullptr;
    for (const HidDeviceInfo& d : devices) {
        if (d.path == board.Node()) found = &d;
    }
    Check(found && found->vendor_id == TAVIK_VENDOR_ID && found->product_id == 0x5503,
          "the backend lists the board with its ids from HID_ID");
    if (!found) return;
    auto handle = backend->Open(*found);
    Check(handle != nullptr, "the backend opens %s", found->path.c_str());
    if (!handle) return;
    Check(handle->InputReportLength() == 9, "input report length from the descriptor: %zu",
          handle->InputReportLength());
    constexpr int kRounds = 200;
    std::vector<double> write_ms, delivered_ms, read_ms;
    bool all_ok = true;
    for (int i = 0; i < kRounds; ++i) {
        Report out = {0, 5, static_cast<std::uint8_t>(i), 0, 0, 0, 0, 4, 4};
        auto t0 = Clock::now();
        HidResult r = handle->Write(out.data(), out.size(), 50);
        auto t1 = Clock::now();
        bool arrived = board.WaitOutputs(1, 1000);
        auto t2 = Clock::now();
        std::vector<Report> got = board.TakeOutputs();
        all_ok = all_ok && r == HidResult::Ok && arrived && got.size() == 1 && got[0] == out;
        write_ms.push_back(Ms(t1 - t0));
        delivered_ms.push_back(Ms(t2 - t0));
    }
    Check(all_ok, "%d raw writes arrive byte for byte", kRounds);
    board.SetCounting(true);
    std::uint8_t in[65];
    for (int i = 0; i < kRounds; ++i) {
        std::size_t got = 0;
        std::uint16_t before = board.State().counters[0];
        auto t0 = Clock::now();
        HidResult r = handle->Read(in, sizeof in, &got, 50);
        read_ms.push_back(Ms(Clock::now() - t0));
        std::uint16_t count = static_cast<std::uint16_t>(in[5] | (in[6] << 8));
        all_ok = all_ok && r == HidResult::Ok && got == 9 && in[0] == 0 && in[2] == 4 &&
                 static_cast<std::uint16_t>(count - before) < 1000;
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    Check(all_ok, "%d raw reads give the board's reports, ID byte 0 first", kRounds);
    // After a pause much longer than the kernel's queue, the read still gives the newest.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::uint16_t before = board.State().counters[0];
    std::size_t got = 0;
    HidResult r = handle->Read(in, sizeof in, &got, 50);
    std::uint16_t count = static_cast<std::uint16_t>(in[5] | (in[6] << 8));
    Check(r == HidResult::Ok && static_cast<std::int16_t>(count - before) >= 0,
          "raw read after 500 ms gives a fresh count (%u, board was at %u when the read began)",
          count, before);
    PrintFigure("raw hidraw write call", Summarize(write_ms), write_ms.size());
    PrintFigure("raw hidraw write until the board has it", Summarize(delivered_ms),
                delivered_ms.size());
    PrintFigure("raw hidraw read call (board sends every 1 ms)", Summarize(read_ms),
                read_ms.size());
    // Unplugged under an open handle: both calls say Gone at once.
    board.Unplug();
    std::uint8_t keep[65];
    std::memcpy(keep, in, sizeof in);
    Report out = {0, 5, 1, 0, 0, 0, 0, 4, 4};
    HidResult w = handle->Write(out.data(), out.size(), 1000);
    r = handle->Read(in, sizeof in, &got, 1000);
    Check(w == HidResult::Gone && r == HidResult::Gone && std::memcmp(keep, in, sizeof in) == 0,
          "after unplug the open handle reports Gone for write and read, buffer unchanged");
}

// Runs the installed udev rule on a board's hidraw device with `udevadm test` (there is no
// udevd in the guest); true when the device would get the uaccess tag.
bool RuleGivesUaccess(const std::string& node, std::string* tags) {
    std::string name = node.substr(node.rfind('/') + 1);
    std::string command = "udevadm test --action=add /sys/class/hidraw/" + name + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[1024];
    tags->clear();
    while (std::fgets(line, sizeof line, pipe)) {
        // TAGS keeps the tags of earlier devices with the same node number; CURRENT_TAGS are
        // the ones this event's rules set.
        if (std::strncmp(line, "CURRENT_TAGS=", 13) == 0) {
            *tags = line + 13;
            while (!tags->empty() && tags->back() == '\n') tags->pop_back();
        }
    }
    int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           tags->find(":uaccess:") != std::string::npos;
}

void UdevRuleChecks() {
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
        bool access;
    };
    const Case cases[] = {
        {TAVIK_VENDOR_ID, 0x5500, true},
        {TAVIK_VENDOR_ID, 0x5503, true},
        {TAVIK_VENDOR_ID, 0x5504, false},
        {TAVIK_VENDOR_ID ^ 0x0100, 0x5501, false},
    };
    for (const Case& c : cases) {
        UhidBoard board;
        UhidBoard::Options options;
        options.vendor_id = c.vendor;
        options.product_id = c.product;
        options.card = 0;
        if (!board.Start(options)) {
            Check(false, "device %04X:%04X for the udev rule: %s", c.vendor, c.product,
                  board.Error().c_str());
            continue;
        }
        std::string tags;
        bool access = RuleGivesUaccess(board.Node(), &tags);
        Check(access == c.access, "udev rule on %04X:%04X %s the uaccess tag (CURRENT_TAGS=%s)",
              c.vendor, c.product, c.access ? "gives" : "does not give", tags.c_str());
    }
}

int RootChecks() {
    Library lib;
    if (!lib.Load()) return 1;

    UhidBoard a;
    if (!StartBoard(a, 0x5500)) return 1;
    a.SetDigitalInputs(0x11);
    a.SetAnalogInput(1, 17);
    a.SetAnalogInput(2, 34);
    a.SetCounter(1, 0x1234);
    a.SetCounter(2, 0xBEEF);
    LetReportsPass(a);

    auto t0 = Clock::now();
    int card = lib.OpenDevice(0);
    Check(card == 0, "OpenDevice(0) returns the board's card address: %d (%.0f ms)", card,
          Ms(Clock::now() - t0));

    // Output reports of a sequence of calls, byte for byte.
    a.TakeOutputs();
    lib.WriteAllDigital(0x5A);
    lib.SetDigitalChannel(1);
    lib.ClearDigitalChannel(2);
    lib.OutputAnalogChannel(1, 200);
    lib.OutputAllAnalog(3, 4);
    lib.SetCounterDebounceTime(2, 0);
    lib.ResetCounter(1);
    ExpectOutputs(a,
                  {
                      {0, 5, 0x5A, 0, 0, 0, 0, 4, 4},
                      {0, 5, 0x5B, 0, 0, 0, 0, 4, 4},
                      {0, 5, 0x59, 0, 0, 0, 0, 4, 4},
                      {0, 5, 0x59, 200, 0, 0, 0, 4, 4},
                      {0, 5, 0x59, 3, 4, 0, 0, 4, 4},
                      {0, 2, 0x59, 3, 4, 0, 0, 4, 1},
                      {0, 3, 0x59, 3, 4, 0, 0, 4, 1},
                  },
                  "output reports of seven calls");
    BoardState s = a.State();
    Check(s.digital_outputs == 0x59 && s.analog_outputs[0] == 3 && s.analog_outputs[1] == 4 &&
              s.debounce[1] == 1 && s.counters[0] == 0,
          "the board applied them: outputs %02X analog %u %u debounce2 %u counter1 %u",
          s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1], s.debounce[1],
          s.counters[0]);

    // Inputs, analog values and counters set on the board are read back.
    a.SetCounter(1, 0x1234);
    LetReportsPass(a);
    std::int32_t all[8] = {};
    lib.ReadAll(all);
    Check(all[0] == 0x11 && all[1] == 1 && all[2] == 17 && all[3] == 34 && all[4] == 0x34 &&
              all[5] == 0x12 && all[6] == 0xEF && all[7] == 0xBE,
          "ReadAll: %X %d %d %d %X %X %X %X", all[0], all[1], all[2], all[3], all[4], all[5],
          all[6], all[7]);
    Check(lib.ReadAllDigital() == 5 && lib.ReadDigitalChannel(1) == 1 &&
              lib.ReadDigitalChannel(2) == 0 && lib.ReadDigitalChannel(3) == 1,
          "digital inputs: raw 0x11 reads as channels 1 and 3");
    a.SetDigitalInputs(0x80);
    a.SetAnalogInput(1, 250);
    a.SetAnalogInput(2, 1);
    a.SetCounter(2, 65535);
    LetReportsPass(a);
    int digital = lib.ReadAllDigital();
    int analog1 = lib.ReadAnalogChannel(1);
    int analog2 = lib.ReadAnalogChannel(2);
    int counter1 = lib.ReadCounter(1);
    int counter2 = lib.ReadCounter(2);
    Check(
        digital == 16 && analog1 == 250 && analog2 == 1 && counter1 == 0x1234 && counter2 == 65535,
        "changed inputs read back: digital %d analog %d %d counters %d %d", digital, analog1,
        analog2, counter1, counter2);

    // Fresh input: the board sends every millisecond with a growing count; after a pause of a
    // second (far more than the kernel queues) a read gives the newest count.
    a.SetCounter(1, 0);
    a.SetCounting(true);
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::uint16_t before = a.State().counters[0];
        int value = lib.ReadCounter(1);
        std::uint16_t after = a.State().counters[0];
        Check(value >= before && value <= after,
              "read after 1 s gives the newest count: %d (board at %u before the call, %u after)",
              value, before, after);
    }
    a.SetCounting(false);

    // Latency of a library call through the server and the real kernel.
    {
        constexpr int kRounds = 100;
        std::vector<double> write_ms, read_ms;
        a.TakeOutputs();
        // Each call's report is awaited before the next call: the kernel queues only 32 output
        // reports for an emulated board and drops the rest when the board thread is stalled,
        // where a real board's write would have held the server until the board took it.
        bool arrived = true;
        for (int i = 0; i < kRounds; ++i) {
            auto w0 = Clock::now();
            lib.WriteAllDigital(i);
            write_ms.push_back(Ms(Clock::now() - w0));
            arrived = a.WaitOutputs(static_cast<std::size_t>(i) + 1, 3000) && arrived;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray report
        std::vector<Report> got = a.TakeOutputs();
        bool in_order = arrived && got.size() == kRounds;
        for (std::size_t i = 0; in_order && i < got.size(); ++i) in_order = got[i][2] == i;
        Check(in_order, "%d WriteAllDigital calls arrive in order (%zu reports)", kRounds,
              got.size());
        for (int i = 0; i < kRounds; ++i) {
            auto r0 = Clock::now();
            lib.ReadAll(all);
            read_ms.push_back(Ms(Clock::now() - r0));
        }
        PrintFigure("library WriteAllDigital call", Summarize(write_ms), write_ms.size());
        PrintFigure("library ReadAll call", Summarize(read_ms), read_ms.size());
    }
    RawLatency();
    UdevRuleChecks();

    // Unplug while the server holds the board: calls go on, reads repeat the last bytes.
    // The last of the latency rounds left the outputs at 99.
    lib.OutputAllAnalog(3, 4);
    ExpectOutputs(a, {{0, 5, 99, 3, 4, 0, 0, 4, 1}}, "output state before the unplug");
    lib.ReadAll(all);
    std::int32_t before_unplug[8];
    std::memcpy(before_unplug, all, sizeof all);
    Check(a.Unplug(), "board unplugged");
    double slowest = 0;
    bool repeated = true;
    for (int i = 0; i < 20; ++i) {
        auto c0 = Clock::now();
        lib.WriteAllDigital(0x0F);
        lib.ReadAll(all);
        slowest = std::max(slowest, Ms(Clock::now() - c0));
        repeated = repeated && std::memcmp(all, before_unplug, sizeof all) == 0;
    }
    Check(repeated, "while unplugged, ReadAll repeats the last bytes read");
    Check(slowest < 2000, "while unplugged, a write and a read take at most %.1f ms", slowest);
    card = lib.OpenDevice(0);
    Check(card == 0, "OpenDevice(0) while unplugged gives the last reported address: %d", card);

    // Replug: the board is taken again, receives nothing until the next output command, and
    // then the whole output state.
    a.SetAnalogInput(1, 77);
    bool plugged = a.Plug();
    Check(plugged, "board plugged back at %s", a.Node().c_str());
    int last = 0;
    bool taken = Eventually([&] { return lib.ReadAnalogChannel(1); }, 77, 5000, &last);
    Check(taken, "the server takes the board again (analog 1 reads %d)", last);
    ExpectNoOutputs(a, "nothing is sent when the board is taken");
    lib.SetDigitalChannel(8);
    ExpectOutputs(a, {{0, 5, 0x8F, 3, 4, 0, 0, 4, 1}}, "the next command sends the whole report");

    // A second board at the same address: the first stays held until it goes.
    UhidBoard b;
    std::uint64_t opens = a.Opens();
    if (!StartBoard(b, 0x5500)) return 1;
    b.SetAnalogInput(1, 99);
    Check(ServerRetook(a, opens),
          "a second board at card 0 plugged: the server passes over the "
          "devices and takes the first board again");
    bool offered = b.WaitOpens(1, 5000);
    Check(offered, "the second board was opened to be offered (%llu time(s))",
          static_cast<unsigned long long>(b.Opens()));
    ExpectNoOutputs(a, "nothing is sent to the held board in that pass");
    a.TakeOutputs();
    lib.WriteAllDigital(0x33);
    ExpectOutputs(a, {{0, 5, 0x33, 3, 4, 0, 0, 4, 1}},
                  "with two boards at card 0 the first gets it");
    ExpectNoOutputs(b, "the second board at card 0 gets nothing");
    Check(lib.ReadAnalogChannel(1) == 77, "reads come from the first board");
    a.Unplug();
    taken = Eventually([&] { return lib.ReadAnalogChannel(1); }, 99, 5000, &last);
    Check(taken, "the first unplugged, the server takes the second (analog 1 reads %d)", last);
    ExpectNoOutputs(b, "nothing is sent when the second board is taken");
    lib.WriteAllDigital(0x44);
    ExpectOutputs(b, {{0, 5, 0x44, 3, 4, 0, 0, 4, 1}}, "the second board now gets the commands");

    // A board at another address is never taken by this server; its own server takes it.
    UhidBoard c;
    opens = b.Opens();
    if (!StartBoard(c, 0x5501)) return 1;
    c.SetAnalogInput(1, 55);
    Check(ServerRetook(b, opens),
          "a board at card 1 plugged: card 0's server passes over the "
          "devices and takes its board again");
    ExpectNoOutputs(b, "nothing is sent to the held board in that pass");
    lib.WriteAllDigital(0x21);
    ExpectOutputs(b, {{0, 5, 0x21, 3, 4, 0, 0, 4, 1}}, "card 0's server still writes to its board");
    ExpectNoOutputs(c, "the board at card 1 gets nothing from card 0's server");
    Check(lib.ReadAnalogChannel(1) == 99, "card 0 still reads its own board");
    card = lib.OpenDevice(1);
    Check(card == 1, "OpenDevice(1) returns 1: %d", card);
    Check(lib.ReadAnalogChannel(1) == 55, "card 1 reads its board");
    lib.WriteAllDigital(0x66);
    ExpectOutputs(c, {{0, 5, 0x66, 0, 0, 0, 0, 4, 4}}, "card 1's server writes to its board");
    ExpectNoOutputs(b, "card 0's board gets nothing from card 1's server");
    card = lib.OpenDevice(0);
    Check(card == 0, "back to card 0: %d", card);

    auto close0 = Clock::now();
    lib.CloseDevice();
    Say("CloseDevice took %.0f ms", Ms(Clock::now() - close0));
    return g_failures == 0 ? 0 : 1;
}

// Runs `body` in a child process that has become `uid`; true when it exits with 0 in time.
template <typename F>
bool AsUser(uid_t uid, F body) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        _exit(body() ? 0 : 1);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int UserChecks(uid_t uid) {
    UhidBoard u;
    if (!StartBoard(u, 0x5500)) return 1;
    u.SetAnalogInput(1, 123);
    LetReportsPass(u);
    std::string node = u.Node();

    bool refused = AsUser(uid, [] {
        Library lib;
        if (!lib.Load()) return false;
        int card = lib.OpenDevice(0);
        Check(card == -1, "user without access to the node: OpenDevice(0) gives %d", card);
        lib.CloseDevice();
        return card == -1;
    });
    Check(refused, "a user without access to the node is not given the board");

    // What the rule's uaccess tag gives the logged-in user, done by hand here.
    Check(chown(node.c_str(), uid, uid) == 0, "node %s handed to uid %u", node.c_str(), uid);
    u.TakeOutputs();
    bool served = AsUser(uid, [] {
        Library lib;
        if (!lib.Load()) return false;
        int card = lib.OpenDevice(0);
        Check(card == 0, "user with access: OpenDevice(0) gives %d", card);
        int analog = lib.ReadAnalogChannel(1);
        Check(analog == 123, "user with access reads analog 1: %d", analog);
        lib.WriteAllDigital(0x3C);
        lib.CloseDevice();
        return card == 0 && analog == 123;
    });
    Check(served, "a user given the node uses the board through its own server");
    ExpectOutputs(u, {{0, 5, 0x3C, 0, 0, 0, 0, 4, 4}}, "the user's command reached the board");
    return g_failures == 0 ? 0 : 1;
}

// The node of the first listed hidraw device with the board's vendor and `product`.
std::string UhidNodeOf(std::uint16_t product) {
    std::vector<HidDeviceInfo> devices;
    hidraw::ListDevices("/sys", "/dev", devices);
    for (const HidDeviceInfo& d : devices) {
        if (d.vendor_id == TAVIK_VENDOR_ID && d.product_id == product) return d.path;
    }
    return {};
}

// True when `fd` has a byte to read within `timeout_ms`, which is then taken.
bool AwaitByte(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char byte;
    return read(fd, &byte, 1) == 1;
}

bool WaitNodeOwner(UhidBoard& board, uid_t uid, std::string* node) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        *node = board.Node();
        struct stat st;
        if (!node->empty() && stat(node->c_str(), &st) == 0 && st.st_uid == uid) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// With udevd running, the installed rule tags the board's node for the seat's user, and a
// stand-in for the seat manager (a guest rule) gives tagged nodes to `uid`. The user's server
// hears of a replug only after udevd has done that (its "udev" monitor source), so it can open
// the new node at once.
int UdevUserChecks(uid_t uid) {
    Check(access("/run/udev/control", F_OK) == 0, "udevd runs");
    UhidBoard u;
    if (!StartBoard(u, 0x5500)) return 1;
    u.SetAnalogInput(1, 11);
    std::string node;
    Check(WaitNodeOwner(u, uid, &node), "udevd gave %s to uid %u", node.c_str(), uid);
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        Library lib;
        if (!lib.Load()) _exit(1);
        int card = lib.OpenDevice(0);
        int analog = lib.ReadAnalogChannel(1);
        Check(card == 0 && analog == 11, "user's server holds the board: OpenDevice %d, analog %d",
              card, analog);
        lib.OutputAllAnalog(7, 8);
        // The backend as the server has it, watched from here too.
        auto backend = MakeHidrawBackend();
        if (write(from_child[1], "r", 1) != 1) _exit(1);
        bool replugged = AwaitByte(to_child[0], 30000);
        {
            auto deadline = Clock::now() + std::chrono::seconds(5);
            bool listed = false;
            int wakes = 0;
            while (!listed && Clock::now() < deadline) {
                pollfd p{backend->NotifyFd(), POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    ++wakes;
                    bool changed = backend->Poll();
                    std::vector<HidDeviceInfo> devices;
                    backend->List(devices);
                    std::string seen;
                    for (const HidDeviceInfo& d : devices) seen += " " + d.path;
                    Say("         monitor woke (changed %d), listed:%s", changed ? 1 : 0,
                        seen.c_str());
                    for (const HidDeviceInfo& d : devices)
                        listed = listed || d.product_id == 0x5500;
                }
            }
            Check(listed, "the backend's udev monitor tells this user of the replug (%d wake(s))",
                  wakes);
        }
        int last = 0;
        bool taken =
            replugged && Eventually([&] { return lib.ReadAnalogChannel(1); }, 22, 10000, &last);
        Check(taken, "after a replug the user's server takes the new node (analog 1 reads %d)",
              last);
        if (!taken) {
            // What the log needs to tell why: can this user open the node, and which uevent
            // groups do the sockets listen to (protocol 15; groups 1 kernel, 2 udev).
            std::string now = UhidNodeOf(0x5500);
            int fd = open(now.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            Say("         node %s opens for this user: %s", now.c_str(),
                fd >= 0 ? "yes" : std::strerror(errno));
            if (fd >= 0) close(fd);
            if (FILE* f = std::fopen("/proc/net/netlink", "r")) {
                char row[256];
                while (std::fgets(row, sizeof row, f)) std::printf("         %s", row);
                std::fclose(f);
            }
        }
        lib.WriteAllDigital(0x5C);
        lib.CloseDevice();
        _exit(card == 0 && analog == 11 && taken ? 0 : 1);
    }
    bool ready = AwaitByte(from_child[0], 30000);
    Check(ready, "the user's server is running");
    if (ready) {
        u.WaitOutputs(1, 3000);
        u.TakeOutputs();
        u.Unplug();
        u.SetAnalogInput(1, 22);
        u.Plug();
        Check(WaitNodeOwner(u, uid, &node), "after the replug udevd gave %s to uid %u",
              node.c_str(), uid);
    }
    if (write(to_child[1], "p", 1) != 1) Check(false, "telling the child");
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the user's checks passed");
    ExpectOutputs(u, {{0, 5, 0x5C, 7, 8, 0, 0, 4, 4}},
                  "the replugged board gets the whole report with the next command");
    return g_failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto start = tavik::Clock::now();
    int rc;
    if (argc == 3 && std::strcmp(argv[1], "--user") == 0) {
        tavik::Say("== kernel test as user %s", argv[2]);
        rc = tavik::UserChecks(static_cast<uid_t>(std::atoi(argv[2])));
    } else if (argc == 3 && std::strcmp(argv[1], "--udev-user") == 0) {
        tavik::Say("== kernel test as user %s with udevd", argv[2]);
        rc = tavik::UdevUserChecks(static_cast<uid_t>(std::atoi(argv[2])));
    } else {
        tavik::Say("== kernel test as root");
        rc = tavik::RootChecks();
    }
    tavik::Say("== %s: %d failure(s), %.1f s", rc == 0 ? "passed" : "FAILED", tavik::g_failures,
               tavik::Ms(tavik::Clock::now() - start) / 1000.0);
    return rc;
}
