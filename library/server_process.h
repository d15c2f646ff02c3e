// Starting and watching the I/O server programs, one implementation file per platform.
//
// A server is started from fixed places only (the directory that holds the library file first;
// each platform file says what follows), never from the current directory or a search path, so
// a program planted in the application's working directory cannot run in its place.
#pragma once

#include <cstdint>

namespace tavik {

// Finds the places servers are started from, the library's own directory first. Called once at
// load, before the application can change its working directory. False when the library's own
// directory is not known.
bool FindServerDirectory();

// One server program started by this library.
class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts "TavikE<card>" from the first place that has it, handing it `bell` where the
    // platform has bells (-1: none). False when it could not be started.
    bool Start(int card, std::intptr_t bell = -1);

    // Whether the started program still runs. Never waits; collects it when it has ended.
    bool Running();

    // Forces the program to end and collects it (bounded).
    void End();

    // Stops watching a program that was told to quit; it is collected later by CollectReleased.
    void Release();

    // Stops watching a program that goes on running (the library unloads without CloseDevice).
    void Forget();

    bool started() const { return id_ != -1; }

  private:
    std::intptr_t id_ = -1;      // process id
    std::intptr_t handle_ = -1;  // process handle or descriptor, when the platform gives one
};

// Collects released programs that have ended. With a wait (at unload, when nothing would collect
// them later), waits up to that long in all for those still ending, then stops watching any that
// still runs.
void CollectReleasedServers(std::int64_t wait_micros = 0);

}  // namespace tavik
