// The Windows HID backend: devices of the HID interface class found through SetupAPI, identified
// with HidD_GetAttributes, read and written with overlapped I/O under a bound.
#pragma once

#include <memory>

#include "hid_backend.h"

namespace tavik {

std::unique_ptr<HidBackend> MakeWindowsHidBackend();

}  // namespace tavik
