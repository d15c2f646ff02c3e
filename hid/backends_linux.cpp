#include "backends.h"
#include "hid_backend_hidraw.h"
#include "hid_backend_virtual.h"
#include "product_ids.h"
#include "share_layout.h"

#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif

namespace tavik {

std::vector<std::unique_ptr<HidBackend>> MakeBackends() {
    std::vector<std::unique_ptr<HidBackend>> backends;
    // The server opens no hidraw node but the boards': other HID devices (keyboards, security
    // keys) are left out by the ids sysfs lists, unopened.
    const hidraw::BoardIds boards{static_cast<std::uint16_t>(TAVIK_VENDOR_ID), BoardProductId(0),
                                  BoardProductId(kCardCount - 1)};
    backends.push_back(MakeHidrawBackend(&boards));
    backends.push_back(MakeVirtualBackend());
    return backends;
}

}  // namespace tavik
