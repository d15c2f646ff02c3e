// The arithmetic of the exported functions: channel masks, input decoding, counter numbers and
// values, analog read-back words and the debounce value. Pure functions, no state.
#pragma once

#include <cmath>
#include <cstdint>

#include "report_layout.h"

namespace tavik {

// 2^(c-1) for channels 1..32 as a 32-bit pattern (channel 32 is bit 31 alone); 0 for any other
// channel, so channel 0 gives 0, not 1.
constexpr std::int32_t ChannelMask(std::int32_t channel) {
    if (channel < 1 || channel > 32) return 0;
    return static_cast<std::int32_t>(std::uint32_t{1} << (channel - 1));
}

// 255 minus the channel mask in 32-bit two's complement (channel 9 gives -1, channel 32 wraps).
constexpr std::int32_t ClearChannelValue(std::int32_t channel) {
    return static_cast<std::int32_t>(255u - static_cast<std::uint32_t>(ChannelMask(channel)));
}

// Raw digital input word (the board's bits 4, 5, 0, 6, 7, report_layout.h) to input channels
// 1..5 as bits 0..4; the word's other bits are ignored.
constexpr std::int32_t DecodeInputs(std::int32_t raw) {
    return DigitalInputsOf(static_cast<std::uint32_t>(raw));
}

constexpr std::int32_t LimitCounterNumber(std::int32_t counter) {
    return counter < 1 ? 1 : (counter > 2 ? 2 : counter);
}

// Share word of the low byte of counter n (1 or 2); the high byte follows it.
constexpr int CounterLowWord(std::int32_t limited_counter) {
    return 12 + 2 * limited_counter;
}

// (low + 256 * high) AND 65535 in 32-bit arithmetic; wrapping, so any word values are safe.
constexpr std::int32_t CounterValue(std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(low) + 256u * static_cast<std::uint32_t>(high)) & 65535u);
}

// Share word read by ReadAnalogChannel: Channel + 11 while that word lies inside the 25-word
// block (channels -11..13), otherwise -1 (the read then gives 0 and touches nothing).
constexpr int AnalogReadWord(std::int32_t channel) {
    return (channel >= -11 && channel <= 13) ? static_cast<int>(channel) + 11 : -1;
}

inline constexpr double kDebounceFactor = 2.20869;
inline constexpr double kDebounceExponent = 0.5328;

// Board debounce value 1..255 for a debounce time: round(2.20869 * t^0.5328), limited to 1..255.
// A negative time has no value under the formula and gives 1, like time 0.
inline std::int32_t DebounceValue(std::int32_t time) {
    if (time <= 0) return 1;
    const double p = std::exp(kDebounceExponent * std::log(static_cast<double>(time)));
    const double x = kDebounceFactor * p;
    if (x >= 255.0) return 255;  // also keeps the conversion below in range
    const auto v = static_cast<std::int32_t>(std::lround(x));
    return v < 1 ? 1 : v;
}

}  // namespace tavik
