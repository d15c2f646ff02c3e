// What the hub set and keeps over its own restart: each card's outputs, analog levels and
// debounce times, and the request ids of the counter resets carried out. Kept as JSON in a file of
// the owner's (hub/state_file.h); this is its form, and the checks a file read back must pass.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "card_state.h"

namespace tavik::hub {

// Reset ids kept per counter, newest last; an older one is forgotten.
inline constexpr std::size_t kResetIdsKept = 256;
inline constexpr std::size_t kResetIdMaxBytes = 64;
// The largest state file read back: every id of every counter at its longest, with room.
inline constexpr std::size_t kSavedStateMaxBytes = 256 * 1024;

// A counter reset's request id: 1..64 letters, digits, '.', '_', ':', '+' or '-' (a time stamp,
// say). Such ids need no quoting anywhere.
bool ValidResetId(std::string_view id);

struct SavedCard {
    Outputs outputs;
    std::array<std::optional<int>, 2> debounce_ms{};
    std::array<std::deque<std::string>, 2> reset_ids;  // per counter, oldest first
    bool operator==(const SavedCard&) const = default;
};

struct SavedState {
    std::array<SavedCard, kCardCount> cards{};
    bool operator==(const SavedState&) const = default;
};

std::string FormatSavedState(const SavedState& state);
// The state a file holds, or nothing with `error` saying what is wrong with it: anything that is
// not exactly what FormatSavedState writes (another format, a value out of range) is refused.
std::optional<SavedState> ParseSavedState(std::string_view text, std::string* error);

// Where the library thread and the adapters leave what they set, to be kept. Called on their own
// threads; an implementation keeps it before it returns.
class StateMemory {
  public:
    virtual ~StateMemory() = default;
    virtual void KeepOutputs(int card, const Outputs& outputs,
                             const std::array<std::optional<int>, 2>& debounce_ms) = 0;
    // A reset of counter 1..2 with this request id was carried out.
    virtual void KeepReset(int card, int counter, const std::string& id) = 0;
};

}  // namespace tavik::hub
