// The attached boards, from the HID layer's listing: real ones (hidraw) and virtual ones. Used by
// the hub's presence monitor and by `tavik list`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik {

class HidController;

struct BoardInfo {
    int card = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string where;  // the hidraw node, or "virtual slot N"
};

// The plugged devices of `controller` with `vendor_id` and the product id of a card 0..3
// (BoardProductId).
std::vector<BoardInfo> CollectBoards(const HidController& controller, std::uint16_t vendor_id);
// One look at the attached boards.
std::vector<BoardInfo> ListBoards(std::uint16_t vendor_id);

}  // namespace tavik
