// The HID backend of virtual boards: the present boards of the user's virtual bus.
#pragma once

#include <memory>

#include "hid_backend.h"

namespace tavik {

std::unique_ptr<HidBackend> MakeVirtualBackend();

}  // namespace tavik
