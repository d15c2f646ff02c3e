/*
 * Turns a SavedState into one line of JSON and back. FormatSavedState appends the text piece by
 * piece; ParseSavedState checks size, syntax, format and card count in that order, then hands each
 * card to ParseCard, which checks a value before storing it. The first failure ends the reading
 * with a message and no state. Both directions share kFormat and the key names, so a change on one
 * side needs the same on the other.
 */
#include "saved_state.h"

#include <nlohmann/json.hpp>

#include "card_commands.h"

namespace tavik::hub {
namespace {

// Written and compared as a whole: once this text changes, files written before are refused.
constexpr const char* kFormat = "tavik-hub state 1";

using Json = nlohmann::json;

// Takes only JSON integers, so 5.0 and true are refused. An unsigned number past the range of long
// long turns negative in the conversion and fails the test as well. `out` is untouched on failure.
bool Level(const Json& value, int max, int* out) {
    if (!value.is_number_integer()) return false;
    const auto number = value.get<long long>();
    if (number < 0 || number > max) return false;
    *out = static_cast<int>(number);
    return true;
}

// One card's entry; false names what is wrong in `error`.
bool ParseCard(const Json& entry, SavedCard* card, std::string* error) {
    // Exactly these four keys: with the size fixed at 4, an extra key is refused too. This must
    // come before the lookups below, since operator[] on a const object requires that the key
    // exists.
    if (!entry.is_object() || entry.size() != 4 || !entry.contains("digital") ||
        !entry.contains("analog") || !entry.contains("debounce_ms") ||
        !entry.contains("reset_ids")) {
        *error = "expected digital, analog, debounce_ms and reset_ids";
        return false;
    }
    int value = 0;
    if (!Level(entry["digital"], 255, &value)) {
        *error = "digital must be 0..255";
        return false;
    }
    card->outputs.digital = static_cast<std::uint8_t>(value);
    const Json& analog = entry["analog"];
    if (!analog.is_array() || analog.size() != 2) {
        *error = "analog must be two levels";
        return false;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!Level(analog[i], 255, &value)) {
            *error = "analog levels must be 0..255";
            return false;
        }
        card->outputs.analog[i] = static_cast<std::uint8_t>(value);
    }
    const Json& debounce = entry["debounce_ms"];
    const Json& ids = entry["reset_ids"];
    if (!debounce.is_array() || debounce.size() != 2 || !ids.is_array() || ids.size() != 2) {
        *error = "debounce_ms and reset_ids must have one entry per counter";
        return false;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        // null means that no time was set, which is kept apart from a set time of 0.
        if (debounce[i].is_null()) {
            card->debounce_ms[i].reset();
        } else if (Level(debounce[i], kDebounceMaxMs, &value)) {
            card->debounce_ms[i] = value;
        } else {
            *error = "a debounce time must be null or 0.." + std::to_string(kDebounceMaxMs);
            return false;
        }
        if (!ids[i].is_array() || ids[i].size() > kResetIdsKept) {
            *error = "at most " + std::to_string(kResetIdsKept) + " reset ids per counter";
            return false;
        }
        card->reset_ids[i].clear();
        for (const Json& id : ids[i]) {
            // get_ref throws on anything but a string, so is_string has to be tested first.
            if (!id.is_string() || !ValidResetId(id.get_ref<const std::string&>())) {
                *error = "a reset id must be 1.." + std::to_string(kResetIdMaxBytes) +
                         " letters, digits, '.', '_', ':', '+' or '-'";
                return false;
            }
            card->reset_ids[i].push_back(id.get<std::string>());
        }
    }
    return true;
}

}  // namespace

// The allowed set has no quote, backslash or control character, which is what lets
// FormatSavedState copy ids as they are; widening it could call for escaping there.
bool ValidResetId(std::string_view id) {
    if (id.empty() || id.size() > kResetIdMaxBytes) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '+' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// Written by hand, not through a JSON tree: it is written after every change, and with every id
// of every counter kept a tree would cost a millisecond each time. Ids need no quoting.
std::string FormatSavedState(const SavedState& state) {
    std::string text = std::string("{\"format\":\"") + kFormat + "\",\"cards\":[";
    auto number = [&](int value) { text += std::to_string(value); };
    for (std::size_t card = 0; card < state.cards.size(); ++card) {
        const SavedCard& saved = state.cards[card];
        // A card with digital 5, analog 0 and 128, a first debounce time of 2 and the id "a1" on
        // counter 1 gives
        // {"digital":5,"analog":[0,128],"debounce_ms":[2,null],"reset_ids":[["a1"],[]]}.
        text += card == 0 ? "{\"digital\":" : ",{\"digital\":";
        number(saved.outputs.digital);
        text += ",\"analog\":[";
        number(saved.outputs.analog[0]);
        text += ',';
        number(saved.outputs.analog[1]);
        text += "],\"debounce_ms\":[";
        for (std::size_t i = 0; i < 2; ++i) {
            if (i > 0) text += ',';
            if (saved.debounce_ms[i])
                number(*saved.debounce_ms[i]);
            else
                text += "null";
        }
        text += "],\"reset_ids\":[";
        for (std::size_t i = 0; i < 2; ++i) {
            text += i == 0 ? "[" : ",[";
            bool first = true;
            // Nothing is trimmed or checked here: more than kResetIdsKept ids for a counter, or
            // one that ValidResetId refuses, would give a text that ParseSavedState turns down.
            for (const std::string& id : saved.reset_ids[i]) {
                text += first ? "\"" : ",\"";
                text += id;
                text += '"';
                first = false;
            }
            text += ']';
        }
        text += "]}";
    }
    return text + "]}";
}

std::optional<SavedState> ParseSavedState(std::string_view text, std::string* error) {
    if (text.size() > kSavedStateMaxBytes) {
        *error = "longer than " + std::to_string(kSavedStateMaxBytes) + " bytes";
        return std::nullopt;
    }
    // The false turns exceptions off: bad syntax comes back as a discarded value.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        *error = "not JSON";
        return std::nullopt;
    }
    if (!root.is_object() || root.size() != 2 || !root.contains("format") ||
        root["format"] != kFormat) {
        *error = std::string("not a state of this hub (format \"") + kFormat + "\")";
        return std::nullopt;
    }
    // A missing "cards" becomes a null value, which is no array and so gets the count message.
    const Json& cards = root.contains("cards") ? root["cards"] : Json();
    if (!cards.is_array() || cards.size() != kCardCount) {
        *error = "expected " + std::to_string(kCardCount) + " cards";
        return std::nullopt;
    }
    // Filled card by card but returned only when the last one has passed, so a caller never gets
    // half a state.
    SavedState state;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        std::string what;
        if (!ParseCard(cards[card], &state.cards[card], &what)) {
            *error = "card " + std::to_string(card) + ": " + what;
            return std::nullopt;
        }
    }
    return state;
}

}  // namespace tavik::hub
