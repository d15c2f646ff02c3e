/*
 * Turns a duration text into milliseconds: the suffix picks the unit, and the digits before it
 * must pass a range check.
 */
#include "parse.h"

#include "numbers.h"

namespace tavik::hub {

std::optional<std::int64_t> ParseDurationMs(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t unit = 1000;
    std::string digits = text;
    // Tested before the single letters, or the 's' of "500ms" would be taken as seconds.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        digits.resize(text.size() - 2);
        long long value = 0;
        if (!ParseDecimalInteger(digits, 0, 100LL * 365 * 86400 * 1000, value)) return std::nullopt;
        return value;
    }
    switch (text.back()) {
        case 'd':
            unit = 86400000;
            break;
        case 'h':
            unit = 3600000;
            break;
        case 'm':
            unit = 60000;
            break;
        case 's':
            unit = 1000;
            break;
        default:
            // "45" becomes "45s", so that the pop_back below removes no digit.
            digits.push_back('s');
    }
    digits.pop_back();
    long long value = 0;
    if (!ParseDecimalInteger(digits, 0, 100LL * 365 * 86400, value)) return std::nullopt;
    // Cannot overflow: the largest value, 3153600000, times the day unit is about 2.7e17.
    return value * unit;
}

}  // namespace tavik::hub
