/*
 * Every call takes mutex_ for its whole body and then works on one shared ReferenceModel, so the
 * hub's thread and the test's thread see each call as a single step. The device calls mostly just
 * forward to the model; OpenDevice also updates the card's Block marks and the start count. The
 * hub's looks at a card combine the model's server state with those marks. The test's methods
 * change the same two pieces of state from the other side.
 */
#include "fake_library.h"

#include "report_layout.h"

namespace tavik::testing {

using Lock = std::lock_guard<std::mutex>;
using Server = ReferenceModel::Server;

FakeLibrary::FakeLibrary() = default;

// The clamped n (-1 gives 0, 7 gives 3) serves only to look at the card before and after; the
// model gets the card as passed. The state must be read before the call, since a server that was
// already running would otherwise count as a new start.
std::int32_t FakeLibrary::OpenDevice(std::int32_t card) {
    Lock lock(mutex_);
    const int n = card < 0 ? 0 : (card > 3 ? 3 : card);
    const bool starts = model_.card(n).server == Server::NotStarted;
    ++open_calls_;
    const std::int32_t result = model_.OpenDevice(card);
    if (starts && model_.card(n).server == Server::Running) {
        // Our library prepared the block, and the server it started claimed it.
        Block& b = blocks_[n];
        b.prepared = b.claimed = true;
        // Each start moves the token, 0 to 0x100 to 0x200, so a token kept from an earlier server
        // no longer matches.
        b.token += 0x100;
        // Left set by an earlier TakeCard, this would make WatchServer and ServerRunning deny the
        // new server.
        b.ours_ended = false;
        ++starts_[n];
    }
    return result;
}

void FakeLibrary::CloseDevice() {
    Lock lock(mutex_);
    model_.CloseDevice();
}
void FakeLibrary::WriteAllDigital(std::int32_t value) {
    Lock lock(mutex_);
    model_.WriteAllDigital(value);
}
void FakeLibrary::ClearAllDigital() {
    Lock lock(mutex_);
    model_.ClearAllDigital();
}
void FakeLibrary::SetAllDigital() {
    Lock lock(mutex_);
    model_.SetAllDigital();
}
void FakeLibrary::SetDigitalChannel(std::int32_t channel) {
    Lock lock(mutex_);
    model_.SetDigitalChannel(channel);
}
void FakeLibrary::ClearDigitalChannel(std::int32_t channel) {
    Lock lock(mutex_);
    model_.ClearDigitalChannel(channel);
}
bool FakeLibrary::ReadDigitalChannel(std::int32_t channel) {
    Lock lock(mutex_);
    return model_.ReadDigitalChannel(channel);
}
std::int32_t FakeLibrary::ReadAllDigital() {
    Lock lock(mutex_);
    return model_.ReadAllDigital();
}
void FakeLibrary::OutputAnalogChannel(std::int32_t channel, std::int32_t value) {
    Lock lock(mutex_);
    model_.OutputAnalogChannel(channel, value);
}
void FakeLibrary::OutputAllAnalog(std::int32_t value1, std::int32_t value2) {
    Lock lock(mutex_);
    model_.OutputAllAnalog(value1, value2);
}
void FakeLibrary::SetAnalogChannel(std::int32_t channel) {
    Lock lock(mutex_);
    model_.SetAnalogChannel(channel);
}
void FakeLibrary::SetAllAnalog() {
    Lock lock(mutex_);
    model_.SetAllAnalog();
}
void FakeLibrary::ClearAnalogChannel(std::int32_t channel) {
    Lock lock(mutex_);
    model_.ClearAnalogChannel(channel);
}
void FakeLibrary::ClearAllAnalog() {
    Lock lock(mutex_);
    model_.ClearAllAnalog();
}
std::int32_t FakeLibrary::ReadAnalogChannel(std::int32_t channel) {
    Lock lock(mutex_);
    return model_.ReadAnalogChannel(channel);
}
void FakeLibrary::ReadAllAnalog(std::int32_t* value1, std::int32_t* value2) {
    Lock lock(mutex_);
    model_.ReadAllAnalog(value1, value2);
}
std::int32_t FakeLibrary::ReadCounter(std::int32_t counter) {
    Lock lock(mutex_);
    return model_.ReadCounter(counter);
}
void FakeLibrary::ResetCounter(std::int32_t counter) {
    Lock lock(mutex_);
    model_.ResetCounter(counter);
}
void FakeLibrary::SetCounterDebounceTime(std::int32_t counter, std::int32_t ms) {
    Lock lock(mutex_);
    model_.SetCounterDebounceTime(counter, ms);
}
void FakeLibrary::ReadAll(std::int32_t values[8]) {
    Lock lock(mutex_);
    ++read_all_calls_;
    model_.ReadAll(values);
}

// A hidden block yields a default BlockLook, whatever marks it holds. The card is used as an index
// without clamping, so it must be below kCardCount and not negative.
hub::BlockLook FakeLibrary::LookAtBlock(int card) {
    Lock lock(mutex_);
    const Block& b = blocks_[card];
    hub::BlockLook look;
    if (b.hidden) return look;
    look.readable = true;
    look.claimed = b.claimed;
    look.prepared = b.prepared;
    look.claim_token = b.token;
    return look;
}

// A hidden block leaves both outputs untouched, while a mismatched result still fills them. These
// reads do not count in InputReads.
bool FakeLibrary::ProbeAnswer(int card, std::int32_t probe_result, std::int32_t values[8],
                              std::int32_t* claim_token) {
    Lock lock(mutex_);
    if (blocks_[card].hidden) return false;
    model_.InputWords(card, values);
    *claim_token = blocks_[card].token;
    return ProbeResultOf(values[ReadAllValue(kInCard)]) == probe_result;
}

// The model may still say Running after TakeCard with answers, so ours_ended has to be checked
// too.
bool FakeLibrary::WatchServer(int card) {
    Lock lock(mutex_);
    return model_.card(card).server == Server::Running && !blocks_[card].ours_ended;
}
bool FakeLibrary::ServerRunning(int card) {
    Lock lock(mutex_);
    return model_.card(card).server == Server::Running && !blocks_[card].ours_ended;
}
// Nothing is kept per server here that would need dropping.
void FakeLibrary::ForgetServer(int) {}

void FakeLibrary::Plug(int card) {
    Lock lock(mutex_);
    BoardState initial;
    initial.card = static_cast<std::uint8_t>(card);
    model_.Plug(card, initial);
}
void FakeLibrary::Unplug(int card) {
    Lock lock(mutex_);
    model_.Unplug(card);
}
// One lock covers all five values, so a concurrent read cannot mix old and new inputs.
void FakeLibrary::SetInputs(int card, std::uint8_t raw, std::uint8_t analog1, std::uint8_t analog2,
                            std::uint16_t counter1, std::uint16_t counter2) {
    Lock lock(mutex_);
    model_.SetDigitalInputs(card, raw);
    model_.SetAnalogInput(card, 1, analog1);
    model_.SetAnalogInput(card, 2, analog2);
    model_.SetCounter(card, 1, counter1);
    model_.SetCounter(card, 2, counter2);
}
void FakeLibrary::KillServer(int card) {
    Lock lock(mutex_);
    model_.ServerKilled(card);
}
// With answers, the model's server stays running so that forwarded calls still succeed, and only
// ours_ended tells that it is no longer ours. Without a claim the token stays as it was.
void FakeLibrary::TakeCard(int card, bool claim, bool answers) {
    Lock lock(mutex_);
    Block& b = blocks_[card];
    b.prepared = true;
    b.claimed = claim;
    if (claim) b.token += 0x100;
    if (answers) {
        b.ours_ended = true;
    } else {
        model_.ServerKilled(card);
    }
}
// The marks and token survive hiding and show again afterwards.
void FakeLibrary::HideBlock(int card, bool hidden) {
    Lock lock(mutex_);
    blocks_[card].hidden = hidden;
}

BoardState FakeLibrary::Board(int card) {
    Lock lock(mutex_);
    return model_.card(card).board;
}
ReferenceModel::Server FakeLibrary::ServerOf(int card) {
    Lock lock(mutex_);
    return model_.card(card).server;
}
int FakeLibrary::ServersStarted(int card) {
    Lock lock(mutex_);
    return starts_[card];
}
long FakeLibrary::ReadAllCalls() {
    Lock lock(mutex_);
    return read_all_calls_;
}
// Adds the fields directly, because calling ReadAllCalls here would lock the non-recursive mutex
// twice.
long FakeLibrary::InputReads() {
    Lock lock(mutex_);
    return read_all_calls_ + open_calls_;
}

}  // namespace tavik::testing
