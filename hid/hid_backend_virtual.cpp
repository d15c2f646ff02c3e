/*
 * Presents the boards on a shared virtual bus as HID devices. The backend and the handles it opens
 * share one bus holder, so the bus outlives the backend while a handle remains. Listing, opening
 * and polling first make sure the bus is open; handles rely on that and call it directly. A
 * device's path carries its slot and instance, written when listing and parsed when opening.
 * Report calls get a delay back from the bus, which the handle sleeps out within the caller's
 * bound.
 */
#include "hid_backend_virtual.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "virtual_bus.h"

namespace tavik {
namespace {

// The bus may appear after the server started, so it is opened lazily and shared with the handles.
struct BusHolder {
    VirtualBus bus;
    std::uint32_t seen_generation = 0;
    std::int64_t retry_at_us = 0;

    bool Ready() {
        if (bus.is_open()) return true;
        // A missing bus costs one failed open and is looked for at every call; a bus that is
        // there but unusable (another user's, not a bus) is tried again only once a second.
        const std::int64_t now = MonotonicMicros();
        if (now < retry_at_us) return false;
        if (!bus.Open(false)) {
            if (!bus.missing()) retry_at_us = now + 1000000;
            return false;
        }
        // With 0 here, a Poll that opens the bus reports a change unless the generation is 0 too;
        // List stores the current one instead.
        seen_generation = 0;
        return true;
    }
};

// Zero and negative timeouts become 0. Widening before the multiplication keeps long ones from
// overflowing: 3000000 ms is 3000000000 us, too large for a 32-bit int.
std::int64_t BoundMicros(int timeout_ms) {
    return timeout_ms > 0 ? static_cast<std::int64_t>(timeout_ms) * 1000 : 0;
}

// Sleeps for the board's answer delay, at most `timeout_ms`; false when the delay is longer.
bool WaitForAnswer(std::uint32_t delay_us, int timeout_ms) {
    const std::int64_t bound = BoundMicros(timeout_ms);
    // A delay of 5000 us fits a 5 ms timeout exactly and succeeds; with 4 ms the call sleeps 4000
    // us and fails.
    if (delay_us <= bound) {
        SleepMicros(delay_us);
        return true;
    }
    SleepMicros(bound);
    return false;
}

HidResult ToResult(BusIo io) {
    switch (io) {
        case BusIo::Ok:
            return HidResult::Ok;
        case BusIo::Failed:
            return HidResult::Failed;
        case BusIo::TimedOut:
            return HidResult::TimedOut;
        case BusIo::Gone:
            break;
    }
    return HidResult::Gone;
}

class VirtualHandle : public HidHandle {
  public:
    VirtualHandle(std::shared_ptr<BusHolder> holder, int slot, std::uint32_t instance)
        : holder_(std::move(holder)), slot_(slot), instance_(instance) {}

    std::size_t InputReportLength() override { return kReportBytes; }

    HidResult Write(const std::uint8_t* report, std::size_t length, int timeout_ms) override {
        std::uint32_t delay_us = 0;
        // The bus call comes before the wait, so TimedOut does not prove that the report was not
        // taken.
        const BusIo io = holder_->bus.WriteReport(slot_, instance_, report, length, &delay_us);
        if (io == BusIo::Gone) return HidResult::Gone;
        if (!WaitForAnswer(delay_us, timeout_ms)) return HidResult::TimedOut;
        return ToResult(io);
    }

    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                   int timeout_ms) override {
        if (got) *got = 0;
        // Filled locally first, so the caller's buffer stays unchanged when the answer fails or
        // comes too late.
        std::uint8_t report[kReportBytes];
        std::uint32_t delay_us = 0;
        const BusIo io = holder_->bus.ReadReport(slot_, instance_, report, &delay_us);
        if (io == BusIo::Gone) return HidResult::Gone;
        if (io == BusIo::TimedOut) {
            // The board sends nothing: the call takes its whole bound, as a real read would.
            SleepMicros(BoundMicros(timeout_ms));
            return HidResult::TimedOut;
        }
        if (!WaitForAnswer(delay_us, timeout_ms)) return HidResult::TimedOut;
        if (io != BusIo::Ok) return ToResult(io);
        const std::size_t n = capacity < kReportBytes ? capacity : kReportBytes;
        if (buffer != nullptr && n > 0) std::memcpy(buffer, report, n);
        if (got) *got = buffer != nullptr ? n : 0;
        return HidResult::Ok;
    }

  private:
    std::shared_ptr<BusHolder> holder_;
    int slot_;
    std::uint32_t instance_;
};

class VirtualBackend : public HidBackend {
  public:
    const char* Name() const override { return "virtual"; }

    void List(std::vector<HidDeviceInfo>& out) override {
        // A bus that is already open keeps its seen generation, so listing does not swallow a
        // change Poll has yet to report.
        if (!holder_->bus.is_open()) {
            if (!holder_->Ready()) return;
            // Everything present now is listed here; Poll reports only later changes.
            holder_->seen_generation = holder_->bus.Generation();
        }
        BusSlotInfo slots[kBusSlots];
        const int count = holder_->bus.List(slots, kBusSlots);
        for (int i = 0; i < count; ++i) {
            char path[32];
            std::snprintf(path, sizeof path, "%d:%u", slots[i].slot,
                          static_cast<unsigned>(slots[i].instance));
            HidDeviceInfo info;
            info.path = path;
            info.instance = std::string("virtual:") + path;
            info.vendor_id = slots[i].vendor_id;
            info.product_id = slots[i].product_id;
            out.push_back(std::move(info));
        }
    }

    std::unique_ptr<HidHandle> Open(const HidDeviceInfo& device) override {
        int slot = -1;
        unsigned instance = 0;
        char rest = 0;
        // The trailing %c catches leftovers: "1:7" fills two fields and passes, "1:7x" fills three
        // and is refused.
        if (std::sscanf(device.path.c_str(), "%d:%u%c", &slot, &instance, &rest) != 2)
            return nullptr;
        if (slot < 0 || slot >= kBusSlots || instance == 0 || !holder_->Ready()) return nullptr;
        const BusSlotInfo info = holder_->bus.Info(slot);
        // Refuses a path from an older listing: "2:5" fails once slot 2 holds instance 6.
        if (!holder_->bus.Present(slot) || info.instance != instance) return nullptr;
        return std::make_unique<VirtualHandle>(holder_, slot, instance);
    }

    bool Poll() override {
        if (!holder_->Ready()) return false;
        const std::uint32_t generation = holder_->bus.Generation();
        if (generation == holder_->seen_generation) return false;
        // Stored before returning, so several changes between two calls are reported once.
        holder_->seen_generation = generation;
        return true;
    }

  private:
    std::shared_ptr<BusHolder> holder_ = std::make_shared<BusHolder>();
};

}  // namespace

std::unique_ptr<HidBackend> MakeVirtualBackend() {
    return std::make_unique<VirtualBackend>();
}

}  // namespace tavik
