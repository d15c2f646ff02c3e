// Board presence from the HID layer's listing (real boards on hidraw, and virtual boards), not
// from the library's probe, which cannot tell an unplugged board from the last one it saw.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_list.h"
#include "card_state.h"

namespace tavik::hub {

using tavik::BoardInfo;

class PresenceMonitor {
  public:
    using OnChange = std::function<void(const std::vector<BoardInfo>& boards)>;

    // Boards of `vendor_id` with the product id of their card (BoardProductId) are listed.
    PresenceMonitor(std::uint16_t vendor_id, OnChange on_change);
    ~PresenceMonitor();
    PresenceMonitor(const PresenceMonitor&) = delete;
    PresenceMonitor& operator=(const PresenceMonitor&) = delete;

    // Takes stock once, raises OnChange, then follows plugs and unplugs on a thread of its own.
    void Start();
    void Stop();

    std::vector<BoardInfo> Boards() const;

    static std::array<bool, kCardCount> PresentCards(const std::vector<BoardInfo>& boards);

    // A plug or unplug is seen within this: soon enough for a hand at the cable, and each look
    // is a wake-up of the hub.
    static constexpr int kWatchIntervalMs = 100;

  private:
    void Run();

    std::uint16_t vendor_id_;
    OnChange on_change_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<BoardInfo> boards_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavik::hub
