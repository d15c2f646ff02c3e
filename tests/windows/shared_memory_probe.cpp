// Named shared memory on Windows: blocks that live while held (the share blocks) and persistent
// ones backed by a file (the virtual bus), opened twice in one process as two programs would.
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "probe_util.h"
#include "shared_memory.h"

using probe::Check;
using tavik::Lifetime;
using tavik::OpenMode;
using tavik::SharedMemory;
using tavik::ShmStatus;

namespace {

std::int32_t* Words(const SharedMemory& m) {
    return static_cast<std::int32_t*>(m.data());
}

// Reads `bytes` bytes from the start of the view, so the block must be open and at least that
// large.
bool AllZero(const SharedMemory& m, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(m.data());
    for (std::size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Follows one named block through its holders: two views share it, one closes, then the other, and
// a later open must find nothing left. The zero checks need no other process to be holding the
// same name meanwhile.
void WhileHeld() {
    const char name[] = "TavikProbeBlock";
    SharedMemory first;
    SharedMemory second;
    Check(first.Open(name, 100, Lifetime::WhileHeld) == ShmStatus::Ok, "block created");
    Check(AllZero(first, 100), "a new block holds zero bytes");
    // Word 24 covers bytes 96 to 99, the last whole word of the 100 asked for, so the far end of
    // the view is tested too.
    Words(first)[24] = 0x1234;
    Check(second.Open(name, 100, Lifetime::WhileHeld) == ShmStatus::Ok, "same block opened again");
    Check(Words(second)[24] == 0x1234, "the second view sees the first one's word");
    first.Close();
    Check(Words(second)[24] == 0x1234, "the block lives while one holder remains");
    second.Close();
    SharedMemory again;
    Check(again.Open(name, 100, Lifetime::WhileHeld) == ShmStatus::Ok && AllZero(again, 100),
          "after the last holder closed it, the next creation is fresh");

    SharedMemory absent;
    Check(absent.Open("TavikProbeNoSuchBlock", 100, Lifetime::WhileHeld, OpenMode::OpenExisting) ==
              ShmStatus::NotFound,
          "opening a missing block reports NotFound");
    SharedMemory larger;
    // `again` still holds the block under this name, so the open meets the existing 100-byte one;
    // 64 KiB is well beyond the single page that such a block is rounded up to.
    Check(larger.Open(name, 64 * 1024, Lifetime::WhileHeld) != ShmStatus::Ok && !larger.is_open(),
          "an existing block smaller than asked is not mapped");
}

void Persistent() {
    const char name[] = "TavikProbeBus";
    // A bus left by an interrupted run would spoil the zero check below. The result is ignored
    // because usually there is nothing to remove.
    SharedMemory::Remove(name);
    {
        SharedMemory bus;
        Check(bus.Open(name, 8192, Lifetime::Persistent) == ShmStatus::Ok, "bus created");
        Check(AllZero(bus, 8192), "a new bus holds zero bytes");
        // Word 2047 is the last of the 8192 bytes (2047 * 4 = 8188). The scope ends right after,
        // so the next open finds the value only if it outlived this object.
        Words(bus)[2047] = 77;
    }
    {
        SharedMemory bus;
        // OpenExisting matters here: a mode that may create would not tell a surviving bus from a
        // new one until the value is compared.
        Check(bus.Open(name, 8192, Lifetime::Persistent, OpenMode::OpenExisting) == ShmStatus::Ok &&
                  Words(bus)[2047] == 77,
              "the bus keeps its contents when nobody holds it");
    }
    Check(SharedMemory::Remove(name), "bus removed");
    Check(!SharedMemory::Remove(name), "removing it again reports that it did not exist");
    {
        SharedMemory bus;
        Check(bus.Open(name, 8192, Lifetime::Persistent, OpenMode::OpenExisting) ==
                  ShmStatus::NotFound,
              "a removed bus is not found");
        Check(bus.Open(name, 8192, Lifetime::Persistent) == ShmStatus::Ok && AllZero(bus, 8192),
              "created again, it starts from zero bytes");
    }
    // Persistent contents outlast the process, so the bus just created again is removed here.
    SharedMemory::Remove(name);

    // Names become file and object names: anything that could leave the temp folder is refused.
    const char* bad[] = {"..\\escape", "a/b", "C:x", "", ".hidden"};
    for (const char* n : bad) {
        SharedMemory bus;
        // The default mode is used, the same one that created the bus above, so the refusal comes
        // from the name and not from a missing bus.
        Check(bus.Open(n, 4096, Lifetime::Persistent) == ShmStatus::CreateFailed && !bus.is_open(),
              std::string("bus name \"") + n + "\" refused");
    }
}

}  // namespace

int main() {
    WhileHeld();
    Persistent();
    std::printf("shared memory: %d failed\n", probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
