/*
 * Keeps one device list in step with what several backends report, and carries reports between
 * callers and the handles of the listed devices. TakeStock adds and drops entries; Enumerate
 * offers them by index, and a device the handler checks out keeps its handle open until CheckIn.
 * Handles are opened on first use by EnsureOpen. The devices share the controller's timeout and
 * its one read buffer, which has no lock.
 */
#include "hid_controller.h"

#include <algorithm>
#include <cstring>

namespace tavik {

bool HidDevice::EnsureOpen() {
    if (handle_) return true;
    if (!plugged_) return false;
    // The handle is kept for later calls. After an unplug TakeStock has closed it, and the test
    // above stops it from being opened again.
    handle_ = owner_.backends_[static_cast<std::size_t>(backend_)]->Open(info_);
    return handle_ != nullptr;
}

std::size_t HidDevice::InputReportLength() {
    if (!EnsureOpen()) return 0;
    return handle_->InputReportLength();
}

bool HidDevice::WriteReport(const std::uint8_t* report, std::size_t length, std::size_t* written) {
    *written = 0;
    if (!EnsureOpen()) {
        last_result_ = HidResult::Failed;
        return false;
    }
    // The whole length is reported as written, or 0; a partial write has no result of its own.
    last_result_ = handle_->Write(report, length, owner_.io_timeout_ms_);
    if (last_result_ != HidResult::Ok) return false;
    *written = length;
    return true;
}

bool HidDevice::ReadReport(std::uint8_t* buffer, std::size_t capacity, std::size_t length,
                           std::size_t* got) {
    *got = 0;
    if (!EnsureOpen()) {
        last_result_ = HidResult::Failed;
        return false;
    }
    // A longer report is cut to the caller's buffer. The read goes through the controller's own
    // buffer, so that a failed or timed-out read leaves the caller's bytes as they were whatever
    // the backend does.
    std::vector<std::uint8_t>& scratch = owner_.read_buffer_;
    // The smallest limit wins: a length of 64 with a capacity of 32 and a 1024-byte scratch reads
    // 32.
    const std::size_t want = std::min({length, capacity, scratch.size()});
    if (want == 0) {
        last_result_ = HidResult::Failed;
        return false;
    }
    std::size_t n = 0;
    last_result_ = handle_->Read(scratch.data(), want, &n, owner_.io_timeout_ms_);
    if (last_result_ != HidResult::Ok) return false;
    // The backend's count is capped, so the copy stays within both buffers whatever it reports.
    n = std::min(n, want);
    std::memcpy(buffer, scratch.data(), n);
    *got = n;
    return true;
}

HidController::HidController(std::vector<std::unique_ptr<HidBackend>> backends, int io_timeout_ms)
    : backends_(std::move(backends)), read_buffer_(kMaxReportBytes), io_timeout_ms_(io_timeout_ms) {
    // Null entries go before any device exists, because a device stores its backend's index and
    // that must not shift later.
    backends_.erase(std::remove(backends_.begin(), backends_.end(), nullptr), backends_.end());
}

HidController::~HidController() {
    for (auto& device : devices_) device->CloseHandle();
}

void HidController::SetOnDeviceChange(DeviceChangeEvent on_change) {
    on_change_ = std::move(on_change);
    // The answer is ignored, since attaching raises the handler even when nothing changed.
    TakeStock();
    if (on_change_) on_change_();
}

void HidController::DeviceChange() {
    if (TakeStock() && on_change_) on_change_();
}

bool HidController::TakeStock() {
    // Covers only devices listed before this pass. Those appended below lie past its end, so they
    // are neither matched nor taken for gone.
    std::vector<bool> seen(devices_.size(), false);
    bool changed = false;
    for (std::size_t b = 0; b < backends_.size(); ++b) {
        scratch_.clear();
        backends_[b]->List(scratch_);
        for (HidDeviceInfo& info : scratch_) {
            bool known = false;
            for (std::size_t i = 0; i < devices_.size() && i < seen.size(); ++i) {
                HidDevice& d = *devices_[i];
                // An unplugged entry never matches. A board that returns while its old entry is
                // still checked out gets a new entry.
                if (d.plugged_ && d.backend_ == static_cast<int>(b) &&
                    d.info_.instance == info.instance) {
                    seen[i] = true;
                    known = true;
                    break;
                }
            }
            if (!known) {
                devices_.push_back(std::unique_ptr<HidDevice>(
                    new HidDevice(*this, static_cast<int>(b), std::move(info))));
                changed = true;
            }
        }
    }
    // Devices that have gone: closed and marked unplugged; a checked-out one stays listed until
    // it is released.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        HidDevice& d = *devices_[i];
        if (d.plugged_ && !seen[i]) {
            d.CloseHandle();
            d.plugged_ = false;
            changed = true;
        }
    }
    // Erasing comes last, because `seen` is matched to the list by index.
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [](const std::unique_ptr<HidDevice>& d) {
                                      return !d->plugged_ && !d->checked_out_;
                                  }),
                   devices_.end());
    return changed;
}

void HidController::Enumerate() {
    if (!on_enumerate_) return;
    // While this is set CheckIn erases nothing, so a handler may check a device in without
    // shifting the indexes of this loop.
    enumerating_ = true;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        HidDevice& d = *devices_[i];
        if (!d.plugged_) continue;
        // A device that cannot be opened is never offered.
        if (!d.EnsureOpen()) continue;
        const bool go_on = on_enumerate_(d, static_cast<int>(i));
        if (!d.checked_out_) d.CloseHandle();
        if (!go_on) break;
    }
    enumerating_ = false;
}

HidDevice* HidController::CheckOutByIndex(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) return nullptr;
    HidDevice& d = *devices_[static_cast<std::size_t>(index)];
    if (!d.plugged_ || d.checked_out_ || !d.EnsureOpen()) return nullptr;
    // Claim needs the handle that EnsureOpen has just provided; the device counts as lent only
    // once the claim is granted.
    d.claim_refused_ = !d.handle_->Claim();
    if (d.claim_refused_) return nullptr;
    d.checked_out_ = true;
    return &d;
}

void HidController::CheckIn(HidDevice* device) {
    if (device == nullptr) return;
    device->checked_out_ = false;
    device->CloseHandle();
    if (device->plugged_ || enumerating_) return;  // a gone one is dropped at the next stock-take
    devices_.erase(
        std::remove_if(devices_.begin(), devices_.end(),
                       [device](const std::unique_ptr<HidDevice>& d) { return d.get() == device; }),
        devices_.end());
}

std::vector<HidBackend*> HidController::Backends() const {
    // The pointers are borrowed and end with the controller.
    std::vector<HidBackend*> out;
    for (const auto& b : backends_) out.push_back(b.get());
    return out;
}

}  // namespace tavik
