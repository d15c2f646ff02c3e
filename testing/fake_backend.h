// An in-test HID backend: devices that a test plugs, unplugs and scripts, with a record of every
// report written and of the handles that are open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid_backend.h"
#include "report_layout.h"

namespace tavik::test {

// The script and the record of one device. The test, the backend's list and the open handles share
// one object, so a field changed by the test takes effect at the next call, even on a handle
// opened earlier.
struct FakeDevice {
    std::string instance;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool openable = true;
    bool claimed_elsewhere = false;  // another holder has taken it (HidHandle::Claim fails)
    std::size_t input_length = kReportBytes;
    // Read goes by the size of this vector, while InputReportLength answers input_length, so a
    // test that changes the report's length sets both.
    std::vector<std::uint8_t> input;  // the report each read delivers (input_length bytes)
    HidResult read_result = HidResult::Ok;
    HidResult write_result = HidResult::Ok;
    bool scribble_on_failure = false;  // a failing read writes into the buffer anyway
    std::vector<std::vector<std::uint8_t>> written;
    // Falls again as handles are destroyed, so 0 means that the code under test has released them;
    // opens never falls.
    int open_handles = 0;
    int opens = 0;
    // Shared by Read and Write: it holds the timeout of whichever came last, and -1 until the
    // first of them.
    int last_timeout_ms = -1;
    std::size_t last_read_capacity = 0;
    std::function<void()> on_write;  // runs inside every write
};

class FakeBackend : public HidBackend {
  public:
    // Keeps the pointer and not a copy of the text, so the name must outlive the backend, as a
    // string literal does.
    explicit FakeBackend(const char* name = "fake") : name_(name) {}

    // Devices are shared with the test, which keeps a pointer to change them.
    std::shared_ptr<FakeDevice> Plug(const std::string& instance, std::uint16_t vid,
                                     std::uint16_t pid, std::size_t at = SIZE_MAX) {
        auto d = std::make_shared<FakeDevice>();
        d->instance = instance;
        d->vendor_id = vid;
        d->product_id = pid;
        d->input.assign(9, 0);
        // A position at or past the end appends, and so does the default. With two devices
        // present, 0 puts the new one first, 1 between them and 2 last.
        if (at >= present_.size()) {
            present_.push_back(d);
        } else {
            present_.insert(present_.begin() + static_cast<long>(at), d);
        }
        changed_ = true;
        return d;
    }
    // Drops just the backend's reference. A handle that is already open keeps the device alive and
    // goes on answering as scripted, so a test that wants its reads to fail sets read_result as
    // well. An unknown instance changes nothing and is not reported by Poll.
    void Unplug(const std::string& instance) {
        for (auto it = present_.begin(); it != present_.end(); ++it) {
            if ((*it)->instance == instance) {
                present_.erase(it);
                changed_ = true;
                return;
            }
        }
    }

    const char* Name() const override { return name_; }
    void List(std::vector<HidDeviceInfo>& out) override {
        for (const auto& d : present_) {
            HidDeviceInfo info;
            info.instance = d->instance;
            info.path = d->instance;
            info.vendor_id = d->vendor_id;
            info.product_id = d->product_id;
            out.push_back(info);
        }
    }
    std::unique_ptr<HidHandle> Open(const HidDeviceInfo& device) override;
    // Answers and clears in one step: several plugs and unplugs between two polls give a single
    // true, and the next poll gives false.
    bool Poll() override {
        const bool c = changed_;
        changed_ = false;
        return c;
    }

  private:
    class Handle;
    const char* name_;
    bool changed_ = false;
    std::vector<std::shared_ptr<FakeDevice>> present_;
};

class FakeBackend::Handle : public HidHandle {
  public:
    explicit Handle(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {
        ++d_->open_handles;
        ++d_->opens;
    }
    ~Handle() override { --d_->open_handles; }
    std::size_t InputReportLength() override { return d_->input_length; }
    bool Claim() override { return !d_->claimed_elsewhere; }
    HidResult Write(const std::uint8_t* report, std::size_t length, int timeout_ms) override {
        d_->last_timeout_ms = timeout_ms;
        // Runs before write_result is looked at, so the callback can still decide the outcome of
        // the write it is called from.
        if (d_->on_write) d_->on_write();
        if (d_->write_result == HidResult::Ok) d_->written.emplace_back(report, report + length);
        return d_->write_result;
    }
    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                   int timeout_ms) override {
        d_->last_timeout_ms = timeout_ms;
        d_->last_read_capacity = capacity;
        // Copies no more than both sides hold: a 9-byte input gives 9 bytes to a 64-byte buffer
        // and 4 bytes to a 4-byte one.
        const std::size_t n = std::min(capacity, d_->input.size());
        if (d_->read_result != HidResult::Ok) {
            // Fills the whole capacity, so a caller that uses the buffer after a failed read gets
            // 0xEE bytes instead of its old contents. A failing read leaves *got unwritten either
            // way.
            if (d_->scribble_on_failure) std::memset(buffer, 0xEE, capacity);
            return d_->read_result;
        }
        std::memcpy(buffer, d_->input.data(), n);
        *got = n;
        return HidResult::Ok;
    }

  private:
    std::shared_ptr<FakeDevice> d_;
};

inline std::unique_ptr<HidHandle> FakeBackend::Open(const HidDeviceInfo& device) {
    for (const auto& d : present_) {
        if (d->instance == device.instance) {
            // Returns before a Handle is built, so a refused open does not count in opens.
            if (!d->openable) return nullptr;
            return std::make_unique<Handle>(d);
        }
    }
    return nullptr;
}

}  // namespace tavik::test
