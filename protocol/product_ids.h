// USB product ids of the boards: each card address has its own. The vendor id is the build's
// TAVIK_VENDOR_ID, set by whoever builds for a board.
#pragma once

#include <cstdint>

namespace tavik {

// Product id of the board at card address 0; card n is this plus n.
inline constexpr std::uint16_t kBoardProductIdBase = 0x5500;

// USB product id of the board at a card address.
constexpr std::uint16_t BoardProductId(int card) {
    return static_cast<std::uint16_t>(kBoardProductIdBase + card);
}

// The card address a product id of the board family (high byte 0x55) encodes, -1 for another
// product id.
constexpr int CardOfProductId(std::uint16_t product_id) {
    return (product_id & 0xFF00u) == kBoardProductIdBase ? (product_id & 0xFFu) : -1;
}

}  // namespace tavik
