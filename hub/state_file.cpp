/*
 * Loads the saved state once and then holds a copy in memory, which each change updates before the
 * whole of it is written out. Open has to come first: without the lock it takes, Save returns at
 * once and changes stay in memory only. One mutex guards the copy, and the Keep methods hold it
 * through the write, so the file follows the order of the changes.
 */
#include "state_file.h"

#include "log.h"
#include "platform.h"

namespace tavik::hub {

StateFile::StateFile(std::string path) : path_(std::move(path)) {}

StateFile::~StateFile() {
    if (lock_ >= 0) UnlockFile(lock_);
}

SavedState StateFile::Open() {
    std::lock_guard guard(mutex_);
    std::string error;
    lock_ = LockFile(path_ + ".lock", &error);
    // An empty error means the lock is held elsewhere; otherwise error says why it could not be
    // taken.
    if (lock_ < 0) {
        Log(LogLevel::Error, "%s; the outputs are not kept over a restart",
            error.empty() ? ("another tavik-hub keeps its state in " + path_).c_str()
                          : error.c_str());
        return {};
    }
    std::string text;
    bool missing = false;
    if (!ReadPrivateFile(path_, kSavedStateMaxBytes, &text, &error, &missing)) {
        // A missing file is what a first start finds, so it is not logged.
        if (!missing) {
            Log(LogLevel::Error, "state refused: %s; starting with every output off",
                error.c_str());
        }
        return {};
    }
    std::optional<SavedState> state = ParseSavedState(text, &error);
    if (!state) {
        Log(LogLevel::Error, "state refused: %s: %s; starting with every output off", path_.c_str(),
            error.c_str());
        return {};
    }
    state_ = *state;
    Log(LogLevel::Info, "state from %s", path_.c_str());
    return state_;
}

void StateFile::KeepOutputs(int card, const Outputs& outputs,
                            const std::array<std::optional<int>, 2>& debounce_ms) {
    if (card < 0 || card >= kCardCount) return;
    std::lock_guard guard(mutex_);
    SavedCard& saved = state_.cards[card];
    // Unchanged settings cost no write.
    if (saved.outputs == outputs && saved.debounce_ms == debounce_ms) return;
    saved.outputs = outputs;
    saved.debounce_ms = debounce_ms;
    Save();
}

void StateFile::KeepReset(int card, int counter, const std::string& id) {
    // Cards count from 0 but counters from 1: counter 2 uses reset_ids[1].
    if (card < 0 || card >= kCardCount || counter < 1 || counter > 2) return;
    std::lock_guard guard(mutex_);
    std::deque<std::string>& ids = state_.cards[card].reset_ids[counter - 1];
    ids.push_back(id);
    while (ids.size() > kResetIdsKept) ids.pop_front();
    Save();
}

void StateFile::Save() {
    if (lock_ < 0) return;
    std::string error;
    if (!ReplaceSecretFile(path_, FormatSavedState(state_), &error)) {
        if (!failing_) {
            Log(LogLevel::Error, "%s; what was set is not kept over a restart", error.c_str());
        }
        failing_ = true;
        return;
    }
    if (failing_) Log(LogLevel::Info, "state kept in %s again", path_.c_str());
    failing_ = false;
}

}  // namespace tavik::hub
