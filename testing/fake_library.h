// The library seam of the hub filled by a model, for the hub's unit tests and its fuzzer: the 21
// calls act on testing/'s reference model (servers and boards), and each card's share block is
// modelled as far as the hub looks at it (its marks and claim token). The test plays the other
// side: plugs boards, kills servers, and lets another program take a card.
//
// Every call takes a lock, so a test may look and act while the hub's library thread runs.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "card_library.h"
#include "reference_model.h"

namespace tavik::testing {

class FakeLibrary : public hub::CardLibrary {
  public:
    FakeLibrary();

    std::int32_t OpenDevice(std::int32_t card) override;
    void CloseDevice() override;
    void WriteAllDigital(std::int32_t value) override;
    void ClearAllDigital() override;
    void SetAllDigital() override;
    void SetDigitalChannel(std::int32_t channel) override;
    void ClearDigitalChannel(std::int32_t channel) override;
    bool ReadDigitalChannel(std::int32_t channel) override;
    std::int32_t ReadAllDigital() override;
    void OutputAnalogChannel(std::int32_t channel, std::int32_t value) override;
    void OutputAllAnalog(std::int32_t value1, std::int32_t value2) override;
    void SetAnalogChannel(std::int32_t channel) override;
    void SetAllAnalog() override;
    void ClearAnalogChannel(std::int32_t channel) override;
    void ClearAllAnalog() override;
    std::int32_t ReadAnalogChannel(std::int32_t channel) override;
    void ReadAllAnalog(std::int32_t* value1, std::int32_t* value2) override;
    std::int32_t ReadCounter(std::int32_t counter) override;
    void ResetCounter(std::int32_t counter) override;
    void SetCounterDebounceTime(std::int32_t counter, std::int32_t ms) override;
    void ReadAll(std::int32_t values[8]) override;

    hub::BlockLook LookAtBlock(int card) override;
    bool ProbeAnswer(int card, std::int32_t probe_result, std::int32_t values[8],
                     std::int32_t* claim_token) override;
    bool WatchServer(int card) override;
    bool ServerRunning(int card) override;
    void ForgetServer(int card) override;

    // The other side.
    void Plug(int card);
    void Unplug(int card);
    // The hub's server of `card` was killed: the block keeps its claim.
    void KillServer(int card);
    // Another program's library prepared the block and its server claimed it: ours ended by
    // itself. With `claim` false, the other server has not claimed it yet; with `answers`, it
    // takes what our library posts too (the library has not noticed that ours ended).
    void TakeCard(int card, bool claim = true, bool answers = false);
    // The block can no longer be looked at.
    void HideBlock(int card, bool hidden);
    // What the board's inputs read: its raw input byte, both levels and both counters.
    void SetInputs(int card, std::uint8_t raw, std::uint8_t analog1, std::uint8_t analog2,
                   std::uint16_t counter1, std::uint16_t counter2);

    // What the test looks at.
    BoardState Board(int card);
    ReferenceModel::Server ServerOf(int card);
    int ServersStarted(int card);
    long ReadAllCalls();
    // The exchanges that read the inputs: ReadAll and OpenDevice's probe.
    long InputReads();

  private:
    struct Block {
        bool claimed = false;
        bool prepared = false;
        std::int32_t token = 0;
        bool hidden = false;
        bool ours_ended = false;  // another program's server answers in its place
    };

    std::mutex mutex_;
    ReferenceModel model_;
    std::array<Block, kCardCount> blocks_{};
    std::array<int, kCardCount> starts_{};
    long read_all_calls_ = 0;
    long open_calls_ = 0;
};

}  // namespace tavik::testing
