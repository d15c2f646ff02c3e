// The file that keeps what the hub set over its restart (core/saved_state.h): read once at start,
// written as a whole in place of the old one after every change, readable by its owner only. A
// lock beside it keeps a second hub from writing the same file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "saved_state.h"

namespace tavik::hub {

class StateFile : public StateMemory {
  public:
    explicit StateFile(std::string path);
    ~StateFile() override;
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Takes the lock and reads what the file keeps; says on standard error what it found. A
    // missing file, or one refused (damaged, of another format, not the user's own, readable by
    // others, too long), gives the empty state: every output off. When another hub holds the lock,
    // nothing is kept by this one.
    SavedState Open();

    void KeepOutputs(int card, const Outputs& outputs,
                     const std::array<std::optional<int>, 2>& debounce_ms) override;
    void KeepReset(int card, int counter, const std::string& id) override;

  private:
    void Save();  // with mutex_ held

    std::string path_;
    std::intptr_t lock_ = -1;
    std::mutex mutex_;
    SavedState state_;
    bool failing_ = false;  // the last write failed (said once)
};

}  // namespace tavik::hub
