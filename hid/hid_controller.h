// The HID device controller: one ordered device list over several backends, all active at once
// (real ones first, virtual last). Devices keep their places while present; new ones are
// appended; gone ones are dropped unless checked out. Every read and write is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hid_backend.h"

namespace tavik {

class HidController;

// One listed device. The controller owns it; the server only borrows it between check-out and
// release.
class HidDevice {
  public:
    std::uint16_t VendorID() const { return info_.vendor_id; }
    std::uint16_t ProductID() const { return info_.product_id; }
    const HidDeviceInfo& Info() const { return info_; }
    bool Plugged() const { return plugged_; }
    bool CheckedOut() const { return checked_out_; }
    bool IsOpen() const { return handle_ != nullptr; }

    // Input report length, report-ID byte included; 0 when it cannot be had.
    std::size_t InputReportLength();
    // Writes `length` bytes, report ID first. `written` receives the bytes taken.
    bool WriteReport(const std::uint8_t* report, std::size_t length, std::size_t* written);
    // Reads one input report of `length` bytes into `buffer` of `capacity` bytes. A report longer
    // than the buffer is cut to `capacity`. On failure the buffer is unchanged. `got` receives the
    // bytes stored.
    bool ReadReport(std::uint8_t* buffer, std::size_t capacity, std::size_t length,
                    std::size_t* got);
    // The result of the last read or write (for tests and diagnostics).
    HidResult LastResult() const { return last_result_; }
    // Whether the last check-out was refused because another holder had claimed the device.
    bool ClaimRefused() const { return claim_refused_; }

  private:
    friend class HidController;
    HidDevice(HidController& owner, int backend, HidDeviceInfo info)
        : owner_(owner), backend_(backend), info_(std::move(info)) {}
    bool EnsureOpen();
    void CloseHandle() { handle_.reset(); }

    HidController& owner_;
    int backend_;
    HidDeviceInfo info_;
    bool plugged_ = true;
    bool checked_out_ = false;
    bool claim_refused_ = false;
    HidResult last_result_ = HidResult::Ok;
    std::unique_ptr<HidHandle> handle_;
};

class HidController {
  public:
    // Answers whether to go on offering devices.
    using EnumerateEvent = std::function<bool(HidDevice& device, int index)>;
    using DeviceChangeEvent = std::function<void()>;

    // Reads and writes wait at most `io_timeout_ms` each.
    explicit HidController(std::vector<std::unique_ptr<HidBackend>> backends,
                           int io_timeout_ms = kDefaultIoTimeoutMs);
    ~HidController();
    HidController(const HidController&) = delete;
    HidController& operator=(const HidController&) = delete;

    static constexpr int kDefaultIoTimeoutMs = 50;
    static constexpr std::size_t kMaxReportBytes = 1024;

    void SetOnEnumerate(EnumerateEvent on_enumerate) { on_enumerate_ = std::move(on_enumerate); }
    // Attaching the handler takes stock of the present devices and raises it once.
    void SetOnDeviceChange(DeviceChangeEvent on_change);

    // Offers every present device in list order, with its index, until the handler answers
    // false. A device that cannot be opened is not offered; one that the handler does not check
    // out is closed again when its call returns.
    void Enumerate();
    // Checks out the device at `index` (from Enumerate), claiming it (HidHandle::Claim). Null
    // when it is absent, gone, already checked out, or claimed by another holder.
    HidDevice* CheckOutByIndex(int index);
    // Closes the device and ends the loan; a device that has gone is forgotten. The pointer is
    // not to be used afterwards.
    void CheckIn(HidDevice* device);

    // Takes stock of the present devices; raises OnDeviceChange when the set differs from the
    // list. The loop calls it when a backend reports that devices may have changed.
    void DeviceChange();

    // The backends, for the loop to watch.
    std::vector<HidBackend*> Backends() const;
    int IoTimeoutMs() const { return io_timeout_ms_; }
    // Listed devices, gone but checked-out ones included.
    std::size_t Count() const { return devices_.size(); }
    HidDevice* At(std::size_t index) const { return devices_[index].get(); }

  private:
    friend class HidDevice;
    // Updates the list; true when the set of present devices changed.
    bool TakeStock();

    std::vector<std::unique_ptr<HidBackend>> backends_;
    std::vector<std::unique_ptr<HidDevice>> devices_;
    std::vector<HidDeviceInfo> scratch_;
    std::vector<std::uint8_t> read_buffer_;
    EnumerateEvent on_enumerate_;
    DeviceChangeEvent on_change_;
    int io_timeout_ms_;
    bool enumerating_ = false;
};

}  // namespace tavik
