#include "virtual_bus.h"

#include <atomic>
#include <cstring>

#include "clock.h"
#include "product_ids.h"

namespace tavik {
namespace {

// Every access to the mapped bus goes through these: other processes change the words at any
// moment. Sequential consistency keeps the reasoning simple; the bus is far from any hot path.
std::uint32_t Load(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load();
}

void Store(std::uint32_t& word, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(word).store(value);
}

bool CompareExchange(std::uint32_t& word, std::uint32_t expected, std::uint32_t desired) {
    return std::atomic_ref<std::uint32_t>(word).compare_exchange_strong(expected, desired);
}

std::uint32_t FetchAdd(std::uint32_t& word, std::uint32_t add) {
    return std::atomic_ref<std::uint32_t>(word).fetch_add(add);
}

// Every bus object carries this prefix before the bus's own name, so no bus name can ever be the
// name of a share block or of anything else of ours.
constexpr char kBusPrefix[] = "TavikSimBus-";

// The object's name for bus `name`; false when the name is not one a bus may have.
bool ObjectName(const char* name, char (&out)[64]) {
    if (name == nullptr) return false;
    const std::size_t length = std::strlen(name);
    // Leaves room for the prefix and for the platform's own in the shared-memory name.
    if (length == 0 || length > 48) return false;
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
    std::memcpy(out, kBusPrefix, sizeof kBusPrefix - 1);
    std::memcpy(out + sizeof kBusPrefix - 1, name, length + 1);
    return true;
}

// A fresh object is all zeros: the first opener claims the version word and then publishes the
// magic; a concurrent opener that finds the version claimed waits briefly for the magic. An
// opener that died between the two leaves a bus that is refused, as is anything else.
bool Initialise(BusLayout& bus) {
    if (Load(bus.magic) == 0 && CompareExchange(bus.version, 0, kBusVersion)) {
        Store(bus.magic, kBusMagic);
        return true;
    }
    for (int tries = 0; tries < 10 && Load(bus.magic) == 0 && Load(bus.version) == kBusVersion;
         ++tries)
        SleepMicros(1000);
    return Load(bus.magic) == kBusMagic && Load(bus.version) == kBusVersion;
}

BoardState LoadState(BusSlot& s) {
    BoardState b;
    b.digital_outputs = static_cast<std::uint8_t>(Load(s.digital_outputs));
    b.card = static_cast<std::uint8_t>(Load(s.card));
    b.digital_inputs_raw = static_cast<std::uint8_t>(Load(s.digital_inputs_raw));
    for (int i = 0; i < 2; ++i) {
        b.analog_outputs[i] = static_cast<std::uint8_t>(Load(s.analog_outputs[i]));
        b.debounce[i] = static_cast<std::uint8_t>(Load(s.debounce[i]));
        b.analog_inputs[i] = static_cast<std::uint8_t>(Load(s.analog_inputs[i]));
        b.counters[i] = static_cast<std::uint16_t>(Load(s.counters[i]));
    }
    return b;
}

// Stores only what a report changed, so that a tool setting inputs or pulsing a counter at the
// same moment is not overwritten with a stale value.
void StoreChanged(BusSlot& s, const BoardState& before, const BoardState& after) {
    if (after.digital_outputs != before.digital_outputs)
        Store(s.digital_outputs, after.digital_outputs);
    for (int i = 0; i < 2; ++i) {
        if (after.analog_outputs[i] != before.analog_outputs[i])
            Store(s.analog_outputs[i], after.analog_outputs[i]);
        if (after.debounce[i] != before.debounce[i]) Store(s.debounce[i], after.debounce[i]);
        if (after.counters[i] != before.counters[i]) Store(s.counters[i], after.counters[i]);
    }
}

bool Matches(BusSlot& s, std::uint32_t instance) {
    return instance != 0 && Load(s.presence) == kSlotPresent && Load(s.instance) == instance;
}

}  // namespace

bool VirtualBus::Open(bool create) {
    char name[64];
    DefaultName(name, sizeof name);
    return Open(name, create);
}

bool VirtualBus::Open(const char* name, bool create) {
    Close();
    missing_ = false;
    char object[64];
    if (!ObjectName(name, object)) return false;
    const ShmStatus status = memory_.Open(object, sizeof(BusLayout), Lifetime::Persistent,
                                          create ? OpenMode::CreateOrOpen : OpenMode::OpenExisting);
    if (status != ShmStatus::Ok) {
        missing_ = status == ShmStatus::NotFound;
        return false;
    }
    auto* bus = static_cast<BusLayout*>(memory_.data());
    if (!Initialise(*bus)) {
        memory_.Close();
        return false;
    }
    bus_ = bus;
    return true;
}

bool VirtualBus::Remove(const char* name) {
    char object[64];
    return ObjectName(name, object) && SharedMemory::Remove(object);
}

std::uint32_t VirtualBus::Generation() const {
    return bus_ ? Load(bus_->generation) : 0;
}

int VirtualBus::Plug(std::uint16_t vendor_id, std::uint16_t product_id, int card) {
    if (!bus_ || card > 255) return -1;
    std::uint32_t reported = 0;
    if (card >= 0)
        reported = static_cast<std::uint32_t>(card);
    else if (CardOfProductId(product_id) >= 0)
        reported = static_cast<std::uint32_t>(CardOfProductId(product_id));
    for (int i = 0; i < kBusSlots; ++i) {
        BusSlot& s = bus_->slots[i];
        if (!CompareExchange(s.presence, kSlotFree, kSlotClaiming)) continue;
        // Instances are never reused while the bus lives, so a replug is always a new device.
        std::uint32_t instance = FetchAdd(bus_->next_instance, 1) + 1;
        if (instance == 0) instance = FetchAdd(bus_->next_instance, 1) + 1;
        Store(s.instance, instance);
        Store(s.vendor_id, vendor_id);
        Store(s.product_id, product_id);
        Store(s.card, reported);
        Store(s.digital_outputs, 0);
        Store(s.digital_inputs_raw, 0);
        for (int k = 0; k < 2; ++k) {
            Store(s.analog_outputs[k], 0);
            Store(s.debounce[k], 4);
            Store(s.analog_inputs[k], 0);
            Store(s.counters[k], 0);
        }
        Store(s.fault_read_fail, 0);
        Store(s.fault_write_fail, 0);
        Store(s.fault_read_timeout, 0);
        Store(s.answer_delay_us, 0);
        Store(s.reports_total, 0);
        Store(s.reads_total, 0);
        for (auto& entry : s.report_log)
            for (auto& word : entry) Store(word, 0);
        Store(s.presence, kSlotPresent);
        FetchAdd(bus_->generation, 1);
        return i;
    }
    return -1;
}

bool VirtualBus::Unplug(int slot) {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return false;
    BusSlot& s = bus_->slots[slot];
    // Claiming first makes this process the slot's only writer until it is free again; the
    // board's last state stays readable for inspection until the slot is plugged again.
    if (!CompareExchange(s.presence, kSlotPresent, kSlotClaiming)) return false;
    Store(s.instance, 0);
    Store(s.presence, kSlotFree);
    FetchAdd(bus_->generation, 1);
    return true;
}

void VirtualBus::UnplugAll() {
    for (int i = 0; i < kBusSlots; ++i) Unplug(i);
}

int VirtualBus::List(BusSlotInfo* out, int capacity) const {
    if (!bus_ || out == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < kBusSlots && count < capacity; ++i) {
        BusSlot& s = bus_->slots[i];
        if (Load(s.presence) != kSlotPresent) continue;
        const std::uint32_t instance = Load(s.instance);
        BusSlotInfo info;
        info.slot = i;
        info.instance = instance;
        info.vendor_id = static_cast<std::uint16_t>(Load(s.vendor_id));
        info.product_id = static_cast<std::uint16_t>(Load(s.product_id));
        // An unplug (and maybe a new plug) in between would have changed the instance.
        if (instance == 0 || Load(s.instance) != instance || Load(s.presence) != kSlotPresent)
            continue;
        out[count++] = info;
    }
    return count;
}

BusIo VirtualBus::WriteReport(int slot, std::uint32_t instance, const std::uint8_t* report,
                              std::size_t length, std::uint32_t* delay_us) {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return BusIo::Gone;
    BusSlot& s = bus_->slots[slot];
    if (!Matches(s, instance)) return BusIo::Gone;
    if (delay_us) *delay_us = Load(s.answer_delay_us);
    if (Load(s.fault_write_fail)) return BusIo::Failed;
    // The board has one output report of exactly this size; a HID stack refuses any other.
    if (report == nullptr || length != kReportBytes) return BusIo::Failed;
    const BoardState before = LoadState(s);
    BoardState after = before;
    ApplyOutputReport(after, report);
    StoreChanged(s, before, after);
    auto& entry = s.report_log[FetchAdd(s.reports_total, 1) % kReportLogEntries];
    for (int w = 0; w < 3; ++w) {
        std::uint32_t word = 0;
        for (int b = 0; b < 4 && w * 4 + b < static_cast<int>(kReportBytes); ++b)
            word |= static_cast<std::uint32_t>(report[w * 4 + b]) << (8 * b);
        Store(entry[w], word);
    }
    return BusIo::Ok;
}

BusIo VirtualBus::ReadReport(int slot, std::uint32_t instance, std::uint8_t report[kReportBytes],
                             std::uint32_t* delay_us) {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return BusIo::Gone;
    BusSlot& s = bus_->slots[slot];
    if (!Matches(s, instance)) return BusIo::Gone;
    if (delay_us) *delay_us = Load(s.answer_delay_us);
    if (Load(s.fault_read_fail)) return BusIo::Failed;
    if (Load(s.fault_read_timeout)) return BusIo::TimedOut;
    MakeInputReport(LoadState(s), report);
    FetchAdd(s.reads_total, 1);
    return BusIo::Ok;
}

bool VirtualBus::Present(int slot) const {
    return bus_ && slot >= 0 && slot < kBusSlots &&
           Load(bus_->slots[slot].presence) == kSlotPresent;
}

bool VirtualBus::State(int slot, BoardState& out) const {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return false;
    out = LoadState(bus_->slots[slot]);
    return true;
}

BusSlotInfo VirtualBus::Info(int slot) const {
    BusSlotInfo info;
    if (!bus_ || slot < 0 || slot >= kBusSlots) return info;
    BusSlot& s = bus_->slots[slot];
    info.slot = slot;
    info.instance = Load(s.instance);
    info.vendor_id = static_cast<std::uint16_t>(Load(s.vendor_id));
    info.product_id = static_cast<std::uint16_t>(Load(s.product_id));
    return info;
}

bool VirtualBus::SetDigitalInputs(int slot, std::uint8_t raw) {
    if (!Present(slot)) return false;
    Store(bus_->slots[slot].digital_inputs_raw, raw);
    return true;
}

bool VirtualBus::SetAnalogInput(int slot, int channel, std::uint8_t level) {
    if (!Present(slot) || channel < 1 || channel > 2) return false;
    Store(bus_->slots[slot].analog_inputs[channel - 1], level);
    return true;
}

bool VirtualBus::SetCounter(int slot, int counter, std::uint16_t value) {
    if (!Present(slot) || counter < 1 || counter > 2) return false;
    Store(bus_->slots[slot].counters[counter - 1], value);
    return true;
}

bool VirtualBus::Pulse(int slot, int counter, std::uint32_t count) {
    if (!Present(slot) || counter < 1 || counter > 2) return false;
    std::uint32_t& word = bus_->slots[slot].counters[counter - 1];
    // The board's counter is 16 bits wide and wraps.
    std::uint32_t old = Load(word);
    while (
        !std::atomic_ref<std::uint32_t>(word).compare_exchange_weak(old, (old + count) & 0xFFFFu)) {
    }
    return true;
}

bool VirtualBus::SetCard(int slot, std::uint8_t card) {
    if (!Present(slot)) return false;
    Store(bus_->slots[slot].card, card);
    return true;
}

bool VirtualBus::SetFault(int slot, Fault fault, bool on) {
    if (!Present(slot)) return false;
    BusSlot& s = bus_->slots[slot];
    std::uint32_t* word = nullptr;
    switch (fault) {
        case Fault::ReadFail:
            word = &s.fault_read_fail;
            break;
        case Fault::WriteFail:
            word = &s.fault_write_fail;
            break;
        case Fault::ReadTimeout:
            word = &s.fault_read_timeout;
            break;
    }
    if (word == nullptr) return false;
    Store(*word, on ? 1 : 0);
    return true;
}

bool VirtualBus::SetAnswerDelay(int slot, std::uint32_t microseconds) {
    if (!Present(slot)) return false;
    Store(bus_->slots[slot].answer_delay_us, microseconds);
    return true;
}

bool VirtualBus::Switches(int slot, SlotSwitches& out) const {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return false;
    BusSlot& s = bus_->slots[slot];
    out.read_fail = Load(s.fault_read_fail) != 0;
    out.write_fail = Load(s.fault_write_fail) != 0;
    out.read_timeout = Load(s.fault_read_timeout) != 0;
    out.answer_delay_us = Load(s.answer_delay_us);
    out.reads_total = Load(s.reads_total);
    return true;
}

int VirtualBus::Reports(int slot, std::uint8_t (*out)[kReportBytes], int capacity,
                        std::uint32_t* total) const {
    if (total) *total = 0;
    if (!bus_ || slot < 0 || slot >= kBusSlots) return 0;
    BusSlot& s = bus_->slots[slot];
    const std::uint32_t received = Load(s.reports_total);
    if (total) *total = received;
    if (out == nullptr || capacity <= 0) return 0;
    // The newest `count` reports that the log still holds, oldest first.
    std::uint32_t count = received < kReportLogEntries ? received : kReportLogEntries;
    if (count > static_cast<std::uint32_t>(capacity)) count = static_cast<std::uint32_t>(capacity);
    const std::uint32_t first = received - count;
    for (std::uint32_t n = 0; n < count; ++n) {
        auto& entry = s.report_log[(first + n) % kReportLogEntries];
        for (std::size_t b = 0; b < kReportBytes; ++b)
            out[n][b] = static_cast<std::uint8_t>(Load(entry[b / 4]) >> (8 * (b % 4)));
    }
    return static_cast<int>(count);
}

void VirtualBus::ClearReports(int slot) {
    if (!bus_ || slot < 0 || slot >= kBusSlots) return;
    Store(bus_->slots[slot].reports_total, 0);
}

}  // namespace tavik
