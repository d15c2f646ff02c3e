/*
 * Predicts the result of each library call by stepping plain structs, with no process, shared
 * memory or device involved. An output call passes `Exchange`, edits the current card's
 * `out_report` and sends the whole buffer through `SendOutReport`, which applies it to the board.
 * A read call refreshes `in_report` through `ReadBoard` and takes its answer from `ShareWordOf`,
 * which yields zeros unless the server is running. `OpenDevice` has to come first, since it alone
 * starts a server and picks the current card, although `CloseDevice` can move that choice too.
 */
#include "reference_model.h"

#include <cmath>
#include <cstring>

#include "share_layout.h"

namespace tavik {

namespace {

// Goes through unsigned so that negative values wrap in a defined way: -1 gives 255, 256 gives 0.
std::uint8_t LowByte(std::int32_t v) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFFu);
}

// Mailbox words as the library leaves them after a read exchange of a served card: the
// acknowledged command and its zero parameters, the input copy, the marks. The library hands
// out only the low byte of the claim and prepare marks.
constexpr std::uint8_t kClaimLowByte = static_cast<std::uint8_t>(ClaimValue & 0xFF);
constexpr std::uint8_t kPrepareLowByte = static_cast<std::uint8_t>(PrepareValue & 0xFF);

// Bit c-1 for channels 1..32, nothing otherwise; only its low byte reaches the outputs.
std::uint32_t Bit(std::int32_t channel) {
    // The shift is done on an unsigned one, so channel 32 is well defined. Channels 9 to 32 give a
    // bit above the low byte, which leaves an output byte unchanged.
    return (channel >= 1 && channel <= 32) ? (std::uint32_t{1} << (channel - 1)) : 0u;
}

// The share word that carries input report byte `byte` (the library copies bytes 1..8).
constexpr int WordOfInByte(std::size_t byte) {
    return kInputWords + static_cast<int>(byte - kInDigitalRaw);
}

// Input channel i+1 sits at raw bit kDigitalInputRawBit[i].
std::int32_t Decode(std::uint8_t raw) {
    std::int32_t value = 0;
    for (int i = 0; i < kDigitalInputCount; ++i) {
        // Moves each scattered raw bit to its channel's place; raw bits outside the table are
        // dropped.
        if ((raw >> kDigitalInputRawBit[i]) & 1) value |= 1 << i;
    }
    return value;
}

// Zero and negative numbers count as counter 1, anything above 2 as counter 2.
int LimitCounter(std::int32_t n) {
    return n <= 1 ? 1 : 2;
}

}  // namespace

// A power curve rounded to the nearest integer and held to 1..255. For example 100 gives about
// 25.69, so 26, while 10000 gives about 299 and is capped at 255.
std::uint8_t ReferenceModel::DebounceValue(std::int32_t time) {
    if (time <= 0) return 1;
    const double x = 2.20869 * std::pow(static_cast<double>(time), 0.5328);
    // Capped before the narrowing below, which would otherwise wrap large results. 254.5 is where
    // rounding reaches 255 anyway.
    if (x >= 254.5) return 255;
    const long v = std::lround(x);
    return static_cast<std::uint8_t>(v < 1 ? 1 : v);
}

bool ReferenceModel::Exchange() {
    Card& c = cards_[current_];
    if (c.server == Server::Running) return true;
    // A server that ended is noticed by the wait; the card then counts as not started.
    c.server = Server::NotStarted;
    return false;
}

// The buffer persists between calls, so each report carries all outputs and debounce values set so
// far. When the board is absent or the write fails, the buffer still keeps the change and the next
// report that gets through delivers it.
void ReferenceModel::SendOutReport(Card& c, std::uint8_t command_byte) {
    c.out_report[kOutCommand] = command_byte;
    c.out_report[kOutReportId] = 0;
    if (!c.board_present || c.write_fails) return;
    ApplyOutputReport(c.board, c.out_report);
    std::memcpy(c.last_report, c.out_report, kReportBytes);
    ++c.reports_received;
}

// A failed or timed out read is not reported to the caller, who then gets the values of the last
// good read.
void ReferenceModel::ReadBoard(Card& c) {
    if (!c.board_present || c.read_fails || c.read_times_out) return;  // the buffer keeps its bytes
    MakeInputReport(c.board, c.in_report);
}

std::int32_t ReferenceModel::ShareWordOf(int card, int index) const {
    const Card& c = cards_[card];
    // The read calls rely on this: after a failed `Exchange` the server is never Running, so they
    // return zeros rather than old inputs.
    if (c.server != Server::Running) return 0;
    if (index >= WordOfInByte(kInDigitalRaw) && index <= WordOfInByte(kInCounter2High))
        return c.in_report[kInDigitalRaw + (index - kInputWords)];
    if (index == kServerMark)
        return kClaimLowByte;  // only ever looked at through its low byte here
    if (index == kLibraryMark) return kPrepareLowByte;
    return 0;
}

void ReferenceModel::InputWords(int card, std::int32_t values[8]) const {
    for (int i = 0; i < kInputWordCount; ++i) values[i] = ShareWordOf(card, kInputWords + i);
}

std::int32_t ReferenceModel::OpenDevice(std::int32_t card_address) {
    // Out-of-range addresses are clamped, so -5 opens card 0 and 9 opens card 3. The card becomes
    // current even when the call then returns -2.
    const int n = card_address < 0 ? 0 : (card_address > 3 ? 3 : card_address);
    current_ = n;
    Card& c = cards_[n];
    if (c.server == Server::Dead) {
        // Still started as far as the library knows: it probes, finds the server gone.
        c.server = Server::NotStarted;
        // No server is started on this path; a second `OpenDevice` does that.
        return -2;
    }
    if (c.server == Server::NotStarted) {
        c.server = Server::Running;
        // Buffers are reset only when a server starts, so reopening a running card keeps its
        // outputs. Opening sends no report to the board.
        std::memset(c.out_report, 0, sizeof c.out_report);
        c.out_report[kOutDebounce1] = kInitialDebounce;
        c.out_report[kOutDebounce2] = kInitialDebounce;
        std::memset(c.in_report, 0, sizeof c.in_report);
    }
    ReadBoard(c);
    // With no board since the server started, the byte is still 0 and the result is -1. If the
    // board went away later, the old byte remains and so does the old result.
    return static_cast<std::int32_t>(c.in_report[kInCard]) - 1;
}

void ReferenceModel::CloseDevice() {
    for (int n = 0; n < kCards; ++n) {
        if (cards_[n].server == Server::NotStarted) continue;
        // Left at the highest card that was not NotStarted, or unchanged if there was none; later
        // calls address that card.
        current_ = n;
        cards_[n].server = Server::NotStarted;  // quits, or is found gone
    }
}

void ReferenceModel::WriteAllDigital(std::int32_t value) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    c.out_report[kOutDigital] = LowByte(value);
    SendOutReport(c, bcSetOutputs);
}

void ReferenceModel::ClearAllDigital() {
    WriteAllDigital(0);
}
void ReferenceModel::SetAllDigital() {
    WriteAllDigital(255);
}

void ReferenceModel::SetDigitalChannel(std::int32_t channel) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    // A channel outside 1..8 changes nothing here, yet the report is still sent and counted.
    c.out_report[kOutDigital] |= static_cast<std::uint8_t>(Bit(channel) & 0xFFu);
    SendOutReport(c, bcSetOutputs);
}

void ReferenceModel::ClearDigitalChannel(std::int32_t channel) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    // Channel 3 gives 255 - 4 = 251, clearing bit 2. Channel 9 gives 255 - 256, which wraps to all
    // ones, so the mask keeps every bit.
    c.out_report[kOutDigital] &= static_cast<std::uint8_t>((255u - Bit(channel)) & 0xFFu);
    SendOutReport(c, bcSetOutputs);
}

bool ReferenceModel::ReadDigitalChannel(std::int32_t channel) {
    return (ReadAllDigital() & static_cast<std::int32_t>(Bit(channel))) != 0;
}

std::int32_t ReferenceModel::ReadAllDigital() {
    if (Exchange()) ReadBoard(cards_[current_]);
    return Decode(static_cast<std::uint8_t>(ShareWord(kInputWords)));
}

void ReferenceModel::OutputAnalogChannel(std::int32_t channel, std::int32_t value) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    c.out_report[channel <= 1 ? kOutAnalog1 : kOutAnalog2] = LowByte(value);
    SendOutReport(c, bcSetOutputs);
}

void ReferenceModel::OutputAllAnalog(std::int32_t value1, std::int32_t value2) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    c.out_report[kOutAnalog1] = LowByte(value1);
    c.out_report[kOutAnalog2] = LowByte(value2);
    SendOutReport(c, bcSetOutputs);
}

void ReferenceModel::SetAnalogChannel(std::int32_t channel) {
    OutputAnalogChannel(channel, 255);
}
void ReferenceModel::ClearAnalogChannel(std::int32_t channel) {
    OutputAnalogChannel(channel, 0);
}
void ReferenceModel::SetAllAnalog() {
    OutputAllAnalog(255, 255);
}
void ReferenceModel::ClearAllAnalog() {
    OutputAllAnalog(0, 0);
}

std::int32_t ReferenceModel::ReadAnalogChannel(std::int32_t channel) {
    if (Exchange()) ReadBoard(cards_[current_]);
    // Tested after the exchange, so an out-of-range channel still refreshes the inputs. The
    // accepted range maps to share words 0 to 24, not just the analog inputs.
    if (channel < -11 || channel > 13) return 0;
    return ShareWord(static_cast<int>(channel) + 11) & 0xFF;
}

void ReferenceModel::ReadAllAnalog(std::int32_t* value1, std::int32_t* value2) {
    if (Exchange()) ReadBoard(cards_[current_]);
    *value1 = ShareWord(WordOfInByte(kInAnalog1));
    *value2 = ShareWord(WordOfInByte(kInAnalog2));
}

std::int32_t ReferenceModel::ReadCounter(std::int32_t counter) {
    if (Exchange()) ReadBoard(cards_[current_]);
    const int low = WordOfInByte(LimitCounter(counter) == 1 ? kInCounter1Low : kInCounter2Low);
    // The high byte sits in the word after the low one: low 0x34 and high 0x12 give 0x1234.
    return ShareWord(low) | (ShareWord(low + 1) << 8);
}

void ReferenceModel::ResetCounter(std::int32_t counter) {
    if (!Exchange()) return;
    // Command byte 3 resets counter 1 and 4 resets counter 2; bytes 1 and 2 are the debounce
    // commands.
    SendOutReport(cards_[current_], static_cast<std::uint8_t>(LimitCounter(counter) + 2));
}

void ReferenceModel::SetCounterDebounceTime(std::int32_t counter, std::int32_t time) {
    if (!Exchange()) return;
    Card& c = cards_[current_];
    const int n = LimitCounter(counter);
    c.out_report[n == 1 ? kOutDebounce1 : kOutDebounce2] = DebounceValue(time);
    SendOutReport(c, static_cast<std::uint8_t>(n));
}

void ReferenceModel::ReadAll(std::int32_t values[8]) {
    if (Exchange()) ReadBoard(cards_[current_]);
    // The first value is the raw digital byte, without the bit reordering that `ReadAllDigital`
    // applies.
    for (int i = 0; i < kInputWordCount; ++i) values[i] = ShareWord(kInputWords + i);
}

// Clears the faults and the report count but leaves the server's buffers alone. A running server's
// earlier outputs therefore reach the new board only with its next output command.
void ReferenceModel::Plug(int card, const BoardState& initial) {
    Card& c = cards_[card];
    c.board_present = true;
    c.board = initial;
    c.write_fails = c.read_fails = c.read_times_out = false;
    c.reports_received = 0;
    std::memset(c.last_report, 0, sizeof c.last_report);
}

void ReferenceModel::Unplug(int card) {
    cards_[card].board_present = false;
}

void ReferenceModel::SetFault(int card, Fault fault, bool on) {
    Card& c = cards_[card];
    switch (fault) {
        case Fault::ReadFail:
            c.read_fails = on;
            break;
        case Fault::WriteFail:
            c.write_fails = on;
            break;
        case Fault::ReadTimeout:
            c.read_times_out = on;
            break;
    }
}

void ReferenceModel::ServerKilled(int card) {
    // A card without a running server stays as it is, so the -2 from `OpenDevice` arises only
    // after a running one was killed.
    if (cards_[card].server == Server::Running) cards_[card].server = Server::Dead;
}

const char* ExportName(int index) {
    // The order is the call index used by the test driver, the export ordinal minus 1, so entries
    // must not be rearranged.
    static const char* const kNames[kExportCount] = {"SetCounterDebounceTime",
                                                     "ResetCounter",
                                                     "ReadCounter",
                                                     "ReadAll",
                                                     "ReadAllDigital",
                                                     "ReadDigitalChannel",
                                                     "SetAllDigital",
                                                     "SetDigitalChannel",
                                                     "ClearAllDigital",
                                                     "ClearDigitalChannel",
                                                     "WriteAllDigital",
                                                     "SetAllAnalog",
                                                     "SetAnalogChannel",
                                                     "ClearAllAnalog",
                                                     "ClearAnalogChannel",
                                                     "OutputAllAnalog",
                                                     "OutputAnalogChannel",
                                                     "ReadAllAnalog",
                                                     "ReadAnalogChannel",
                                                     "CloseDevice",
                                                     "OpenDevice"};
    return (index >= 0 && index < kExportCount) ? kNames[index] : "?";
}

}  // namespace tavik
