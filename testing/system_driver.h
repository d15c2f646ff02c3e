// Runs the whole system (the library linked into this process, its servers, virtual boards on a
// bus of our own) side by side with the reference model, one exported call at a time, and
// compares the two after every call: the call's results, and every board's state and last
// report. Used by the fuzzer, the soak and the fault tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process_probe.h"
#include "reference_model.h"
#include "virtual_bus.h"

namespace tavik {

class SystemDriver {
  public:
    SystemDriver() = default;
    ~SystemDriver();
    SystemDriver(const SystemDriver&) = delete;
    SystemDriver& operator=(const SystemDriver&) = delete;

    // Opens (creating) the bus named by $TAVIK_SIM_BUS and plugs a board at every card address.
    bool Start(std::uint16_t vendor_id);
    // Closes the cards, unplugs the boards and removes the bus.
    void Stop();

    // Runs exported call `index` (its ordinal minus 1, see ExportName) with up to two arguments
    // on the library and on the model. False on any difference; Error() then says what.
    bool Call(int index, std::int32_t a, std::int32_t b);
    // Compares every board with the model.
    bool CheckBoards();

    // The board side, on the bus and in the model alike.
    void SetDigitalInputs(int card, std::uint8_t raw);
    void SetAnalogInput(int card, int channel, std::uint8_t level);
    void SetCounter(int card, int counter, std::uint16_t value);
    void SetFault(int card, Fault fault, bool on);
    bool Unplug(int card);
    // Plugs the board again and, when the card's server runs, waits until the server reads the
    // new board (bounded). False when it did not within the bound.
    bool Replug(int card);

    // Ends the card's server from outside (SIGKILL) and waits until it is gone. False when this
    // process has no running server for that card.
    bool KillServer(int card);

    bool BoardPresent(int card) const { return model_.card(card).board_present; }
    ReferenceModel& model() { return model_; }
    VirtualBus& bus() { return bus_; }
    const char* Error() const { return error_; }
    // Longest single call so far, in microseconds.
    std::int64_t LongestCallMicros() const { return longest_call_us_; }

  private:
    bool Fail(const char* format, ...);
    bool CompareBoard(int card);

    ReferenceModel model_;
    VirtualBus bus_;
    char bus_name_[64] = {};
    std::uint16_t vendor_id_ = 0;
    int slots_[ReferenceModel::kCards] = {-1, -1, -1, -1};
    std::uint16_t plug_serial_ = 0;
    std::int64_t longest_call_us_ = 0;
    bool started_ = false;
    char error_[512] = {};
};

}  // namespace tavik
