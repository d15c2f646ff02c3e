/*
 * Carries the hub's card calls to the C functions of TavikD.h one for one, and adds two things
 * beside them: the words of a card's share block and whether its server process still runs. Calls
 * without a card argument work on the library's current card, while the block and server methods
 * are told which card to look at. Block opens a mapping at first use and keeps it in blocks_ for
 * later looks.
 */
#include <TavikD.h>

#include "card_library.h"
#include "report_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace tavik::hub {

std::int32_t TavikLibrary::OpenDevice(std::int32_t card) {
    // The leading :: picks the library's function; without it the name would find this method,
    // which would then call itself without end.
    return ::OpenDevice(card);
}
void TavikLibrary::CloseDevice() {
    ::CloseDevice();
}
void TavikLibrary::WriteAllDigital(std::int32_t value) {
    ::WriteAllDigital(value);
}
void TavikLibrary::ClearAllDigital() {
    ::ClearAllDigital();
}
void TavikLibrary::SetAllDigital() {
    ::SetAllDigital();
}
void TavikLibrary::SetDigitalChannel(std::int32_t channel) {
    ::SetDigitalChannel(channel);
}
void TavikLibrary::ClearDigitalChannel(std::int32_t channel) {
    ::ClearDigitalChannel(channel);
}
bool TavikLibrary::ReadDigitalChannel(std::int32_t channel) {
    // Any non-zero answer of the library counts as true.
    return ::ReadDigitalChannel(channel) != 0;
}
std::int32_t TavikLibrary::ReadAllDigital() {
    return ::ReadAllDigital();
}
void TavikLibrary::OutputAnalogChannel(std::int32_t channel, std::int32_t value) {
    ::OutputAnalogChannel(channel, value);
}
void TavikLibrary::OutputAllAnalog(std::int32_t value1, std::int32_t value2) {
    ::OutputAllAnalog(value1, value2);
}
void TavikLibrary::SetAnalogChannel(std::int32_t channel) {
    ::SetAnalogChannel(channel);
}
void TavikLibrary::SetAllAnalog() {
    ::SetAllAnalog();
}
void TavikLibrary::ClearAnalogChannel(std::int32_t channel) {
    ::ClearAnalogChannel(channel);
}
void TavikLibrary::ClearAllAnalog() {
    ::ClearAllAnalog();
}
std::int32_t TavikLibrary::ReadAnalogChannel(std::int32_t channel) {
    return ::ReadAnalogChannel(channel);
}
void TavikLibrary::ReadAllAnalog(std::int32_t* value1, std::int32_t* value2) {
    ::ReadAllAnalog(value1, value2);
}
std::int32_t TavikLibrary::ReadCounter(std::int32_t counter) {
    return ::ReadCounter(counter);
}
void TavikLibrary::ResetCounter(std::int32_t counter) {
    ::ResetCounter(counter);
}
void TavikLibrary::SetCounterDebounceTime(std::int32_t counter, std::int32_t ms) {
    ::SetCounterDebounceTime(counter, ms);
}
void TavikLibrary::ReadAll(std::int32_t values[8]) {
    ::ReadAll(values);
}

std::int32_t* TavikLibrary::Block(int card) {
    // Checked before the cast below, which would turn -1 into a huge index.
    if (card < 0 || card >= kCardCount) return nullptr;
    SharedMemory& block = blocks_[static_cast<std::size_t>(card)];
    if (block.data() == nullptr) {
        char name[16];
        ShareBlockName(card, name);
        // The library of this process holds the block while it is loaded, so this opens that
        // very block, and holding it too never keeps another alive; a block that does not exist
        // is not made (and is looked for again next time).
        if (block.Open(name, kShareBlockBytes, Lifetime::WhileHeld, OpenMode::OpenExisting) !=
            ShmStatus::Ok)
            return nullptr;
    }
    return static_cast<std::int32_t*>(block.data());
}

// readable is set to true only once the block is mapped, so that a caller can tell an unclaimed
// block from one that could not be looked at. The words are loaded one after another, not as one
// snapshot, so one may change between two loads.
BlockLook TavikLibrary::LookAtBlock(int card) {
    BlockLook look;
    std::int32_t* words = Block(card);
    if (words == nullptr) return look;
    look.readable = true;
    look.claimed = LoadWord(words, kServerMark, std::memory_order_acquire) == ClaimValue;
    look.prepared = LoadWord(words, kLibraryMark, std::memory_order_acquire) == PrepareValue;
    look.claim_token = LoadWord(words, kClaimToken, std::memory_order_acquire);
    return look;
}

// True only when the card word among the copied values yields the same result as the probe gave.
// Without a block, values and claim_token stay untouched; on a mismatch they are already
// overwritten, so they count only after true.
bool TavikLibrary::ProbeAnswer(int card, std::int32_t probe_result, std::int32_t values[8],
                               std::int32_t* claim_token) {
    std::int32_t* words = Block(card);
    if (words == nullptr) return false;
    // values has eight places, so kInputWordCount must not exceed 8.
    for (int i = 0; i < kInputWordCount; ++i)
        values[i] = LoadWord(words, kInputWords + i, std::memory_order_acquire);
    *claim_token = LoadWord(words, kClaimToken, std::memory_order_acquire);
    return ProbeResultOf(values[ReadAllValue(kInCard)]) == probe_result;
}

// card indexes watches_ unchecked, unlike in Block, so it must be a valid one. Find drops an
// earlier watch first: after false, no server of this card is watched.
bool TavikLibrary::WatchServer(int card) {
    return watches_[card].Find(card);
}
bool TavikLibrary::ServerRunning(int card) {
    return watches_[card].Running();
}
void TavikLibrary::ForgetServer(int card) {
    watches_[card].Forget();
}

}  // namespace tavik::hub
