/*
 * Runs each exported call on the real library and on the ReferenceModel and stops at the first
 * difference. Start plugs one board per card into the virtual bus and gives the model the same
 * initial state; Call then compares results and, through CheckBoards, the state of the boards.
 * Changes from the board side go to bus and model together, since a change to just one would show
 * as a false difference. Replug and KillServer wait until the real system has caught up before the
 * next comparison. Failures leave their text in error_ through Fail.
 */
#include "system_driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "TavikD.h"
#include "clock.h"
#include "product_ids.h"
#include "share_layout.h"

namespace tavik {

namespace {

// How long Replug polls for a running server to pick up the new board, in microseconds: 3 s.
constexpr std::int64_t kReplugBoundMicros = 3000000;

}  // namespace

// Stop returns at once when it has already run, so an explicit Stop before destruction does no
// harm.
SystemDriver::~SystemDriver() {
    Stop();
}

// Formats the message into error_, cut to its size, and returns false so that callers can write
// return Fail(...).
bool SystemDriver::Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_, sizeof error_, format, args);
    va_end(args);
    return false;
}

bool SystemDriver::Start(std::uint16_t vendor_id) {
    vendor_id_ = vendor_id;
    VirtualBus::DefaultName(bus_name_, sizeof bus_name_);
    if (!bus_.Open(bus_name_, true)) return Fail("cannot open the virtual bus %s", bus_name_);
    // Begins with an empty bus, so the slots recorded below belong to boards plugged by this run.
    bus_.UnplugAll();
    for (int card = 0; card < ReferenceModel::kCards; ++card) {
        slots_[card] = bus_.Plug(vendor_id_, BoardProductId(card));
        // The model starts from the state read back from the bus rather than from assumed
        // defaults.
        BoardState initial;
        if (slots_[card] < 0 || !bus_.State(slots_[card], initial))
            return Fail("cannot plug card %d", card);
        model_.Plug(card, initial);
    }
    started_ = true;
    return true;
}

void SystemDriver::Stop() {
    if (!started_) return;
    started_ = false;
    ::CloseDevice();
    // The library is closed first, while the bus and its boards still exist; then the boards go,
    // and the bus is removed by name after it is closed.
    model_.CloseDevice();
    bus_.UnplugAll();
    bus_.Close();
    VirtualBus::Remove(bus_name_);
}

// Makes exported call number index, in ExportName's order, on both sides. Calls that take fewer
// arguments ignore a or b, except that for ReadAllAnalog the low bit of b chooses whether both
// results share one integer. Returns false on any difference.
bool SystemDriver::Call(int index, std::int32_t a, std::int32_t b) {
    // Exact-size heap buffers, so a write past them is caught by the address sanitizer.
    auto values = std::make_unique<std::int32_t[]>(8);
    // The model's read results are never negative, so an element that the library leaves unwritten
    // still holds -7 and shows as a difference.
    auto value1 = std::make_unique<std::int32_t>(-7);
    auto value2 = std::make_unique<std::int32_t>(-7);
    for (int i = 0; i < 8; ++i) values[i] = -7;
    std::int32_t expected[8] = {};
    std::int32_t got = 0;
    std::int32_t want = 0;
    // Cleared for procedures, which return nothing, and for calls whose results are compared
    // inside their own case.
    bool compare = true;

    const std::int64_t start = MonotonicMicros();
    switch (index) {
        // A procedure shows its effect in the boards alone, so CheckBoards at the end is its real
        // test.
        case 0:
            ::SetCounterDebounceTime(a, b);
            model_.SetCounterDebounceTime(a, b);
            compare = false;
            break;
        case 1:
            ::ResetCounter(a);
            model_.ResetCounter(a);
            compare = false;
            break;
        case 2:
            got = ::ReadCounter(a);
            want = model_.ReadCounter(a);
            break;
        case 3:
            ::ReadAll(values.get());
            model_.ReadAll(expected);
            for (int i = 0; i < 8; ++i) {
                if (values[i] != expected[i]) {
                    return Fail("ReadAll element %d is %d, expected %d", i, values[i], expected[i]);
                }
            }
            compare = false;
            break;
        case 4:
            got = ::ReadAllDigital();
            want = model_.ReadAllDigital();
            break;
        case 5: {
            // Read as the one-byte Boolean it is; the header promises exactly 1 or 0.
            const TavikBool result = ::ReadDigitalChannel(a);
            // Widened without normalising, so a result byte of 255 would differ from the expected
            // 1 instead of passing as true.
            got = result;
            want = model_.ReadDigitalChannel(a) ? 1 : 0;
            break;
        }
        case 6:
            ::SetAllDigital();
            model_.SetAllDigital();
            compare = false;
            break;
        case 7:
            ::SetDigitalChannel(a);
            model_.SetDigitalChannel(a);
            compare = false;
            break;
        case 8:
            ::ClearAllDigital();
            model_.ClearAllDigital();
            compare = false;
            break;
        case 9:
            ::ClearDigitalChannel(a);
            model_.ClearDigitalChannel(a);
            compare = false;
            break;
        case 10:
            ::WriteAllDigital(a);
            model_.WriteAllDigital(a);
            compare = false;
            break;
        case 11:
            ::SetAllAnalog();
            model_.SetAllAnalog();
            compare = false;
            break;
        case 12:
            ::SetAnalogChannel(a);
            model_.SetAnalogChannel(a);
            compare = false;
            break;
        case 13:
            ::ClearAllAnalog();
            model_.ClearAllAnalog();
            compare = false;
            break;
        case 14:
            ::ClearAnalogChannel(a);
            model_.ClearAnalogChannel(a);
            compare = false;
            break;
        case 15:
            ::OutputAllAnalog(a, b);
            model_.OutputAllAnalog(a, b);
            compare = false;
            break;
        case 16:
            ::OutputAnalogChannel(a, b);
            model_.OutputAnalogChannel(a, b);
            compare = false;
            break;
        case 17: {
            std::int32_t e1 = 0;
            std::int32_t e2 = 0;
            // The model always writes to two separate integers; the shared case below is checked
            // against the second one.
            model_.ReadAllAnalog(&e1, &e2);
            if (b & 1) {
                // Both results into one integer: the second store is the one that stays.
                ::ReadAllAnalog(value1.get(), value1.get());
                if (*value1 != e2)
                    return Fail("ReadAllAnalog into one integer gave %d, expected %d", *value1, e2);
            } else {
                ::ReadAllAnalog(value1.get(), value2.get());
                if (*value1 != e1 || *value2 != e2) {
                    return Fail("ReadAllAnalog gave %d %d, expected %d %d", *value1, *value2, e1,
                                e2);
                }
            }
            compare = false;
            break;
        }
        case 18:
            got = ::ReadAnalogChannel(a);
            want = model_.ReadAnalogChannel(a);
            break;
        case 19:
            ::CloseDevice();
            model_.CloseDevice();
            compare = false;
            break;
        case 20:
            got = ::OpenDevice(a);
            // Negative results must match too, including the -2 of the first open after a server
            // was killed.
            want = model_.OpenDevice(a);
            break;
        default:
            return Fail("no exported call %d", index);
    }
    // Includes the model's own work, which is in memory. A call that failed inside its case is not
    // timed.
    const std::int64_t took = MonotonicMicros() - start;
    if (took > longest_call_us_) longest_call_us_ = took;
    if (compare && got != want) {
        return Fail("%s(%d, %d) returned %d, expected %d (card %d)", ExportName(index), a, b, got,
                    want, model_.CurrentCard());
    }
    // Runs after reads as well: a read that sent an output report would show in the report count.
    return CheckBoards();
}

// Compares one board with the model in three steps: its state, the number of reports it received,
// and the bytes of the last one. An absent board has nothing to compare and passes.
bool SystemDriver::CompareBoard(int card) {
    const ReferenceModel::Card& m = model_.card(card);
    if (!m.board_present) return true;
    BoardState s;
    if (!bus_.State(slots_[card], s)) return Fail("board of card %d is not on the bus", card);
    const BoardState& e = m.board;
    // Inputs are compared as well, although the message below prints just outputs, debounce values
    // and counters.
    if (s.digital_outputs != e.digital_outputs || s.analog_outputs[0] != e.analog_outputs[0] ||
        s.analog_outputs[1] != e.analog_outputs[1] || s.debounce[0] != e.debounce[0] ||
        s.debounce[1] != e.debounce[1] || s.counters[0] != e.counters[0] ||
        s.counters[1] != e.counters[1] || s.digital_inputs_raw != e.digital_inputs_raw ||
        s.analog_inputs[0] != e.analog_inputs[0] || s.analog_inputs[1] != e.analog_inputs[1]) {
        return Fail(
            "board of card %d holds outputs %02X analog %u %u debounce %u %u counters %u %u, "
            "expected outputs %02X analog %u %u debounce %u %u counters %u %u",
            card, s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1], s.debounce[0],
            s.debounce[1], s.counters[0], s.counters[1], e.digital_outputs, e.analog_outputs[0],
            e.analog_outputs[1], e.debounce[0], e.debounce[1], e.counters[0], e.counters[1]);
    }
    std::uint8_t log[kReportLogEntries][kReportBytes];
    std::uint32_t total = 0;
    const int logged = bus_.Reports(slots_[card], log, kReportLogEntries, &total);
    // Catches a report sent twice or lost even where the board would end in the same state.
    if (total != m.reports_received) {
        return Fail("board of card %d received %u reports, expected %u", card, total,
                    m.reports_received);
    }
    if (total > 0) {
        if (logged <= 0) return Fail("board of card %d logged no report", card);
        // The entry at logged - 1 is taken as the newest. Comparing all its bytes also covers the
        // command byte, which the board state need not show.
        if (std::memcmp(log[logged - 1], m.last_report, kReportBytes) != 0) {
            const std::uint8_t* r = log[logged - 1];
            const std::uint8_t* x = m.last_report;
            return Fail(
                "board of card %d last report %02X %02X %02X %02X %02X %02X %02X %02X %02X, "
                "expected %02X %02X %02X %02X %02X %02X %02X %02X %02X",
                card, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], x[0], x[1], x[2], x[3],
                x[4], x[5], x[6], x[7], x[8]);
        }
    }
    return true;
}

bool SystemDriver::CheckBoards() {
    for (int card = 0; card < ReferenceModel::kCards; ++card) {
        // Stopping at the first mismatch keeps that card's message from being overwritten by a
        // later one.
        if (!CompareBoard(card)) return false;
    }
    return true;
}

void SystemDriver::SetDigitalInputs(int card, std::uint8_t raw) {
    // A change to an absent board is dropped on both sides, so callers may pick cards at random.
    if (!BoardPresent(card)) return;
    bus_.SetDigitalInputs(slots_[card], raw);
    model_.SetDigitalInputs(card, raw);
}

void SystemDriver::SetAnalogInput(int card, int channel, std::uint8_t level) {
    if (!BoardPresent(card)) return;
    bus_.SetAnalogInput(slots_[card], channel, level);
    model_.SetAnalogInput(card, channel, level);
}

void SystemDriver::SetCounter(int card, int counter, std::uint16_t value) {
    if (!BoardPresent(card)) return;
    bus_.SetCounter(slots_[card], counter, value);
    model_.SetCounter(card, counter, value);
}

void SystemDriver::SetFault(int card, Fault fault, bool on) {
    if (!BoardPresent(card)) return;
    bus_.SetFault(slots_[card], fault, on);
    model_.SetFault(card, fault, on);
}

bool SystemDriver::Unplug(int card) {
    if (!BoardPresent(card)) return true;
    if (!bus_.Unplug(slots_[card])) return Fail("cannot unplug card %d", card);
    // The model follows after the bus has confirmed, so a failed unplug leaves it unchanged.
    model_.Unplug(card);
    return true;
}

// Plugs a board in again and, if the card's server is running, waits until that server reads from
// it. That wait also makes this card the current one, in the library and in the model.
bool SystemDriver::Replug(int card) {
    if (BoardPresent(card)) return true;
    const int slot = bus_.Plug(vendor_id_, BoardProductId(card));
    BoardState initial;
    if (slot < 0 || !bus_.State(slot, initial)) return Fail("cannot plug card %d again", card);
    // The new board may get another slot, and later bus calls must use that one.
    slots_[card] = slot;
    // Counter 2 carries a number the server has not read yet, so the first read that comes back
    // with it proves that the server holds the new board.
    const ReferenceModel::Card& before = model_.card(card);
    // Bytes 7 and 8 of the last input report are counter 2, low byte first, as the old board gave
    // it.
    const std::uint16_t old =
        static_cast<std::uint16_t>(before.in_report[7] | (before.in_report[8] << 8));
    do {
        // Moves on at least once, and once more on a match: with serial 4 and old value 5 it
        // passes 5 and settles on 6.
        ++plug_serial_;
    } while (plug_serial_ == old);
    bus_.SetCounter(slot, 2, plug_serial_);
    // Index 1 is counter 2; the model needs the same number as the bus, or the final check would
    // fail.
    initial.counters[1] = plug_serial_;
    model_.Plug(card, initial);
    // With no running server nothing holds the old board, so there is nothing to wait for.
    if (model_.card(card).server != ReferenceModel::Server::Running) return true;

    // The server follows the bus on its own schedule; until it has, a command would go to the
    // board that was unplugged. Probe until a read comes from the new board.
    const std::int64_t start = MonotonicMicros();
    for (;;) {
        // Opening also selects the card, so the ReadAll after it reads this card and not the one
        // used before.
        const std::int32_t opened = ::OpenDevice(card);
        std::int32_t values[8] = {};
        ::ReadAll(values);
        // -1 is tolerated, since the server may not have read a board number yet; anything lower,
        // such as -2 for a server that ended, will not mend by waiting.
        if (opened < -1)
            return Fail("OpenDevice(%d) gave %d while waiting for the new board", card, opened);
        // values[0] is report byte 1, so elements 6 and 7 are counter 2: 44 and 1 give 44 + 256 =
        // 300.
        if (static_cast<std::uint16_t>(values[6] | (values[7] << 8)) == plug_serial_) break;
        if (MonotonicMicros() - start > kReplugBoundMicros) {
            return Fail("the server of card %d did not take its replugged board", card);
        }
        SleepMicros(2000);
    }
    // The model reads the new board at once; the probing above left the system in that state.
    model_.OpenDevice(card);
    std::int32_t ignored[8];
    // Leaves the model's input buffer with the new board's bytes, as the last probe did in the
    // server.
    model_.ReadAll(ignored);
    return CheckBoards();
}

// Ends the card's server from outside. Returns false with error_ untouched when the model has no
// running server for the card.
bool SystemDriver::KillServer(int card) {
    if (model_.card(card).server != ReferenceModel::Server::Running) return false;
    const long pid = FindServerChild(card);
    if (pid <= 0) return Fail("no server process for card %d", card);
    // Waits up to 2 s for the end, so that the next call cannot still be answered by the dying
    // server.
    if (!KillAndAwaitEnd(pid, 2000)) return Fail("server %ld of card %d did not end", pid, card);
    // Nothing tells the library: the model's Dead state stands for that until the next call on
    // this card notices.
    model_.ServerKilled(card);
    return true;
}

}  // namespace tavik
