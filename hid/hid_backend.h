// The small interface every HID backend implements (virtual boards, Linux hidraw, Windows HID).
// The controller (hid_controller.h) merges the backends into one ordered device list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavik {

struct HidDeviceInfo {
    std::string instance;  // stable while the device stays plugged, unique within its backend
    std::string path;      // what Open() needs (a device node, an interface path, a slot)
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

enum class HidResult {
    Ok,
    Failed,    // refused or broken; the device may still be present
    TimedOut,  // nothing within the bound
    Gone,      // the device has vanished (EIO, ENODEV, POLLHUP and alike)
};

// One open device. Every call is bounded by `timeout_ms`.
class HidHandle {
  public:
    virtual ~HidHandle() = default;
    // Input report length in bytes, report-ID byte included (9 for the board).
    virtual std::size_t InputReportLength() = 0;
    // Writes `length` bytes, report ID first.
    virtual HidResult Write(const std::uint8_t* report, std::size_t length, int timeout_ms) = 0;
    // Reads the newest input report into `buffer` (report ID in byte 0), at most `capacity`
    // bytes; reports already queued are drained and only the newest is kept. Waits up to
    // `timeout_ms` only when none is queued. On failure the buffer is unchanged.
    virtual HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                           int timeout_ms) = 0;
    // Takes the device for this handle alone, against every other process of any account, until
    // the handle is closed. False when another holder has it. Backends whose devices no other
    // account can reach have nothing to take.
    virtual bool Claim() { return true; }
};

class HidBackend {
  public:
    virtual ~HidBackend() = default;
    virtual const char* Name() const = 0;
    // Present devices, in a stable order. Devices that cannot be identified are left out.
    virtual void List(std::vector<HidDeviceInfo>& out) = 0;
    virtual std::unique_ptr<HidHandle> Open(const HidDeviceInfo& device) = 0;
    // A descriptor that becomes readable when devices may have come or gone, or -1 when the
    // backend has none and must be polled with Poll().
    virtual int NotifyFd() { return -1; }
    // Called when NotifyFd() is readable, or periodically when it is -1. True when the set of
    // devices may have changed since the last call.
    virtual bool Poll() = 0;
};

}  // namespace tavik
