// The HID backends of this platform, real ones first and the virtual bus last.
#pragma once

#include <memory>
#include <vector>

#include "hid_backend.h"

namespace tavik {

std::vector<std::unique_ptr<HidBackend>> MakeBackends();

}  // namespace tavik
