/*
 * Keeps a list of the plugged boards of one vendor up to date on a thread of its own. Run collects
 * the list, stores it under mutex_ for Boards, hands it to on_change_, then polls the backends at
 * each interval until Stop wakes it. ListOnce makes the same list on the caller's thread, without
 * a monitor.
 */
#include "presence.h"

#include <chrono>

#include "backends.h"
#include "hid_controller.h"

namespace tavik::hub {
namespace {

constexpr std::uint16_t kFirstProductId = 0x5500;

std::vector<BoardInfo> Collect(const HidController& controller, std::uint16_t vendor_id) {
    std::vector<BoardInfo> boards;
    for (std::size_t i = 0; i < controller.Count(); ++i) {
        const HidDevice* device = controller.At(i);
        if (!device->Plugged() || device->VendorID() != vendor_id) continue;
        // The card address is the offset from the first product id: 0x5502 is card 2. Ids outside
        // the range are skipped, so PresentCards can index by card.
        const int card = device->ProductID() - kFirstProductId;
        if (card < 0 || card >= kCardCount) continue;
        BoardInfo board;
        board.card = card;
        board.vendor_id = device->VendorID();
        board.product_id = device->ProductID();
        const HidDeviceInfo& info = device->Info();
        if (info.instance.rfind("virtual:", 0) == 0) {
            // The path is "slot:instance".
            board.where = "virtual slot " + info.path.substr(0, info.path.find(':'));
        } else {
            board.where = info.path;
        }
        boards.push_back(std::move(board));
    }
    return boards;
}

}  // namespace

PresenceMonitor::PresenceMonitor(std::uint16_t vendor_id, OnChange on_change)
    : vendor_id_(vendor_id), on_change_(std::move(on_change)) {}

PresenceMonitor::~PresenceMonitor() {
    Stop();
}

// Call only while no thread runs: assigning over a joinable std::thread terminates the process.
void PresenceMonitor::Start() {
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

void PresenceMonitor::Stop() {
    {
        // Set under the mutex, so Run cannot miss the wake-up between testing stopping_ and going
        // to sleep.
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

std::vector<BoardInfo> PresenceMonitor::ListOnce(std::uint16_t vendor_id) {
    HidController controller(MakeBackends());
    controller.DeviceChange();
    return Collect(controller, vendor_id);
}

std::array<bool, kCardCount> PresenceMonitor::PresentCards(const std::vector<BoardInfo>& boards) {
    std::array<bool, kCardCount> present{};
    for (const BoardInfo& board : boards) present[board.card] = true;
    return present;
}

void PresenceMonitor::Run() {
    HidController controller(MakeBackends());
    // Starts true, so the first round reports the list even when it is empty.
    bool changed = true;
    controller.SetOnDeviceChange([&] { changed = true; });
    for (;;) {
        if (changed) {
            changed = false;
            std::vector<BoardInfo> boards = Collect(controller, vendor_id_);
            {
                std::lock_guard lock(mutex_);
                boards_ = boards;
            }
            // Called without the lock, so the callback may call Boards.
            if (on_change_) on_change_(boards);
        }
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs),
                               [&] { return stopping_; })) {
                return;
            }
        }
        bool look = false;
        // Poll stands left of the || so that each backend is polled, even after an earlier one
        // returned true.
        for (HidBackend* backend : controller.Backends()) look = backend->Poll() || look;
        if (look) controller.DeviceChange();
    }
}

}  // namespace tavik::hub
