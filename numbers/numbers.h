// Numbers in text, read the same way by the tools, the benchmarks and the hub. Every form takes
// the whole text and nothing around it: no plus sign, no spaces, no trailing characters, and a
// leading 0 is never octal.
#pragma once

#include <string_view>

namespace tavik {

// The tools' arguments: decimal, 0x hexadecimal or 0b binary, with an optional minus sign; false
// when the text is not one or does not fit a long long.
bool ParseInteger(std::string_view text, long long& out);

// As ParseInteger, and within min..max.
bool ParseIntegerInRange(std::string_view text, long long min, long long max, long long& out);

// The hub's options and configuration: decimal digits with an optional minus sign, within
// min..max. `out` is left as it was on refusal.
bool ParseDecimalInteger(std::string_view text, long long min, long long max, long long& out);

// Decimal digits alone, no sign, within min..max: numbers in URL paths, MQTT payloads and fixed
// fields such as the parts of a date.
bool ParseDigits(std::string_view text, long long min, long long max, long long& out);

// A decimal number with an optional fraction ("0.5", "2", "-1.25"); no plus sign, no exponent,
// no inf/nan.
bool ParseDecimal(std::string_view text, double& out);

}  // namespace tavik
