/*
 * Builds the server's Linux backends, hidraw before virtual, and hands their ownership to the
 * caller in that order.
 */
#include "backends.h"
#include "hid_backend_hidraw.h"
#include "hid_backend_virtual.h"

namespace tavik {

std::vector<std::unique_ptr<HidBackend>> MakeBackends() {
    std::vector<std::unique_ptr<HidBackend>> backends;
    backends.push_back(MakeHidrawBackend());
    backends.push_back(MakeVirtualBackend());
    return backends;
}

}  // namespace tavik
