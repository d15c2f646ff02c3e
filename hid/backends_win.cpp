/*
 * Builds the Windows list of backends, each freshly made and owned by the caller through the
 * returned vector.
 */
#include "backends.h"
#include "hid_backend_virtual.h"
#include "hid_backend_win.h"

namespace tavik {

std::vector<std::unique_ptr<HidBackend>> MakeBackends() {
    std::vector<std::unique_ptr<HidBackend>> backends;
    backends.push_back(MakeWindowsHidBackend());
    backends.push_back(MakeVirtualBackend());
    return backends;
}

}  // namespace tavik
