// The project's main test oracle: a reference model of what the 21 exported calls should do to up
// to four boards: the library's own state, each card's server (its output and input buffers) and
// each board. The fuzzers, the soak and the fault tests run the real system and this model side
// by side and compare them after every call.
//
// It is written apart from the library and the server on purpose: it shares no code with them
// beyond the board model (how a board applies a report) and the protocol's facts (protocol/:
// word indices, report bytes, input bits), so that a slip in one of them shows as a difference
// instead of being copied into the expectation.
#pragma once

#include <cstdint>

#include "board_model.h"
#include "virtual_bus.h"  // Fault

namespace tavik {

class ReferenceModel {
  public:
    static constexpr int kCards = 4;

    enum class Server {
        NotStarted,  // the library started none (or has noticed that it ended)
        Running,     // started by the library and serving
        Dead,        // ended behind the library's back; the library notices at its next wait
    };

    struct Card {
        Server server = Server::NotStarted;
        std::uint8_t out_report[kReportBytes] = {};  // the server's output buffer, bytes 0..8
        std::uint8_t in_report[kReportBytes] = {};   // the server's last input report, bytes 0..8
        bool board_present = false;
        BoardState board;
        bool write_fails = false;  // fault switches of the board
        bool read_fails = false;
        bool read_times_out = false;
        std::uint32_t reports_received = 0;  // output reports the board took since it was plugged
        std::uint8_t last_report[kReportBytes] = {};
    };

    // The exported calls. Each returns what the real call must return (0 for the procedures).
    std::int32_t OpenDevice(std::int32_t card_address);
    void CloseDevice();
    void WriteAllDigital(std::int32_t value);
    void ClearAllDigital();
    void SetAllDigital();
    void SetDigitalChannel(std::int32_t channel);
    void ClearDigitalChannel(std::int32_t channel);
    bool ReadDigitalChannel(std::int32_t channel);
    std::int32_t ReadAllDigital();
    void OutputAnalogChannel(std::int32_t channel, std::int32_t value);
    void OutputAllAnalog(std::int32_t value1, std::int32_t value2);
    void SetAnalogChannel(std::int32_t channel);
    void SetAllAnalog();
    void ClearAnalogChannel(std::int32_t channel);
    void ClearAllAnalog();
    std::int32_t ReadAnalogChannel(std::int32_t channel);
    void ReadAllAnalog(std::int32_t* value1, std::int32_t* value2);
    std::int32_t ReadCounter(std::int32_t counter);
    void ResetCounter(std::int32_t counter);
    void SetCounterDebounceTime(std::int32_t counter, std::int32_t time);
    void ReadAll(std::int32_t values[8]);

    // The board side. `initial` is the state the board comes up with.
    void Plug(int card, const BoardState& initial);
    void Unplug(int card);
    void SetDigitalInputs(int card, std::uint8_t raw) {
        cards_[card].board.digital_inputs_raw = raw;
    }
    void SetAnalogInput(int card, int channel, std::uint8_t level) {
        cards_[card].board.analog_inputs[channel - 1] = level;
    }
    void SetCounter(int card, int counter, std::uint16_t value) {
        cards_[card].board.counters[counter - 1] = value;
    }
    void SetFault(int card, Fault fault, bool on);
    // The card's server was ended from outside (killed).
    void ServerKilled(int card);

    int CurrentCard() const { return current_; }
    // The InputWords of `card`'s block as its last exchange left them (0 without a server).
    void InputWords(int card, std::int32_t values[8]) const;
    const Card& card(int n) const { return cards_[n]; }

    // The debounce value the library posts for a debounce time (public for the fault tests).
    static std::uint8_t DebounceValue(std::int32_t time);

  private:
    // One command exchange on the current card. Returns false when no server takes it (none
    // started, or the library now notices that its server ended).
    bool Exchange();
    // The server side of the output commands: change the buffer, then send it.
    void SendOutReport(Card& c, std::uint8_t command_byte);
    void ReadBoard(Card& c);
    // Share word `index` of the current card's block (or of `card`'s) as the library reads it
    // after a read exchange.
    std::int32_t ShareWord(int index) const { return ShareWordOf(current_, index); }
    std::int32_t ShareWordOf(int card, int index) const;

    Card cards_[kCards];
    int current_ = 0;
};

// Names of the exported calls, for reports.
const char* ExportName(int index);
inline constexpr int kExportCount = 21;

}  // namespace tavik
