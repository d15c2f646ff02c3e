// The benchmark's platform services on Linux. Heap allocations are counted by interposing malloc
// and its relatives in this program: every library loaded into the process then calls these,
// and they forward to the next definition (the C library's, or the sanitizer's in a sanitizer
// build). A sanitizer build keeps its own allocator in front: there the count is left out.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_platform.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kInterposed = false;
#else
constexpr bool kInterposed = true;
#endif

// Allocations can come from more than one thread, so both are atomic. Relaxed order is enough
// because the count guards no other data.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
bool g_seen_working = false;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);

MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;
MemalignFn g_memalign = nullptr;
MemalignFn g_aligned_alloc = nullptr;
PosixMemalignFn g_posix_memalign = nullptr;
// True while Resolve runs dlsym. An allocation made by dlsym re-enters Resolve, gets false and is
// served from g_boot instead of recursing without end.
bool g_resolving = false;

// dlsym may allocate while the real functions are being looked up; it gets this.
alignas(64) unsigned char g_boot[8192];
// Only grows: free ignores blocks from g_boot, so their space is not reused.
size_t g_boot_used = 0;

// Tells free and realloc which blocks came from BootAllocate. The next allocator does not know
// these addresses and must not be handed one.
bool InBoot(const void* p) {
    const auto* q = static_cast<const unsigned char*>(p);
    return q >= g_boot && q < g_boot + sizeof g_boot;
}

void* BootAllocate(size_t n) {
    // Rounding up to a multiple of 64 keeps the next block aligned: a request for 100 takes (100 +
    // 63) & ~63 = 128 bytes.
    n = (n + 63) & ~static_cast<size_t>(63);
    if (n > sizeof g_boot - g_boot_used) return nullptr;
    void* p = g_boot + g_boot_used;
    g_boot_used += n;
    return p;  // static storage: already zero
}

template <typename T>
T Next(const char* name) {
    // RTLD_NEXT skips this program's own definition. A default lookup could return the wrapper
    // itself, which would then call itself forever.
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

bool Resolve() {
    if (g_malloc != nullptr) return true;
    if (g_resolving) return false;
    g_resolving = true;
    g_calloc = Next<CallocFn>("calloc");
    g_realloc = Next<ReallocFn>("realloc");
    g_free = Next<FreeFn>("free");
    g_memalign = Next<MemalignFn>("memalign");
    g_aligned_alloc = Next<MemalignFn>("aligned_alloc");
    g_posix_memalign = Next<PosixMemalignFn>("posix_memalign");
    // Must stay last. The first test in this function takes a set g_malloc to mean that every
    // pointer is set; assigned earlier, it would let an allocation made inside a later dlsym call
    // through a pointer that is still null.
    g_malloc = Next<MallocFn>("malloc");
    g_resolving = false;
    return g_malloc != nullptr;
}

void Count() {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    if (!Resolve()) return BootAllocate(n);
    Count();
    return g_malloc(n);
}

void* calloc(size_t count, size_t size) {
    // Dividing tests the product before it is formed: with size 16 the limit is 8192 / 16 = 512,
    // so a count of 513 gets null. A size of 0 skips the division.
    if (!Resolve())
        return size != 0 && count > sizeof g_boot / size ? nullptr : BootAllocate(count * size);
    Count();
    return g_calloc(count, size);
}

void* realloc(void* p, size_t n) {
    // On null the caller still owns the old block, as realloc promises, so nothing is lost here.
    if (!Resolve()) return nullptr;
    // One realloc counts as one allocation, whether or not the block moves and even if the call
    // then fails.
    Count();
    if (InBoot(p)) {
        void* q = g_malloc(n);
        if (q != nullptr) {
            // The sizes of boot blocks are not recorded, so the copy is bounded by the end of
            // g_boot instead. A block at offset 128 has room 8192 - 128 = 8064; growing it to 200
            // bytes copies 200, and those past its old size are indeterminate to the caller
            // anyway.
            const size_t room =
                static_cast<size_t>(g_boot + sizeof g_boot - static_cast<unsigned char*>(p));
            std::memcpy(q, p, n < room ? n : room);
        }
        return q;
    }
    return g_realloc(p, n);
}

void free(void* p) {
    if (p == nullptr || InBoot(p)) return;
    if (Resolve()) g_free(p);
}

void* memalign(size_t alignment, size_t n) {
    if (!Resolve()) return nullptr;
    Count();
    return g_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
    if (!Resolve()) return nullptr;
    Count();
    return g_aligned_alloc(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    // Reports failure through the return value and leaves *out untouched.
    if (!Resolve()) return 12;  // ENOMEM
    Count();
    return g_posix_memalign(out, alignment, n);
}

}  // extern "C"
#endif

namespace tavik::bench {

void* LoadLibraryFile(const std::string& path, std::string& error) {
    // RTLD_LOCAL: two builds of the library live side by side, each with its own state.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = why != nullptr ? why : "dlopen failed";
    }
    return library;
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void UnloadLibraryFile(void* library) {
    if (library != nullptr) (void)dlclose(library);
}

std::string ProgramDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminator; one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return "./";
    // Cuts just after the last slash and keeps it: "/opt/b/prog" becomes "/opt/b/".
    slash[1] = '\0';
    return path;
}

std::string LibraryFileName(const char* stem) {
    return std::string("lib") + stem + ".so";
}

std::int64_t ThreadCpuMicros() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    // Whole seconds and nanoseconds are joined in microseconds: 2 s and 3500 ns give 2000003.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Walks /proc for a live child of this process with the server's name, and stops at the first
// match. The result stays -1 unless its CPU time could be read.
std::int64_t ServerCpuMicros(int card) {
    char wanted[16];
    // stat prints the name in parentheses, so they are part of the text compared: card 0 gives
    // "(TavikE0)".
    std::snprintf(wanted, sizeof wanted, "(TavikE%d)", card);
    const long self = static_cast<long>(getpid());
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    std::int64_t result = -1;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        FILE* f = std::fopen(path, "r");
        // A process can end between readdir and fopen; that is no error, only an entry to pass
        // over.
        if (f == nullptr) continue;
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!got) continue;
        // "pid (comm) state ppid ..."; the server's name holds no space or parenthesis.
        char comm[64] = {};
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line, "%*d %63s %c %ld", comm, &state, &ppid) != 3) continue;
        // An ended server that has not been waited for keeps its entry in state Z. Passing over it
        // lets the scan reach a running server of the same name.
        if (ppid != self || std::strcmp(comm, wanted) != 0 || state == 'Z') continue;
        std::snprintf(path, sizeof path, "/proc/%s/schedstat", entry->d_name);
        f = std::fopen(path, "r");
        if (f == nullptr) continue;
        unsigned long long nanos = 0;
        // The first number in schedstat is time spent on the CPU in nanoseconds, much finer than
        // the clock ticks in stat.
        if (std::fscanf(f, "%llu", &nanos) == 1) result = static_cast<std::int64_t>(nanos / 1000);
        std::fclose(f);
        break;
    }
    closedir(proc);
    return result;
}

std::string MachineLoad() {
    double load[3];
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f, %ld processors", load[0],
                  load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

bool WatchAllocations(void* /*library*/) {
    if (!kInterposed) return false;
    // Every allocation in the process passes through the functions above; make sure they are
    // the ones called.
    const std::uint64_t before = AllocationCount();
    // The probe is counted like any other allocation and the total is not reset afterwards, so
    // callers must take the difference of two AllocationCount readings.
    CountAllocations(true);
    // volatile keeps the compiler from dropping the unused malloc and free pair, which would make
    // the check fail although the wrappers work.
    void* volatile probe = std::malloc(24);
    CountAllocations(false);
    std::free(probe);
    g_seen_working = AllocationCount() > before;
    return g_seen_working;
}

void CountAllocations(bool on) {
    g_counting.store(on, std::memory_order_relaxed);
}

std::uint64_t AllocationCount() {
    return g_allocations.load(std::memory_order_relaxed);
}

bool AllocationsCounted() {
    return g_seen_working;
}

void SetEnvironment(const char* name, const char* value) {
    (void)setenv(name, value, 1);
}

int ProcessId() {
    return static_cast<int>(getpid());
}

}  // namespace tavik::bench
