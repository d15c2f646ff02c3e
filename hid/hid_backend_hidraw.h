// The Linux HID backend: boards on the kernel's hidraw driver. Devices are found in sysfs,
// identified by the HID device's own HID_ID (so devices without a USB parent, such as uhid ones,
// are found too), and followed through kernel uevents with libudev's monitor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hid_backend.h"
#include "report_layout.h"

namespace tavik {
namespace hidraw {

// The devices a backend lists, by the ids sysfs gives: no other hidraw node is ever opened.
struct BoardIds {
    std::uint16_t vendor = 0;
    std::uint16_t first_product = 0;
    std::uint16_t last_product = 0;
};

}  // namespace hidraw

// `only`: list (and so open) only these devices; null lists every hidraw device.
std::unique_ptr<HidBackend> MakeHidrawBackend(const hidraw::BoardIds* only = nullptr);

// The parts below have no kernel in them; they are exposed for the unit tests.
namespace hidraw {

struct HidId {
    std::uint32_t bus = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// The value of `key` in a uevent text ("KEY=value" lines), or an empty view.
std::string_view UeventValue(std::string_view uevent, std::string_view key);

// Parses the HID_ID line of a HID device's uevent ("HID_ID=0003:00001209:00005500", hex).
// False when it is missing, malformed or names a vendor or product above 0xFFFF.
bool ParseHidId(std::string_view uevent, HidId* out);

struct ReportLayout {
    std::size_t input_length = kReportBytes;  // longest input report, report-ID byte included
    bool numbered = false;  // the device uses report IDs; hidraw then keeps the ID byte
};

// Sums the input items of a HID report descriptor per report ID. False when the descriptor is
// truncated or malformed; `out` is then untouched.
bool ParseReportDescriptor(const std::uint8_t* descriptor, std::size_t size, ReportLayout* out);

// Lists the hidraw devices under `sys_root` (normally "/sys"), ordered by minor number, only
// those `only` names when it is given. Nodes are named after the device's DEVNAME under
// `dev_root` (normally "/dev"). Nothing is opened but sysfs files.
void ListDevices(const std::string& sys_root, const std::string& dev_root,
                 std::vector<HidDeviceInfo>& out, const BoardIds* only = nullptr);

// The hidraw driver keeps at most this many input reports per open file and drops new ones
// while it is full.
inline constexpr std::size_t kKernelQueueReports = 63;

// A handle over an open, non-blocking descriptor that delivers one input report per read (a
// hidraw node, or a datagram socket in tests). Takes ownership of `fd`.
std::unique_ptr<HidHandle> MakeHandle(int fd, const ReportLayout& layout);

}  // namespace hidraw
}  // namespace tavik
