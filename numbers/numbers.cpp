/*
 * Turns whole strings into numbers with std::from_chars, which knows no locale and skips no
 * spaces. Each parser compares the returned end pointer with the end of the text, so trailing
 * characters mean refusal. Results are built in a local and stored in `out` last, so a refused
 * text leaves the caller's value alone.
 */
#include "numbers.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace tavik {

bool ParseInteger(std::string_view text, long long& out) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and fails at the 'x'.
    // The sign is already gone: "-0x10" gives -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text.remove_prefix(2);
    }
    // from_chars takes a minus of its own; one sign is all the text may carry.
    if (text.empty() || text[0] == '-') return false;
    unsigned long long magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    const auto limit = static_cast<unsigned long long>(INT64_MAX);
    // A minus allows one more: 9223372036854775808 passes only as a negative.
    if (magnitude > limit + (negative ? 1 : 0)) return false;
    if (negative) {
        // That largest magnitude has no positive long long to negate, hence INT64_MIN directly.
        out = magnitude == limit + 1 ? INT64_MIN : -static_cast<long long>(magnitude);
    } else {
        out = static_cast<long long>(magnitude);
    }
    return true;
}

bool ParseIntegerInRange(std::string_view text, long long min, long long max, long long& out) {
    long long value = 0;
    if (!ParseInteger(text, value) || value < min || value > max) return false;
    out = value;
    return true;
}

bool ParseDecimalInteger(std::string_view text, long long min, long long max, long long& out) {
    long long value = 0;
    // The signed overload reads the minus itself; "0x10" stops after the 0 and is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool ParseDigits(std::string_view text, long long min, long long max, long long& out) {
    // Refuses "-0" too, which a range check from 0 would accept.
    if (text.empty() || text[0] == '-') return false;
    return ParseDecimalInteger(text, min, max, out);
}

bool ParseDecimal(std::string_view text, double& out) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    // Digits with at most one point and at least one digit: from_chars alone would also take
    // exponents, "inf" and "nan".
    bool point = false;
    bool digit = false;
    for (const char c : digits) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Stops "", "-" and ".".
    if (!digit) return false;
    double value = 0;
    // Parses `text`, not `digits`, to keep the sign.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

}  // namespace tavik
