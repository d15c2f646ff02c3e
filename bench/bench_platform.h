// What the side-by-side benchmark needs from the platform, one file per platform: loading a
// library build at run time, CPU clocks of this thread and of a server process, the machine's
// load, and a count of heap allocations.
#pragma once

#include <cstdint>
#include <string>

namespace tavik::bench {

// A loaded library file; null on failure, with the reason in `error`.
void* LoadLibraryFile(const std::string& path, std::string& error);
void* FindSymbol(void* library, const char* name);
void UnloadLibraryFile(void* library);

// The directory of the running program, with a trailing separator.
std::string ProgramDirectory();
// The file name of a library build called `stem` ("TavikD" -> "libTavikD.so" or "TavikD.dll").
std::string LibraryFileName(const char* stem);

// CPU time (user and system) of the calling thread.
std::int64_t ThreadCpuMicros();
// CPU time of the running server program of `card` that this process started; -1 when none is
// found.
std::int64_t ServerCpuMicros(int card);

// A line that tells how busy the machine is ("load average 1.02 0.80 0.66"), or "unknown".
std::string MachineLoad();

// Heap allocations made while counting is on, in this process (Linux: every allocation through
// malloc and its relatives; Windows: those of libraries passed to WatchAllocations).
bool WatchAllocations(void* library);
void CountAllocations(bool on);
std::uint64_t AllocationCount();
// False where allocations cannot be counted (the figure is then left out).
bool AllocationsCounted();

// Sets an environment variable for this process and the programs it starts.
void SetEnvironment(const char* name, const char* value);
int ProcessId();

}  // namespace tavik::bench
