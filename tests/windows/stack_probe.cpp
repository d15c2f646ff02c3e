// i686 only: calls every export of a TavikD.dll through the call sequence an old 32-bit
// application compiles to (arguments pushed right to left, `call` through the bound address,
// nothing popped afterwards) and checks that each callee returned with the stack pointer where
// it was before the pushes and with the registers a caller keeps across calls (ebx, esi, edi,
// ebp) intact. Each call is made at the four stack alignments such callers leave. Then each
// call's effect on a virtual board, or its result, is checked.
//
//   stack_probe <dll>               the real library, servers beside it: convention and effects
//   stack_probe --calls-only <dll>  the calling convention only (for the wrong-convention control)
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "probe_util.h"
#include "product_ids.h"
#include "virtual_bus.h"

#if !defined(__i386__)
#error "stack_probe checks the i686 calling convention"
#endif

using probe::Check;

namespace {

// What the thunk below saw after one call.
struct CallResult {
    std::uint32_t eax;
    std::int32_t sp_delta;  // stack pointer after the call minus before the pushes, in bytes
    std::uint32_t ebx, esi, edi, ebp;
};

}  // namespace

// stack_probe_call(fn, args, count, misalign, out): aligns the stack down to 16 bytes, moves it
// `misalign` bytes further, pushes `count` words of `args` right to left, loads marker values
// into ebx, esi, edi and ebp and calls fn. The stack pointer and ebp are kept in memory, not in
// registers, because the callee is the code under suspicion.
extern "C" void stack_probe_call(const void* fn, const std::uint32_t* args, int count, int misalign,
                                 CallResult* out);
__asm__(
    "    .data\n"
    "    .balign 4\n"
    "probe_entry_esp: .long 0\n"
    "probe_base_esp: .long 0\n"
    "probe_fn: .long 0\n"
    "probe_out: .long 0\n"
    "    .text\n"
    "    .globl _stack_probe_call\n"
    "_stack_probe_call:\n"
    "    pushl %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl %esp, probe_entry_esp\n"
    "    movl 20(%esp), %eax\n"  // fn
    "    movl %eax, probe_fn\n"
    "    movl 36(%esp), %eax\n"  // out
    "    movl %eax, probe_out\n"
    "    movl 24(%esp), %esi\n"  // args
    "    movl 28(%esp), %ecx\n"  // count
    "    movl 32(%esp), %edx\n"  // misalign
    "    andl $-16, %esp\n"
    "    subl %edx, %esp\n"
    "    movl %esp, probe_base_esp\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  movl $0xB0B0B0B0, %ebx\n"
    "    movl $0x51515151, %esi\n"
    "    movl $0xD1D1D1D1, %edi\n"
    "    movl $0xEBEBEBEB, %ebp\n"
    "    call *probe_fn\n"
    "    movl %esp, %ecx\n"
    "    subl probe_base_esp, %ecx\n"
    "    movl probe_out, %edx\n"
    "    movl %eax, 0(%edx)\n"
    "    movl %ecx, 4(%edx)\n"
    "    movl %ebx, 8(%edx)\n"
    "    movl %esi, 12(%edx)\n"
    "    movl %edi, 16(%edx)\n"
    "    movl %ebp, 20(%edx)\n"
    "    movl probe_entry_esp, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

namespace {

constexpr std::uint16_t kVendorId = TAVIK_VENDOR_ID;

tavik::VirtualBus g_bus;
int g_slot = -1;
std::int32_t g_a1 = -1;
std::int32_t g_a2 = -1;
std::int32_t g_all[8];

tavik::BoardState Board() {
    tavik::BoardState state{};
    g_bus.State(g_slot, state);
    return state;
}

bool Outputs(std::uint8_t digital, std::uint8_t analog1, std::uint8_t analog2, std::string* got) {
    const tavik::BoardState b = Board();
    char text[64];
    std::snprintf(text, sizeof text, "board outputs 0x%02X, analog %u %u", b.digital_outputs,
                  b.analog_outputs[0], b.analog_outputs[1]);
    *got = text;
    return b.digital_outputs == digital && b.analog_outputs[0] == analog1 &&
           b.analog_outputs[1] == analog2;
}

std::uint32_t Address(void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// One export: its ordinal and argument words, what it must return (when it returns something)
// and the effect it must leave, checked after the calls. Every call here is idempotent, so the
// four calls of a row leave the same effect as one.
struct Row {
    const char* name;
    int ordinal;
    int argc;
    std::uint32_t args[2];
    bool returns;
    std::uint32_t result;
    std::function<bool(std::string*)> effect;
};

// The board at card 0 has raw inputs 0x91, analog inputs 12 and 250, counters 0x1234 and
// 0xFF01 when the rows run, in this order.
Row* Rows(std::size_t* count) {
    static Row rows[] = {
        {"OpenDevice", 21, 1, {0, 0}, true, 0, nullptr},
        {"WriteAllDigital",
         11,
         1,
         {0x5A, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x5A, 0, 0, got); }},
        {"SetDigitalChannel",
         8,
         1,
         {1, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x5B, 0, 0, got); }},
        {"ClearDigitalChannel",
         10,
         1,
         {4, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x53, 0, 0, got); }},
        {"SetAllDigital",
         7,
         0,
         {0, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0xFF, 0, 0, got); }},
        {"ClearAllDigital",
         9,
         0,
         {0, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 0, 0, got); }},
        {"OutputAnalogChannel",
         17,
         2,
         {1, 17},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 17, 0, got); }},
        {"OutputAllAnalog",
         16,
         2,
         {33, 44},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 33, 44, got); }},
        {"SetAnalogChannel",
         13,
         1,
         {2, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 33, 255, got); }},
        {"ClearAnalogChannel",
         15,
         1,
         {1, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 0, 255, got); }},
        {"SetAllAnalog",
         12,
         0,
         {0, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 255, 255, got); }},
        {"ClearAllAnalog",
         14,
         0,
         {0, 0},
         false,
         0,
         [](std::string* got) { return Outputs(0x00, 0, 0, got); }},
        {"SetCounterDebounceTime",
         1,
         2,
         {1, 345},
         false,
         0,
         [](std::string* got) {
             const tavik::BoardState b = Board();
             *got =
                 "debounce " + std::to_string(b.debounce[0]) + " " + std::to_string(b.debounce[1]);
             return b.debounce[0] == 50 && b.debounce[1] == 4;
         }},
        // Inputs 1, 3 and 5 are raw bits 0x10, 0x01 and 0x80.
        {"ReadAllDigital", 5, 0, {0, 0}, true, 21, nullptr},
        {"ReadDigitalChannel", 6, 1, {5, 0}, true, 1, nullptr},
        {"ReadAnalogChannel", 19, 1, {2, 0}, true, 250, nullptr},
        {"ReadAllAnalog",
         18,
         2,
         {Address(&g_a1), Address(&g_a2)},
         false,
         0,
         [](std::string* got) {
             *got = std::to_string(g_a1) + " " + std::to_string(g_a2);
             return g_a1 == 12 && g_a2 == 250;
         }},
        {"ReadCounter", 3, 1, {2, 0}, true, 0xFF01, nullptr},
        {"ReadAll",
         4,
         1,
         {Address(g_all), 0},
         false,
         0,
         [](std::string* got) {
             const std::int32_t expected[8] = {0x91, 1, 12, 250, 0x34, 0x12, 0x01, 0xFF};
             *got = probe::Hex(reinterpret_cast<const unsigned char*>(g_all), sizeof g_all);
             return std::memcmp(g_all, expected, sizeof expected) == 0;
         }},
        {"ResetCounter",
         2,
         1,
         {2, 0},
         false,
         0,
         [](std::string* got) {
             const tavik::BoardState b = Board();
             *got =
                 "counters " + std::to_string(b.counters[0]) + " " + std::to_string(b.counters[1]);
             return b.counters[0] == 0x1234 && b.counters[1] == 0;
         }},
        {"CloseDevice",
         20,
         0,
         {0, 0},
         false,
         0,
         [](std::string* got) {
             const bool ended = probe::WaitNoProcess("TavikE0.exe", 5000);
             *got = std::to_string(probe::CountProcesses("TavikE0.exe")) + " TavikE0.exe still run";
             return ended;
         }},
    };
    *count = sizeof rows / sizeof rows[0];
    return rows;
}

bool PrepareBoard() {
    if (!Check(g_bus.Open(true), "virtual bus opened")) return false;
    g_bus.UnplugAll();
    g_slot = g_bus.Plug(kVendorId, tavik::BoardProductId(0));
    return Check(g_slot >= 0 && g_bus.SetDigitalInputs(g_slot, 0x91) &&
                     g_bus.SetAnalogInput(g_slot, 1, 12) && g_bus.SetAnalogInput(g_slot, 2, 250) &&
                     g_bus.SetCounter(g_slot, 1, 0x1234) && g_bus.SetCounter(g_slot, 2, 0xFF01),
                 "a board at card 0 with known inputs");
}

}  // namespace

int main(int argc, char** argv) {
    const bool calls_only = argc == 3 && std::strcmp(argv[1], "--calls-only") == 0;
    if (!(argc == 2 || calls_only)) {
        std::fprintf(stderr, "usage: stack_probe [--calls-only] <path of TavikD.dll>\n");
        return 2;
    }
    const HMODULE library = LoadLibraryA(argv[argc - 1]);
    if (!Check(library != nullptr, std::string("LoadLibrary ") + argv[argc - 1],
               "error " + std::to_string(GetLastError()))) {
        return 1;
    }
    if (!calls_only && !PrepareBoard()) return 1;

    std::size_t count = 0;
    Row* rows = Rows(&count);
    int balanced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Row& row = rows[i];
        const void* fn =
            reinterpret_cast<const void*>(GetProcAddress(library, MAKEINTRESOURCEA(row.ordinal)));
        const std::string what = std::string(row.name) + " @" + std::to_string(row.ordinal);
        if (!Check(fn != nullptr, what + " bound by ordinal")) continue;
        std::string problems;
        std::string results;
        for (int misalign = 0; misalign < 16; misalign += 4) {
            CallResult r{};
            stack_probe_call(fn, row.args, row.argc, misalign, &r);
            char text[160];
            if (r.sp_delta != 0) {
                std::snprintf(text, sizeof text,
                              " stack pointer off by %d bytes after the call (alignment %d);",
                              static_cast<int>(r.sp_delta), misalign);
                problems += text;
            }
            if (r.ebx != 0xB0B0B0B0 || r.esi != 0x51515151 || r.edi != 0xD1D1D1D1 ||
                r.ebp != 0xEBEBEBEB) {
                std::snprintf(text, sizeof text,
                              " registers changed (ebx %08lX esi %08lX edi %08lX ebp %08lX);",
                              static_cast<unsigned long>(r.ebx), static_cast<unsigned long>(r.esi),
                              static_cast<unsigned long>(r.edi), static_cast<unsigned long>(r.ebp));
                problems += text;
            }
            if (!calls_only && row.returns && r.eax != row.result) {
                results += ' ';
                results += std::to_string(static_cast<std::int32_t>(r.eax));
            }
        }
        if (Check(problems.empty(), what + ": stdcall, stack and registers kept at 4 alignments",
                  problems)) {
            ++balanced;
        }
        if (calls_only) continue;
        if (row.returns) {
            Check(results.empty(), what + " returns " + std::to_string(row.result),
                  "got" + results);
        }
        if (row.effect) {
            std::string got;
            Check(row.effect(&got), what + " has its effect", got);
        }
    }
    if (!calls_only) g_bus.UnplugAll();
    FreeLibrary(library);
    std::printf("stack probe: %d of %zu exports balanced, %d failed\n", balanced, count,
                probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
