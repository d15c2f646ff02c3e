// Reads a fuzzer's input from front to back: bytes, and 32-bit arguments drawn either small,
// from a table of values that sit on boundaries, or whole. Past the end every read gives 0, so
// any input decodes. Reading front to back keeps the seed corpus easy to write by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }

    std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

    std::int32_t Word() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }

    // Argument encoding: a tag byte; tag % 4 == 0: the next byte as a signed 8-bit value,
    // 1: the next two bytes as a signed 16-bit value, 2: the next four bytes, 3: entry tag / 4 of
    // the boundary table.
    std::int32_t Argument() {
        const std::uint8_t tag = Byte();
        switch (tag % 4) {
            case 0:
                return static_cast<std::int8_t>(Byte());
            case 1: {
                const std::uint16_t low = Byte();
                const std::uint16_t high = Byte();
                return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
            }
            case 2:
                return Word();
            default: {
                static constexpr std::int32_t kBoundaries[] = {
                    0,    1,    2,    3,     -1,    5,         7,         8,  9,
                    12,   13,   14,   -11,   -12,   31,        32,        33, 255,
                    256,  257,  261,  300,   -256,  1000,      6,         10, 6346,
                    6347, 7400, 7401, 65535, 65536, INT32_MAX, INT32_MIN, 4};
                return kBoundaries[(tag / 4) % (sizeof kBoundaries / sizeof kBoundaries[0])];
            }
        }
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace tavik
