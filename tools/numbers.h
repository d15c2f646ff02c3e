// Number arguments of the command-line tools and the benchmarks, read the same way everywhere:
// decimal, 0x hexadecimal or 0b binary, with an optional minus sign, and nothing else around them
// (no plus sign, no spaces, no trailing characters, no octal from a leading 0).
#pragma once

#include <string_view>

namespace tavik {

// The whole of `text` as an integer; false when it is not one or does not fit a long long.
bool ParseInteger(std::string_view text, long long& out);

// As ParseInteger, and within min..max.
bool ParseIntegerInRange(std::string_view text, long long min, long long max, long long& out);

// A decimal number with an optional fraction ("0.5", "2", "-1.25"); no plus sign, no exponent,
// no inf/nan.
bool ParseDecimal(std::string_view text, double& out);

}  // namespace tavik
