// The seam in front of the library: the 21 calls of TavikD.h, a look at a card's share block
// and our own server of each card. The library thread is given one; the program passes the
// real library (TavikLibrary), the unit tests and the fuzzer a model (testing/fake_library.h).
#pragma once

#include <array>
#include <cstdint>

#include "server_watch.h"
#include "share_layout.h"
#include "shared_memory.h"

namespace tavik::hub {

// What a card's share block says of its server, read without writing anything.
struct BlockLook {
    bool readable = false;         // false: the block could not be looked at
    bool claimed = false;          // ServerMark holds the claim mark
    bool prepared = false;         // LibraryMark holds the prepare mark
    std::int32_t claim_token = 0;  // the token of the server that claimed it last
};

class CardLibrary {
  public:
    virtual ~CardLibrary() = default;

    // The calls of TavikD.h, as they are there.
    virtual std::int32_t OpenDevice(std::int32_t card) = 0;
    virtual void CloseDevice() = 0;
    virtual void WriteAllDigital(std::int32_t value) = 0;
    virtual void ClearAllDigital() = 0;
    virtual void SetAllDigital() = 0;
    virtual void SetDigitalChannel(std::int32_t channel) = 0;
    virtual void ClearDigitalChannel(std::int32_t channel) = 0;
    virtual bool ReadDigitalChannel(std::int32_t channel) = 0;
    virtual std::int32_t ReadAllDigital() = 0;
    virtual void OutputAnalogChannel(std::int32_t channel, std::int32_t value) = 0;
    virtual void OutputAllAnalog(std::int32_t value1, std::int32_t value2) = 0;
    virtual void SetAnalogChannel(std::int32_t channel) = 0;
    virtual void SetAllAnalog() = 0;
    virtual void ClearAnalogChannel(std::int32_t channel) = 0;
    virtual void ClearAllAnalog() = 0;
    virtual std::int32_t ReadAnalogChannel(std::int32_t channel) = 0;
    virtual void ReadAllAnalog(std::int32_t* value1, std::int32_t* value2) = 0;
    virtual std::int32_t ReadCounter(std::int32_t counter) = 0;
    virtual void ResetCounter(std::int32_t counter) = 0;
    virtual void SetCounterDebounceTime(std::int32_t counter, std::int32_t ms) = 0;
    virtual void ReadAll(std::int32_t values[8]) = 0;

    // The share block of `card`, as this process's library uses it.
    virtual BlockLook LookAtBlock(int card) = 0;
    // The eight InputWords of `card`'s block as the last exchange left them, and its claim
    // token, read without an exchange: right after an OpenDevice(card) that did not give -2
    // they hold its probe's answer, the same read as a ReadAll. False when the block cannot be
    // read here, or when its card word does not match `probe_result` (the block is not the one
    // the library probed).
    virtual bool ProbeAnswer(int card, std::int32_t probe_result, std::int32_t values[8],
                             std::int32_t* claim_token) = 0;

    // The server of `card` that this process started: watched after a start, and whether it
    // still runs.
    virtual bool WatchServer(int card) = 0;
    virtual bool ServerRunning(int card) = 0;
    virtual void ForgetServer(int card) = 0;
};

// What the hub makes of its server's end, from the block: another server claimed the block our
// library prepared (its token replaced ours), or one is about to (the block was prepared anew,
// not by us, and is not claimed yet), or neither (our server died: killed, crashed, signalled).
enum class EndVerdict { Restart, Taken, NotYet };
EndVerdict JudgeServerEnd(const BlockLook& look, std::int32_t our_token, bool waited_enough);

// The real library of this process.
class TavikLibrary : public CardLibrary {
  public:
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

    BlockLook LookAtBlock(int card) override;
    bool ProbeAnswer(int card, std::int32_t probe_result, std::int32_t values[8],
                     std::int32_t* claim_token) override;
    bool WatchServer(int card) override;
    bool ServerRunning(int card) override;
    void ForgetServer(int card) override;

  private:
    // The words of `card`'s block, opened at the first look and held from then on, so that a
    // poll reads it with no system call; null while it cannot be opened.
    std::int32_t* Block(int card);

    std::array<ServerWatch, kCardCount> watches_;
    std::array<SharedMemory, kCardCount> blocks_;
};

}  // namespace tavik::hub
