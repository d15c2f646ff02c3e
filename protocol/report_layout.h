// The board's side of the protocol: its 9-byte HID reports, the command bytes it takes and how
// its input byte carries the five digital inputs. The server writes these reports, the board
// model applies and forms them, and the tests check them; all take the facts from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

// Every report, in and out, is 9 bytes: report ID 0, then 8 bytes of data.
inline constexpr std::size_t kReportBytes = 9;

// Output report bytes. Bytes 5 and 6 are reserved: sent as they stand, never read by the board.
inline constexpr std::size_t kOutReportId = 0;
inline constexpr std::size_t kOutCommand = 1;
inline constexpr std::size_t kOutDigital = 2;
inline constexpr std::size_t kOutAnalog1 = 3;
inline constexpr std::size_t kOutAnalog2 = 4;
inline constexpr std::size_t kOutDebounce1 = 7;
inline constexpr std::size_t kOutDebounce2 = 8;

// Input report bytes; each counter low byte first.
inline constexpr std::size_t kInReportId = 0;
inline constexpr std::size_t kInDigitalRaw = 1;
inline constexpr std::size_t kInCard = 2;  // the card address plus one
inline constexpr std::size_t kInAnalog1 = 3;
inline constexpr std::size_t kInAnalog2 = 4;
inline constexpr std::size_t kInCounter1Low = 5;
inline constexpr std::size_t kInCounter1High = 6;
inline constexpr std::size_t kInCounter2Low = 7;
inline constexpr std::size_t kInCounter2High = 8;

// ReadAll's eight values are input report bytes 1..8 as the board sent them: the value at
// ReadAllValue(byte) is that byte.
constexpr std::size_t ReadAllValue(std::size_t in_byte) {
    return in_byte - kInDigitalRaw;
}

// The input byte of counter n's (1 or 2) low byte; its high byte follows it.
constexpr std::size_t CounterLowByte(int counter) {
    return kInCounter1Low + 2 * static_cast<std::size_t>(counter - 1);
}

// A counter from its low and high bytes; any bits above a byte in either are ignored.
constexpr std::uint16_t CounterOfBytes(std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint16_t>((low & 255u) | ((high & 255u) << 8));
}

// Board command bytes (output report byte kOutCommand).
enum BoardCommand : std::uint8_t {
    bcSetDebounce1 = 1,
    bcSetDebounce2 = 2,
    bcResetCounter1 = 3,
    bcResetCounter2 = 4,
    bcSetOutputs = 5,
};

// The debounce value of both counters when a board starts, and of the server's output buffer.
inline constexpr std::uint8_t kInitialDebounce = 4;

// Digital input n (1..5) is raw bit kDigitalInputRawBit[n - 1] of input byte kInDigitalRaw.
inline constexpr int kDigitalInputCount = 5;
inline constexpr int kDigitalInputRawBit[kDigitalInputCount] = {4, 5, 0, 6, 7};

// The raw-byte mask of digital input n (1..5).
constexpr std::uint8_t DigitalInputMask(int input) {
    return static_cast<std::uint8_t>(1u << kDigitalInputRawBit[input - 1]);
}

// The digital inputs of a raw input byte as bits 0..4 (bit 0 is input 1); other bits of `raw`
// carry no input and are ignored.
constexpr std::int32_t DigitalInputsOf(std::uint32_t raw) {
    std::int32_t inputs = 0;
    for (int i = 0; i < kDigitalInputCount; ++i) {
        if ((raw & DigitalInputMask(i + 1)) != 0) inputs |= std::int32_t{1} << i;
    }
    return inputs;
}

}  // namespace tavik
