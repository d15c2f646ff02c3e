// Our children in the process list of Windows: a snapshot names each program and its parent; a
// handle of our own server is signalled when it ends.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>

#include "owned_handle.h"
#include "server_watch.h"

namespace tavik::hub {
namespace {

std::string ServerProgram(int card) {
    return "TavikE" + std::to_string(card) + ".exe";
}

// The live server of `card` that this process started, or 0.
DWORD OurServer(int card) {
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return 0;
    const DWORD self = GetCurrentProcessId();
    const std::string program = ServerProgram(card);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot.get(), &entry); more;
         more = Process32Next(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == self && lstrcmpiA(entry.szExeFile, program.c_str()) == 0)
            return entry.th32ProcessID;
    }
    return 0;
}

HANDLE Stored(int handle) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

}  // namespace

ServerWatch::~ServerWatch() {
    Forget();
}

void ServerWatch::Forget() {
    // Kernel handles fit in 32 bits (they are shared with 32-bit processes so), hence the int.
    if (handle_ != -1) CloseHandle(Stored(handle_));
    handle_ = -1;
    pid_ = 0;
    card_ = -1;
}

bool ServerWatch::Find(int card) {
    Forget();
    const DWORD found = OurServer(card);
    if (found == 0) return false;
    OwnedHandle handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, found));
    if (!handle.valid()) return false;
    // Opened after the look: an id reused in between would not be our child of that name.
    if (OurServer(card) != found || WaitForSingleObject(handle.get(), 0) != WAIT_TIMEOUT)
        return false;
    card_ = card;
    pid_ = static_cast<long>(found);
    handle_ = static_cast<int>(reinterpret_cast<std::intptr_t>(handle.release()));
    return true;
}

bool ServerWatch::Running() const {
    if (pid_ <= 0 || handle_ == -1) return false;
    return WaitForSingleObject(Stored(handle_), 0) == WAIT_TIMEOUT;
}

}  // namespace tavik::hub
