// The virtual bus: a named shared-memory block of the user's own with a few device slots and a
// generation counter that moves with every plug and unplug. Servers list its present boards
// after the real ones; tavik-sim and the tests plug, drive and inspect them.
//
// Every field is a 32-bit word accessed atomically, so no lock is needed and a process that dies
// mid-way cannot wedge the bus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board_model.h"
#include "shared_memory.h"

namespace tavik {

inline constexpr int kBusSlots = 8;
inline constexpr int kReportLogEntries = 64;
inline constexpr std::uint32_t kBusMagic = 0x54564253;  // "TVBS"
inline constexpr std::uint32_t kBusVersion = 1;

enum SlotPresence : std::uint32_t { kSlotFree = 0, kSlotClaiming = 1, kSlotPresent = 2 };

struct BusSlot {
    std::uint32_t presence;  // SlotPresence
    std::uint32_t instance;  // unique per plug-in; 0 when free
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    std::uint32_t card;  // card address the board reports
    std::uint32_t digital_outputs;
    std::uint32_t analog_outputs[2];
    std::uint32_t debounce[2];
    std::uint32_t digital_inputs_raw;
    std::uint32_t analog_inputs[2];
    std::uint32_t counters[2];
    std::uint32_t fault_read_fail;
    std::uint32_t fault_write_fail;
    std::uint32_t fault_read_timeout;
    std::uint32_t answer_delay_us;  // the board takes this long to answer a read or a write
    std::uint32_t reports_total;    // output reports received since plug-in
    std::uint32_t reads_total;      // input reports delivered since plug-in
    std::uint32_t report_log[kReportLogEntries][3];  // 9 bytes each, little-endian in 3 words
};

struct BusLayout {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t generation;
    std::uint32_t next_instance;
    BusSlot slots[kBusSlots];
};

enum class BusIo { Ok, Failed, TimedOut, Gone };

struct BusSlotInfo {
    int slot = -1;
    std::uint32_t instance = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

enum class Fault { ReadFail, WriteFail, ReadTimeout };

// The test switches of a slot and its read count, for tools that show them.
struct SlotSwitches {
    bool read_fail = false;
    bool write_fail = false;
    bool read_timeout = false;
    std::uint32_t answer_delay_us = 0;
    std::uint32_t reads_total = 0;
};

class VirtualBus {
  public:
    // The bus of the current user: $TAVIK_SIM_BUS when set, else a name that carries the user.
    // A bus named N lives in the object "TavikSimBus-N", whatever N is.
    static void DefaultName(char* out, std::size_t size);

    // `create` makes the bus when it is missing (tools, tests); servers only open an existing one.
    bool Open(bool create);
    bool Open(const char* name, bool create);
    void Close() {
        memory_.Close();
        bus_ = nullptr;
    }
    bool is_open() const { return bus_ != nullptr; }
    // True when the last Open failed only because no bus of that name exists.
    bool missing() const { return missing_; }
    // Removes the bus (tests).
    static bool Remove(const char* name);

    std::uint32_t Generation() const;

    // Plugging: returns the slot, or -1 when every slot is taken. `card` < 0 means the address the
    // product id encodes (CardOfProductId), or 0 for another product id.
    int Plug(std::uint16_t vendor_id, std::uint16_t product_id, int card = -1);
    bool Unplug(int slot);
    void UnplugAll();

    // Device side, used by the virtual HID backend. `instance` ties a call to one plug-in: a
    // board that was unplugged (and maybe replugged) in the meantime answers Gone.
    int List(BusSlotInfo* out, int capacity) const;
    BusIo WriteReport(int slot, std::uint32_t instance, const std::uint8_t* report,
                      std::size_t length, std::uint32_t* delay_us);
    BusIo ReadReport(int slot, std::uint32_t instance, std::uint8_t report[kReportBytes],
                     std::uint32_t* delay_us);

    // Test and tool side.
    bool Present(int slot) const;
    bool State(int slot, BoardState& out) const;
    BusSlotInfo Info(int slot) const;
    bool SetDigitalInputs(int slot, std::uint8_t raw);
    bool SetAnalogInput(int slot, int channel /*1..2*/, std::uint8_t level);
    bool SetCounter(int slot, int counter /*1..2*/, std::uint16_t value);
    bool Pulse(int slot, int counter, std::uint32_t count = 1);
    bool SetCard(int slot, std::uint8_t card);
    bool SetFault(int slot, Fault fault, bool on);
    bool SetAnswerDelay(int slot, std::uint32_t microseconds);
    bool Switches(int slot, SlotSwitches& out) const;
    // Copies the logged output reports, oldest first; returns how many (at most `capacity` and
    // at most kReportLogEntries). `total` receives the number received since plug-in.
    int Reports(int slot, std::uint8_t (*out)[kReportBytes], int capacity,
                std::uint32_t* total = nullptr) const;
    void ClearReports(int slot);

  private:
    SharedMemory memory_;
    BusLayout* bus_ = nullptr;
    bool missing_ = false;
};

}  // namespace tavik
