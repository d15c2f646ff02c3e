// The benchmark's platform services on Windows. Heap allocations are counted by pointing the
// watched library's imports of the C runtime's and the system's allocation functions at
// counting wrappers (the library is linked statically, so its C++ allocations reach these
// imports too).
#include <windows.h>
// windows.h first: the headers below need its types.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_platform.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
bool g_watching = false;

void Count() {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);

// The functions the wrappers forward to. Patch fills each one before it redirects a slot, so a
// wrapper reached through a patched slot finds its target set.
MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
HeapAllocFn g_heap_alloc = nullptr;
HeapReAllocFn g_heap_realloc = nullptr;

// The library calls through the slot as if the original were there, so each wrapper must keep the
// original's signature and calling convention: __cdecl for the C runtime's functions, WINAPI for
// the system's.
void* __cdecl CountingMalloc(size_t n) {
    Count();
    return g_malloc(n);
}
void* __cdecl CountingCalloc(size_t count, size_t size) {
    Count();
    return g_calloc(count, size);
}
void* __cdecl CountingRealloc(void* p, size_t n) {
    Count();
    return g_realloc(p, n);
}
// An allocation through an imported malloc does not count again here: the runtime's own HeapAlloc
// call goes through the runtime's imports, not the watched library's.
LPVOID WINAPI CountingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
    Count();
    return g_heap_alloc(heap, flags, n);
}
LPVOID WINAPI CountingHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
    Count();
    return g_heap_realloc(heap, flags, p, n);
}

// Points one import slot at `wrapper`, keeping the original in `original`.
// Slots pointed at a wrapper so far: with none the count would be a zero that means nothing.
int g_patched = 0;

template <typename F>
void Patch(ULONG_PTR* slot, F wrapper, F* original) {
    DWORD old = 0;
    // Import slots are normally read-only once the library is loaded, and writing to one would
    // fault. If the protection cannot be changed, the slot keeps its function and is not counted
    // in g_patched.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
    // Saved before the slot changes, since the wrapper may be called as soon as it does. A slot
    // patched earlier holds the wrapper, not the original, so a second pass over the same library
    // fails the test below and leaves it alone.
    if (*original == nullptr) *original = reinterpret_cast<F>(*slot);
    // Only where the slot holds the same function as the first one patched.
    if (reinterpret_cast<F>(*slot) == *original) {
        *slot = reinterpret_cast<ULONG_PTR>(wrapper);
        ++g_patched;
    }
    // VirtualProtect fails without a place to store the previous protection, even when nobody
    // reads it.
    DWORD ignored = 0;
    (void)VirtualProtect(slot, sizeof *slot, old, &ignored);
}

}  // namespace

namespace tavik::bench {

void* LoadLibraryFile(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    }
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibraryFile(void* library) {
    if (library != nullptr) (void)FreeLibrary(static_cast<HMODULE>(library));
}

std::string ProgramDirectory() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut off and the buffer's size is returned, so n equal to that
    // size also means failure.
    if (n == 0 || n >= sizeof path) return ".\\";
    char* slash = std::strrchr(path, '\\');
    if (slash == nullptr) return ".\\";
    slash[1] = '\0';
    return path;
}

std::string LibraryFileName(const char* stem) {
    return std::string(stem) + ".dll";
}

std::int64_t ThreadCpuMicros() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    // A FILETIME is a 64-bit count of 100 ns units split into two halves; high 1 and low 0 make
    // 4294967296 units, about 429 s.
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Kernel and user time are reported apart. Ten units make a microsecond, so a sum of 10000
    // gives 1000.
    return (ticks(kernel) + ticks(user)) / 10;
}

std::int64_t ServerCpuMicros(int card) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "TavikE%d.exe", card);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    std::int64_t result = -1;
    PROCESSENTRY32 entry{};
    // Process32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
        if (_stricmp(entry.szExeFile, wanted) != 0) continue;
        // The limited query right is enough for GetProcessTimes and is granted more readily than
        // full query access.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        FILETIME created, ended, kernel, user;
        if (GetProcessTimes(process, &created, &ended, &kernel, &user)) {
            const auto ticks = [](const FILETIME& t) {
                return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
            };
            result = (ticks(kernel) + ticks(user)) / 10;
        }
        CloseHandle(process);
        // The first child that can be opened ends the search; if its times could not be read, the
        // result stays -1.
        break;
    }
    CloseHandle(snapshot);
    return result;
}

std::string MachineLoad() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return "load average unknown on Windows, " + std::to_string(info.dwNumberOfProcessors) +
           " processors";
}

bool WatchAllocations(void* library) {
    // A module handle is the address at which the library is mapped. The offsets in its headers
    // are relative to that address, hence the additions to base below.
    auto* base = static_cast<unsigned char*>(library);
    if (base == nullptr) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return false;
    // The descriptors, one per imported DLL, have no stored count; an entry with a zero Name ends
    // them.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        // The loader has overwritten the FirstThunk array with addresses, so function names can be
        // read only from the original array. A DLL's entry without one is passed over.
        if (d->OriginalFirstThunk == 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // Both arrays run in step: entry i of names tells which function's address sits in entry i
        // of slots. A zero entry ends them.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries a number instead of a name, so there is nothing to
            // compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            auto* slot = reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
            if (std::strcmp(name, "malloc") == 0) {
                Patch<MallocFn>(slot, CountingMalloc, &g_malloc);
            } else if (std::strcmp(name, "calloc") == 0) {
                Patch<CallocFn>(slot, CountingCalloc, &g_calloc);
            } else if (std::strcmp(name, "realloc") == 0) {
                Patch<ReallocFn>(slot, CountingRealloc, &g_realloc);
            } else if (std::strcmp(name, "HeapAlloc") == 0) {
                Patch<HeapAllocFn>(slot, CountingHeapAlloc, &g_heap_alloc);
            } else if (std::strcmp(name, "HeapReAlloc") == 0) {
                Patch<HeapReAllocFn>(slot, CountingHeapReAlloc, &g_heap_realloc);
            }
        }
    }
    // g_patched adds up over calls, so this tells whether a slot has been redirected in this or an
    // earlier call.
    g_watching = g_patched > 0;
    return g_watching;
}

void CountAllocations(bool on) {
    g_counting.store(on, std::memory_order_relaxed);
}

std::uint64_t AllocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}

bool AllocationsCounted() {
    return g_watching;
}

// Two copies are kept in step: the process environment, which started programs inherit, and the C
// runtime's own table, which std::getenv reads.
void SetEnvironment(const char* name, const char* value) {
    (void)SetEnvironmentVariableA(name, value);
    (void)_putenv_s(name, value);
}

int ProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}

}  // namespace tavik::bench
