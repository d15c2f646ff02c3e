/*
 * Turns card states and events into JSON, and converts times between epoch milliseconds and ISO
 * 8601 text in UTC. The JSON of an event embeds the whole state, which in turn takes its status
 * word from StatusName and its time text from FormatTime. TimeFormatter writes the same text as
 * FormatTime but keeps the last day's text between calls, so its result depends on a buffer it
 * owns. ParseTime goes the other way and refuses malformed text rather than guessing.
 */
#include "card_state.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numbers.h"

namespace tavik::hub {

const char* StatusName(CardStatus status) {
    switch (status) {
        case CardStatus::Closed:
            return "closed";
        case CardStatus::Open:
            return "open";
        case CardStatus::NoBoard:
            return "no-board";
        case CardStatus::NoServer:
            return "no-server";
        case CardStatus::Taken:
            return "taken";
    }
    return "closed";
}

// Digital inputs become five booleans, input 1 first: digital = 5 (bits 0 and 2) gives [true,
// false, true, false, false]. Digital outputs stay one number. A debounce time that was never set
// is written as null, so both counters keep their place in the array.
nlohmann::json ToJson(const CardState& state) {
    nlohmann::json digital_inputs = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) digital_inputs.push_back(((state.inputs.digital >> i) & 1) != 0);
    nlohmann::json debounce = nlohmann::json::array();
    for (const std::optional<int>& ms : state.debounce_ms) {
        if (ms)
            debounce.push_back(*ms);
        else
            debounce.push_back(nullptr);
    }
    return {
        {"card", state.card},
        {"present", state.present},
        {"status", StatusName(state.status)},
        {"inputs",
         {{"digital", digital_inputs},
          {"analog", {state.inputs.analog[0], state.inputs.analog[1]}},
          {"counters", {state.inputs.counters[0], state.inputs.counters[1]}}}},
        {"outputs",
         {{"digital", state.outputs.digital},
          {"analog", {state.outputs.analog[0], state.outputs.analog[1]}}}},
        {"debounce_ms", debounce},
        {"time", FormatTime(state.time_ms)},
    };
}

// The bits may be combined: changed = 5 gives ["inputs", "presence"]. The full state goes along
// whatever changed, so a receiver need not merge events.
nlohmann::json ToJson(const CardEvent& event) {
    nlohmann::json changed = nlohmann::json::array();
    if (event.changed & kChangedInputs) changed.push_back("inputs");
    if (event.changed & kChangedOutputs) changed.push_back("outputs");
    if (event.changed & kChangedPresence) changed.push_back("presence");
    if (event.changed & kChangedStatus) changed.push_back("status");
    return {{"changed", changed}, {"state", ToJson(event.state)}};
}

std::int64_t NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatTime(std::int64_t epoch_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{epoch_ms}};
    // floor rounds towards the past, so times before 1970 work too: -1 ms falls on day -1 at
    // 23:59:59.999, where truncation would give day 0 and a negative time of day.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+00:00",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}

// Only the digits of the time are rewritten while the day stays the same. For in_day = 45296789
// the divisions below give 12, 34, 56 and 789.
std::string_view TimeFormatter::Format(std::int64_t epoch_ms) {
    constexpr std::int64_t kDayMs = 86400000;
    std::int64_t day = epoch_ms / kDayMs;
    std::int64_t in_day = epoch_ms % kDayMs;
    // Division truncates towards zero, so -1 ms gives day 0 and remainder -1; this turns them into
    // day -1 and 86399999.
    if (in_day < 0) {
        in_day += kDayMs;
        --day;
    }
    if (day != day_) {
        // "YYYY-MM-DDT" from the full form, once per day.
        const std::string full = FormatTime(day * kDayMs);
        // The copy also brings the separators and the "+00:00", which later calls leave in place.
        // day_ starts at a value no quotient can reach, so the first call always gets here.
        std::memcpy(text_, full.data(), full.size());
        day_ = day;
    }
    auto two = [](char* at, std::int64_t value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    two(text_ + 11, in_day / 3600000);
    two(text_ + 14, in_day / 60000 % 60);
    two(text_ + 17, in_day / 1000 % 60);
    const std::int64_t ms = in_day % 1000;
    text_[20] = static_cast<char>('0' + ms / 100);
    two(text_ + 21, ms % 100);
    return std::string_view(text_, 29);  // ...T12:34:56.789+00:00
}

namespace {

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view text, std::size_t& pos, int width, int* out) {
    if (pos + static_cast<std::size_t>(width) > text.size()) return false;
    long long value = 0;
    if (!ParseDigits(text.substr(pos, static_cast<std::size_t>(width)), 0, 9999, value))
        return false;
    // pos and out change only on success.
    pos += static_cast<std::size_t>(width);
    *out = static_cast<int>(value);
    return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    // A mismatch leaves pos alone, so ParseTime can try 'T' and then a space at the same place.
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<std::int64_t> ParseTime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // A plain number: milliseconds since the epoch.
    if (text.find_first_not_of("0123456789-") == std::string_view::npos) {
        // A bare date such as 2026-12-14 also lands here, having only digits and dashes; it is
        // never read as a date.
        long long value = 0;
        if (!ParseDecimalInteger(text, INT64_MIN, INT64_MAX, value)) return std::nullopt;
        return value;
    }
    using namespace std::chrono;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!Digits(text, pos, 4, &y) || !Expect(text, pos, '-') || !Digits(text, pos, 2, &mo) ||
        !Expect(text, pos, '-') || !Digits(text, pos, 2, &d)) {
        return std::nullopt;
    }
    if (!Expect(text, pos, 'T') && !Expect(text, pos, ' ')) return std::nullopt;
    if (!Digits(text, pos, 2, &h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &mi) ||
        !Expect(text, pos, ':') || !Digits(text, pos, 2, &s)) {
        return std::nullopt;
    }
    int millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // The first digit counts hundreds: ".5" is 500 ms. After three digits scale is 0, so
        // ".1239" gives 123 and further digits are dropped, not rounded.
        int scale = 100;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            millis += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
    }
    // Text without an offset is taken as UTC.
    int offset_minutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!Digits(text, pos, 2, &oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = sign * (oh * 60 + om);
    }
    if (pos != text.size()) return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // ok() refuses days the calendar lacks, such as 30 February, before the date is converted to a
    // day count. Hour 24 and second 60 are refused as well.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const sys_days day_start{date};
    // The offset is subtracted to reach UTC and may cross midnight: 01:30+02:00 is 90 - 120 = -30
    // minutes, that is 23:30 the day before.
    const std::int64_t ms = duration_cast<milliseconds>(day_start.time_since_epoch()).count() +
                            ((h * 60 + mi - offset_minutes) * 60 + s) * 1000LL + millis;
    return ms;
}

}  // namespace tavik::hub
