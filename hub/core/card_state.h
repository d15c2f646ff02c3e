// The state of one card address as the hub shows it, and its JSON form (hub/API.md).
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::hub {

inline constexpr int kCardCount = 4;

enum class CardStatus { Closed, Open, NoBoard, NoServer, Taken };

const char* StatusName(CardStatus status);

struct Inputs {
    std::uint8_t digital = 0;  // inputs 1..5 as bits 0..4
    std::array<std::uint8_t, 2> analog{};
    std::array<std::uint16_t, 2> counters{};
    bool operator==(const Inputs&) const = default;
};

struct Outputs {
    std::uint8_t digital = 0;  // outputs 1..8 as bits 0..7
    std::array<std::uint8_t, 2> analog{};
    bool operator==(const Outputs&) const = default;
};

struct CardState {
    int card = 0;
    bool present = false;
    CardStatus status = CardStatus::Closed;
    Inputs inputs;
    Outputs outputs;
    std::array<std::optional<int>, 2> debounce_ms{};
    std::int64_t time_ms = 0;  // milliseconds since the epoch of the last change or read
    bool operator==(const CardState&) const = default;
};

// What moved in an event, as bits.
enum Changed : unsigned {
    kChangedInputs = 1,
    kChangedOutputs = 2,
    kChangedPresence = 4,
    kChangedStatus = 8,
};

struct CardEvent {
    CardState state;
    unsigned changed = 0;
    bool operator==(const CardEvent&) const = default;
};

nlohmann::json ToJson(const CardState& state);
nlohmann::json ToJson(const CardEvent& event);

// Milliseconds since the epoch, from the system clock.
std::int64_t NowMillis();
// ISO 8601 with date, milliseconds and offset, in UTC: 2026-12-14T19:40:00.123+00:00.
std::string FormatTime(std::int64_t epoch_ms);
// FormatTime for long runs of times (history exports): the date is worked out once per day.
class TimeFormatter {
  public:
    // The text stays valid until the next call.
    std::string_view Format(std::int64_t epoch_ms);

  private:
    std::int64_t day_ = INT64_MIN;
    char text_[32] = {};
};

// Accepts what FormatTime writes (any offset, 'Z' too, fraction optional) or a plain count of
// milliseconds since the epoch.
std::optional<std::int64_t> ParseTime(std::string_view text);

}  // namespace tavik::hub
