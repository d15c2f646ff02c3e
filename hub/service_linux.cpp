// On Linux the hub runs as a systemd unit (packaging/): nothing of the service is its own.
#include <signal.h>
#include <unistd.h>

#include "service.h"

namespace tavik::hub {

std::optional<int> PlatformCommand(std::vector<std::string>&) {
    return std::nullopt;
}

bool RunsAsService() {
    return false;
}

const char* const kPlatformHelp = "";
const bool kLocalSocketByDefault = true;

void RequestStop(int signal_number) {
    (void)::kill(::getpid(), signal_number);
}

}  // namespace tavik::hub
