/*
 * Turns mailbox commands into the bytes of the board's output report. The buffer is cumulative: a
 * command changes the command byte and at most the data bytes it concerns, so earlier outputs and
 * debounce values stay in place for later reports. ResetReports sets the state that the OR and AND
 * commands then build on.
 */
#include "board_reports.h"

#include <cstring>

#include "share_layout.h"

namespace tavik {

namespace {

// Wraps instead of clamping: 256 gives 0 and -1 gives 0xFF.
std::uint8_t LowByte(std::int32_t value) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

}  // namespace

void ResetReports(BoardReports& reports) {
    std::memset(reports.OutReport, 0, sizeof reports.OutReport);
    std::memset(reports.InReport, 0, sizeof reports.InReport);
    // Without these two lines the debounce bytes would stay 0 until a cmdSetDebounce for each
    // counter.
    reports.OutReport[kOutDebounce1] = kInitialDebounce;
    reports.OutReport[kOutDebounce2] = kInitialDebounce;
}

// Must list the same codes as the switch in ApplyOutputCommand; idle, read, quit and unknown codes
// give false.
bool IsOutputCommand(std::uint32_t code) {
    switch (code) {
        case cmdWriteDigital:
        case cmdOrDigital:
        case cmdAndDigital:
        case cmdSetAnalogChannel:
        case cmdSetBothAnalog:
        case cmdResetCounter:
        case cmdSetDebounce:
            return true;
        default:
            return false;
    }
}

void ApplyOutputCommand(std::uint8_t* out, std::uint32_t code, std::int32_t param1,
                        std::int32_t param2) {
    switch (code) {
        case cmdWriteDigital:
            out[kOutDigital] = LowByte(param1);
            out[kOutCommand] = bcSetOutputs;
            break;
        case cmdOrDigital:
            out[kOutDigital] = static_cast<std::uint8_t>(out[kOutDigital] | LowByte(param1));
            out[kOutCommand] = bcSetOutputs;
            break;
        case cmdAndDigital:
            out[kOutDigital] = static_cast<std::uint8_t>(out[kOutDigital] & LowByte(param1));
            out[kOutCommand] = bcSetOutputs;
            break;
        case cmdSetAnalogChannel: {
            // The channel is clamped as a signed number: below 1 is 1, above 2 is 2.
            const int channel = param1 < 1 ? 1 : (param1 > 2 ? 2 : param1);
            // Relies on the analog bytes directly following the digital one: channel 1 lands on
            // byte 3, channel 2 on byte 4.
            out[kOutDigital + channel] = LowByte(param2);
            out[kOutCommand] = bcSetOutputs;
            break;
        }
        case cmdSetBothAnalog:
            out[kOutAnalog1] = LowByte(param1);
            out[kOutAnalog2] = LowByte(param2);
            out[kOutCommand] = bcSetOutputs;
            break;
        case cmdResetCounter:
            // bcResetCounter1/2 are the counter number plus 2; other numbers pass through as
            // their low byte plus 2, modulo 256.
            out[kOutCommand] = static_cast<std::uint8_t>(LowByte(param1) + 2);
            break;
        case cmdSetDebounce:
            // Only counters 1 and 2 have a debounce byte; the command byte is the number itself.
            if (param1 == 1) out[kOutDebounce1] = LowByte(param2);
            if (param1 == 2) out[kOutDebounce2] = LowByte(param2);
            out[kOutCommand] = LowByte(param1);
            break;
        default:
            // Any other code leaves the report untouched, including its previous command byte.
            break;
    }
}

}  // namespace tavik
