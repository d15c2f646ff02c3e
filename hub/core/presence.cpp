/*
 * Keeps a list of the boards present, renewed by one thread that owns the HID controller. The
 * thread lists the boards once at its start, then polls the backends every kWatchIntervalMs and
 * lists again after a change. mutex_ guards the list and the stop flag.
 */
#include "presence.h"

#include <chrono>

#include "backends.h"
#include "hid_controller.h"

namespace tavik::hub {

PresenceMonitor::PresenceMonitor(std::uint16_t vendor_id, OnChange on_change)
    : vendor_id_(vendor_id), on_change_(std::move(on_change)) {}

PresenceMonitor::~PresenceMonitor() {
    Stop();
}

void PresenceMonitor::Start() {
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

void PresenceMonitor::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<BoardInfo> PresenceMonitor::Boards() const {
    std::lock_guard lock(mutex_);
    return boards_;
}

std::array<bool, kCardCount> PresenceMonitor::PresentCards(const std::vector<BoardInfo>& boards) {
    std::array<bool, kCardCount> present{};
    for (const BoardInfo& board : boards) present[board.card] = true;
    return present;
}

void PresenceMonitor::Run() {
    HidController controller(MakeBackends());
    bool changed = true;
    controller.SetOnDeviceChange([&] { changed = true; });
    for (;;) {
        if (changed) {
            changed = false;
            std::vector<BoardInfo> boards = CollectBoards(controller, vendor_id_);
            {
                std::lock_guard lock(mutex_);
                boards_ = boards;
            }
            // Called without mutex_, so the callback may call Boards(); it runs on this thread and
            // must not call Stop(), which joins it.
            if (on_change_) on_change_(boards);
        }
        {
            std::unique_lock lock(mutex_);
            // Sleeps for the interval, but a Stop() ends it at once.
            if (wake_.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs),
                               [&] { return stopping_; })) {
                return;
            }
        }
        bool look = false;
        // Poll() stands before the ||, so that each backend is polled even when an earlier one saw
        // a change.
        for (HidBackend* backend : controller.Backends()) look = backend->Poll() || look;
        if (look) controller.DeviceChange();
    }
}

}  // namespace tavik::hub
