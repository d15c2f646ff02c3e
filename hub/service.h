// What the hub does as a system service where the platform has its own service manager
// (Windows): options to register and remove the service, and running under the manager. One
// implementation file per platform; on Linux the service is a systemd unit and none of this does
// anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavik::hub {

// Takes the platform's own options out of `args`. Returns an exit status when they were the
// whole command (the service registered or removed), nothing when the hub is to run.
std::optional<int> PlatformCommand(std::vector<std::string>& args);
// True when the hub runs under the service manager: its files are then the machine's.
bool RunsAsService();
// What --help says of the platform's own options and of what this build lacks.
extern const char* const kPlatformHelp;
// Whether the hub serves the tavik command on a local socket unless --socket or --no-socket
// says: not on Windows, where tavik reaches it over TCP with the token of its file, once the hub
// proved it holds it.
extern const bool kLocalSocketByDefault;
// Makes WaitForStopSignal return `signal_number` (a service stop, a console event).
void RequestStop(int signal_number);

}  // namespace tavik::hub
