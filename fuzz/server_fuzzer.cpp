// The server's window in this process, with a scripted HID backend: arbitrary words posted into
// its share block (any code, any parameters, between ticks and in the middle of a board
// transfer), the block prepared again or claimed by another server, boards with any identifiers
// and any input report length plugged and unplugged, and transfers that succeed, fail, time out
// or find the device gone, with reports of any length.
//
// After every tick the whole block is compared with what the tick must have left: the claim,
// the input copy, the acknowledgement (never over a code posted meanwhile), nothing else. Every
// report sent is compared with the output state the commands so far must have built, and the
// read path never hands the backend a buffer past its bounds.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "board_model.h"
#include "form.h"
#include "fuzz_input.h"
#include "hid_backend.h"
#include "product_ids.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace {

using namespace tavik;

constexpr int kCard = 0;
constexpr std::uint16_t kVendor = static_cast<std::uint16_t>(TAVIK_VENDOR_ID);
constexpr int kDevices = 4;

// The format attribute lets the compiler check each call's arguments against its format string, as
// it does for printf. Every check in this fuzzer ends here, and the abort is what makes the
// fuzzing engine keep the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "\n==== server fuzzer: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

// Opened once per process and kept from one input to the next, so each input has to reset all the
// words itself. The window is not given this mapping, only the card number.
SharedMemory g_block;
std::int32_t* g_words = nullptr;

// Acquire here pairs with release in SetWord: whoever reads a command word also sees the
// parameters stored before it.
std::int32_t Word(int i) {
    return LoadWord(g_words, i, std::memory_order_acquire);
}
void SetWord(int i, std::int32_t v) {
    StoreWord(g_words, i, v, std::memory_order_release);
}

// What happens to the block while the server is inside a board transfer.
enum class Meddle { None, Post, Prepare, OtherClaim, Unplug };

// A device with present set but openable clear is still listed, yet Open returns null for it, so
// the server must do without a board that it can see.
struct Device {
    bool present = false;
    bool openable = true;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint32_t plug = 0;  // a new number for every plug-in
    std::size_t input_length = kReportBytes;
};

// Everything the scripted backend and the checks share for one input.
struct World {
    // The same input bytes choose the steps and the outcome of each transfer, so a transfer the
    // server makes shifts the meaning of the bytes after it.
    FuzzInput* in = nullptr;
    Device devices[kDevices];
    std::uint32_t plugs = 0;
    // Set by each plug or unplug and cleared when Poll reports it.
    bool changed = false;

    // The expected block: every store of the fuzzer goes here too, and the checks add the
    // server's own stores.
    std::int32_t expected[kShareWordCount] = {};
    // Writes the real word and its expected value together. A fuzzer store made with SetWord alone
    // would show up in CompareBlock as a stray write by the server.
    void Store(int i, std::int32_t v) {
        SetWord(i, v);
        expected[i] = v;
    }

    // Acts once, at the next transfer or direct DoMeddle call. The words are the command first,
    // then its two parameters, and only Post uses them.
    Meddle meddle = Meddle::None;
    std::int32_t meddle_words[3] = {};

    // A claim in the running tick is taken into the expected block at the first board transfer
    // (before anything meddles), or after the tick when it made none.
    bool claim_pending = false;
    std::int32_t claimed_token = 0;
    // The server chooses its own token, so the value can only be read back from the block; Tick
    // then judges it. Without the pending flag, a token that changed at any other time would be
    // accepted as expected.
    void CaptureClaim() {
        if (!claim_pending) return;
        claim_pending = false;
        claimed_token = Word(kClaimToken);
        expected[kServerMark] = ClaimValue;
        expected[kClaimToken] = claimed_token;
    }

    // Transfers in the current tick.
    int writes = 0;
    // Both counters start from zero in each tick. They count attempts, including those that then
    // fail.
    int reads = 0;
    std::uint8_t written[kReportBytes] = {};
    bool delivered = false;
    std::uint8_t delivered_bytes[65] = {};
    std::size_t delivered_count = 0;

    void DoMeddle();
};

World* g_world = nullptr;

// The claim is captured before anything is changed. Otherwise the token stored by OtherClaim would
// be read back as the server's own, and the replacement would go unnoticed.
void World::DoMeddle() {
    CaptureClaim();
    const Meddle m = meddle;
    // Cleared before acting, so a second transfer would run undisturbed.
    meddle = Meddle::None;
    switch (m) {
        case Meddle::None:
            break;
        case Meddle::Post:
            // Parameters go first and the command last, so a reader that sees the new command
            // finds its parameters in place.
            Store(kParamWord1, meddle_words[1]);
            Store(kParamWord2, meddle_words[2]);
            Store(kCommandWord, meddle_words[0]);
            break;
        case Meddle::Prepare:
            // The claim token is left as it was: the cleared server mark alone must tell a running
            // server that it has been replaced.
            Store(kServerMark, 0);
            Store(kLibraryMark, PrepareValue);
            Store(kMarkSpare, 0);
            break;
        case Meddle::OtherClaim:
            // The sum is made unsigned because signed overflow is undefined. Adding 0x100 changes
            // the token but keeps its low byte, so 0x300 becomes 0x400, still in the form Tick
            // demands of a claim.
            Store(kClaimToken, static_cast<std::int32_t>(
                                   static_cast<std::uint32_t>(Word(kClaimToken)) + 0x100u));
            Store(kServerMark, ClaimValue);
            break;
        case Meddle::Unplug:
            // The window is not told yet. Its open handle finds out through Outcome, and the board
            // record may stay until a later DeviceChange.
            for (Device& d : devices) d.present = false;
            changed = true;
            break;
    }
}

// One opening of a device, tied to the plug number at that moment. If another device is plugged
// into the same slot, the old handle reports Gone instead of reaching the new one.
class ScriptedHandle final : public HidHandle {
  public:
    ScriptedHandle(int index, std::uint32_t plug) : index_(index), plug_(plug) {}

    std::size_t InputReportLength() override { return g_world->devices[index_].input_length; }

    HidResult Write(const std::uint8_t* report, std::size_t length, int) override {
        World& w = *g_world;
        // Meddling comes first, so it falls after the server has taken its command and before it
        // learns the result. An Unplug here makes this same transfer end as Gone.
        w.DoMeddle();
        if (length != kReportBytes) Fail("a report of %zu bytes was sent", length);
        ++w.writes;
        // Copied before the outcome is drawn, so Tick also checks the contents of reports whose
        // transfer fails.
        std::memcpy(w.written, report, kReportBytes);
        return Outcome();
    }

    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int) override {
        World& w = *g_world;
        w.DoMeddle();
        ++w.reads;
        if (capacity == 0) Fail("a read with no room");
        // On any result but Ok, the buffer and the count are left untouched.
        const HidResult result = Outcome();
        if (result != HidResult::Ok) return result;
        // A report of any length up to what the device declares, or past it; only `capacity`
        // bytes are stored, and the count told back may be larger still.
        const std::uint8_t shape = w.in->Byte();
        // The shape's remainder by 3 picks the length: 0 keeps the declared one, 1 gives 0 to 11
        // bytes, and 2 gives 65 to 4145 (65 + 255 * 16).
        std::size_t length = g_world->devices[index_].input_length;
        if (shape % 3 == 1) length = w.in->Byte() % 12;
        if (shape % 3 == 2) length = 65 + w.in->Byte() * 16u;
        const std::size_t stored = length < capacity ? length : capacity;
        for (std::size_t i = 0; i < stored; ++i) buffer[i] = w.in->Byte();
        *got = (shape & 0x80) ? length : stored;
        w.delivered = true;
        std::memcpy(w.delivered_bytes, buffer,
                    stored < sizeof w.delivered_bytes ? stored : sizeof w.delivered_bytes);
        w.delivered_count = stored;
        return HidResult::Ok;
    }

  private:
    // An absent or replaced device is Gone without using an input byte. Otherwise five of the
    // eight remainders succeed, so that most sequences get past their transfers.
    HidResult Outcome() {
        const Device& d = g_world->devices[index_];
        if (!d.present || d.plug != plug_) return HidResult::Gone;
        switch (g_world->in->Byte() % 8) {
            case 5:
                return HidResult::Failed;
            case 6:
                return HidResult::TimedOut;
            case 7:
                return HidResult::Gone;
            default:
                return HidResult::Ok;
        }
    }

    int index_;
    std::uint32_t plug_;
};

class ScriptedBackend final : public HidBackend {
  public:
    const char* Name() const override { return "scripted"; }
    void List(std::vector<HidDeviceInfo>& out) override {
        for (int i = 0; i < kDevices; ++i) {
            const Device& d = g_world->devices[i];
            if (!d.present) continue;
            HidDeviceInfo info;
            // The instance includes the plug number, so a device plugged again in the same slot
            // looks like a different one. The path is the slot alone, which Open turns back into
            // an index.
            info.instance = std::to_string(i) + ":" + std::to_string(d.plug);
            info.path = std::to_string(i);
            info.vendor_id = d.vendor;
            info.product_id = d.product;
            out.push_back(std::move(info));
        }
    }
    std::unique_ptr<HidHandle> Open(const HidDeviceInfo& info) override {
        const int i = std::atoi(info.path.c_str());
        if (i < 0 || i >= kDevices) Fail("open of an unknown path %s", info.path.c_str());
        const Device& d = g_world->devices[i];
        if (!d.present || !d.openable) return nullptr;
        return std::make_unique<ScriptedHandle>(i, d.plug);
    }
    // Returns true once per change, however many plugs and unplugs came before it.
    bool Poll() override {
        const bool changed = g_world->changed;
        g_world->changed = false;
        return changed;
    }
};

// The output state the commands taken so far must have built (the server's documented rules,
// written out again here).
struct OutputModel {
    // This state outlives single commands: each report carries all nine bytes, including those set
    // by earlier commands. Byte 0 stays 0 throughout.
    std::uint8_t out[kReportBytes] = {0, 0, 0, 0, 0, 0, 0, kInitialDebounce, kInitialDebounce};
    std::uint8_t in[65] = {};

    void Apply(std::uint32_t code, std::int32_t p1, std::int32_t p2) {
        // Parameters can be any 32-bit value, and only the low byte counts: 0x104 becomes 4, and
        // -1 becomes 255.
        const auto low = [](std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
        switch (code) {
            case 1:
                out[2] = low(p1);
                out[1] = 5;
                break;
            case 2:
                // Sets bits and clears none: with 0x81 in the byte, a parameter of 0x104 gives
                // 0x85.
                out[2] |= low(p1);
                out[1] = 5;
                break;
            case 3:
                out[2] &= low(p1);
                out[1] = 5;
                break;
            case 4:
                // Not limited to 1 and 2: zero and negative values select byte 3, and everything
                // above 1 selects byte 4.
                out[p1 <= 1 ? 3 : 4] = low(p2);
                out[1] = 5;
                break;
            case 5:
                out[3] = low(p1);
                out[4] = low(p2);
                out[1] = 5;
                break;
            case 7:
                // The sum wraps at 8 bits: 1 gives 3, while 254 gives 0.
                out[1] = static_cast<std::uint8_t>(low(p1) + 2);
                break;
            case 8:
                // The comparison uses the whole parameter, but byte 1 takes its low byte. With 257
                // neither debounce byte changes, yet byte 1 becomes 1.
                if (p1 == 1) out[7] = low(p2);
                if (p1 == 2) out[8] = low(p2);
                out[1] = low(p1);
                break;
            default:
                break;
        }
    }
    // Must name the same codes as the cases of Apply, since Tick calls Apply and expects a report
    // only for these.
    static bool IsOutput(std::uint32_t code) {
        return (code >= 1 && code <= 5) || code == 7 || code == 8;
    }
};

bool Matching(const Device& d) {
    return d.present && d.openable && d.vendor == kVendor && d.product == BoardProductId(kCard);
}

void CompareBlock(const World& w, const char* when) {
    for (int i = 0; i < kShareWordCount; ++i) {
        if (Word(i) != w.expected[i]) {
            Fail("%s: share word %d is %d (0x%08X), expected %d (0x%08X)", when, i, Word(i),
                 static_cast<unsigned>(Word(i)), w.expected[i],
                 static_cast<unsigned>(w.expected[i]));
        }
    }
}

// Valid only once the window has handled the latest device change. Several devices may match, but
// one record at most may exist; a matching device that cannot be opened counts as not there.
void CheckHeld(TForm1& form, World& w) {
    if (form.ListBox1().size() > 1) Fail("%zu board records", form.ListBox1().size());
    bool any = false;
    for (const Device& d : w.devices) any = any || Matching(d);
    if (any != !form.ListBox1().empty())
        Fail("a board is %s held while one is %s", form.ListBox1().empty() ? "not" : "",
             any ? "there" : "not there");
    if (!form.ListBox1().empty()) {
        char line[48];
        std::snprintf(line, sizeof line, "Device VID=%X PID=%X", kVendor, BoardProductId(kCard));
        if (form.ListBox1()[0] != line) Fail("board record \"%s\"", form.ListBox1()[0].c_str());
    }
}

// The token means something only once claimed is set. Setting ended stops the step loop, as an
// ended server gets no more ticks.
struct ServerModel {
    bool claimed = false;
    bool ended = false;
    std::int32_t token = 0;
};

// Predicts from the block what the tick must do, runs it, then adds the server's permitted stores
// to the expected words and compares. The words are read beforehand because the tick, or meddling
// within it, may change them.
void Tick(TForm1& form, Application& app, World& w, ServerModel& s, OutputModel& m) {
    // Taken from the window, not from the devices: a board unplugged without notice is still held,
    // and a report must still be attempted on it.
    const bool held = !form.ListBox1().empty();
    w.writes = w.reads = 0;
    w.delivered = false;
    const std::int32_t previous_token = Word(kClaimToken);

    // The first tick's checks.
    bool ends = false;
    bool takes = false;
    if (!s.claimed) {
        if (Word(kLibraryMark) != PrepareValue || Word(kServerMark) == ClaimValue) {
            ends = true;
        } else {
            takes = true;
        }
    } else {
        // Once claimed, both the mark and the token must still match. The library mark no longer
        // matters.
        takes = Word(kServerMark) == ClaimValue && Word(kClaimToken) == s.token;
        ends = !takes;
    }
    const std::int32_t command = Word(kCommandWord);
    const std::int32_t p1 = Word(kParamWord1);
    const std::int32_t p2 = Word(kParamWord2);
    const auto code = static_cast<std::uint32_t>(command);

    w.claim_pending = !s.claimed && takes;
    form.FastTimer1Timer();

    if (!s.claimed && takes) {
        // Does nothing if a transfer already captured the claim.
        w.CaptureClaim();
        s.claimed = true;
        s.token = w.claimed_token;
        // A token must be nonzero, have a zero low byte and differ from the one found: after
        // 0x200, 0x300 passes, while 0x200 and 0x301 fail.
        if (s.token == 0 || (s.token & 0xFF) != 0 || s.token == previous_token) {
            Fail("claim token %d after %d", s.token, previous_token);
        }
        if (!form.Claimed()) Fail("the block was prepared, but the server did not claim it");
    }
    if (ends) {
        if (!app.Terminated()) Fail("the server went on although the block was not its own");
        if (w.writes + w.reads != 0) Fail("a server that ended took a command");
        s.ended = true;
        CompareBlock(w, "ending tick");
        return;
    }

    if (OutputModel::IsOutput(code)) {
        // Applied even when no board is held: the change must appear in the first report sent once
        // there is one.
        m.Apply(code, p1, p2);
        if (w.writes > 1 || w.reads != 0)
            Fail("%d writes and %d reads for command %u", w.writes, w.reads, code);
        if (held && w.writes != 1)
            Fail("no report sent for command %u while a board is held", code);
        if (w.writes == 1 && std::memcmp(w.written, m.out, kReportBytes) != 0) {
            const std::uint8_t* r = w.written;
            Fail(
                "report %02X %02X %02X %02X %02X %02X %02X %02X %02X, expected %02X %02X %02X %02X "
                "%02X %02X "
                "%02X %02X %02X",
                r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], m.out[0], m.out[1], m.out[2],
                m.out[3], m.out[4], m.out[5], m.out[6], m.out[7], m.out[8]);
        }
    } else if (code == static_cast<std::uint32_t>(cmdReadInputs)) {
        if (w.reads > 1 || w.writes != 0)
            Fail("%d reads and %d writes for a read", w.reads, w.writes);
        // A short report replaces only the front of the earlier bytes: three bytes renew in[0] to
        // in[2], and the rest keep their old values.
        if (w.delivered) std::memcpy(m.in, w.delivered_bytes, w.delivered_count);
        // Expected after a failed read too, when the words simply repeat the last known inputs.
        // Byte 0 of the report is not copied.
        for (int k = 0; k < kInputWordCount; ++k) w.expected[kInputWords + k] = m.in[1 + k];
    } else if (w.writes + w.reads != 0) {
        Fail("command %d reached the board", command);
    }

    // Replaced during the transfer: no acknowledgement, and the server ends.
    const bool replaced =
        w.expected[kServerMark] != ClaimValue || w.expected[kClaimToken] != s.token;
    // Only a transfer gives meddling a chance within a tick, so a replacement shows up here only
    // with a nonzero command.
    if (command != 0 && replaced) {
        if (!app.Terminated()) Fail("a replaced server went on");
        s.ended = true;
    } else if (command != 0 && w.expected[kCommandWord] == command) {
        // If 3 was posted while 1 ran, the 3 stays for the next tick. A second 1 equals the first
        // and is zeroed with it.
        w.expected[kCommandWord] = 0;
    }
    if (code == static_cast<std::uint32_t>(cmdQuit)) {
        if (!app.Terminated()) Fail("the quit command did not end the server");
        s.ended = true;
    } else if (!replaced && app.Terminated()) {
        Fail("the server ended after command %d", command);
    }
    CompareBlock(w, "tick");
}

// The remainder by 4 picks the slot, and bit 0x80 unplugs only a present device. So 0x85 unplugs
// slot 1 if it is occupied and otherwise plugs a matching board there. Without 0x80, a present
// device is replaced under a new plug number.
void PlugFrom(FuzzInput& in, World& w) {
    const std::uint8_t x = in.Byte();
    Device& d = w.devices[x % kDevices];
    if (d.present && (x & 0x80)) {
        d.present = false;
    } else {
        d.present = true;
        d.plug = ++w.plugs;
        d.openable = (x & 0x40) == 0;
        d.vendor = (x & 0x20) ? static_cast<std::uint16_t>(in.Byte() | (in.Byte() << 8)) : kVendor;
        d.product = (x & 0x10) ? BoardProductId(in.Byte() % 5) : BoardProductId(kCard);
        const std::uint8_t length = in.Byte();
        // Below 200 the length is 9, from 200 to 229 it is 0 to 11, and from 230 it runs from 65
        // to 62565 in steps of 2500.
        d.input_length =
            length < 200 ? 9 : (length < 230 ? length % 12 : 65 + (length - 230) * 2500u);
    }
    w.changed = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[16];
    ShareBlockName(kCard, name);
    if (g_block.Open(name, kShareBlockBytes, Lifetime::WhileHeld) != ShmStatus::Ok) {
        Fail("cannot open the share block %s", name);
    }
    g_words = static_cast<std::int32_t*>(g_block.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    World world;
    world.in = &in;
    g_world = &world;

    // The block as the input finds it: mostly prepared by the library, sometimes not.
    for (int i = 0; i < kShareWordCount; ++i) world.Store(i, 0);
    // Bits 0 and 1 leave the block prepared in three cases of four. Bit 2 marks it as already
    // claimed, so the first tick must end the server. Bit 3 leaves an older token, and bit 4 a
    // command waiting before the claim.
    const std::uint8_t start = in.Byte();
    world.Store(kLibraryMark, (start & 3) != 0 ? PrepareValue : in.Word());
    if (start & 4) world.Store(kServerMark, ClaimValue);
    if (start & 8) world.Store(kClaimToken, in.Word());
    if (start & 16) {
        world.Store(kParamWord1, in.Argument());
        world.Store(kParamWord2, in.Argument());
        world.Store(kCommandWord, in.Argument());
    }
    for (int i = 0, n = in.Byte() % 3; i < n; ++i) PlugFrom(in, world);
    // The window finds these devices itself when it is created, as CheckHeld confirms below, so no
    // change is left to report.
    world.changed = false;

    Application app;
    if (!app.Initialize("TavikE0")) Fail("cannot set up the event loop");
    std::vector<std::unique_ptr<HidBackend>> backends;
    backends.push_back(std::make_unique<ScriptedBackend>());
    TForm1 form(app, kCard, kVendor, std::move(backends), 5);
    form.FormCreate();
    CheckHeld(form, world);
    // Nothing of the server's has been added to the expected words yet, so creating the window
    // must leave the block untouched.
    CompareBlock(world, "window creation");

    ServerModel server;
    OutputModel model;
    while (!in.empty() && !server.ended) {
        switch (in.Byte() % 8) {
            case 0:
            case 1:
            case 2:
                Tick(form, app, world, server, model);
                break;
            case 3: {
                const std::int32_t p1 = in.Argument();
                const std::int32_t p2 = in.Argument();
                // Posting again before a tick overwrites the waiting command; there is no queue.
                world.Store(kParamWord1, p1);
                world.Store(kParamWord2, p2);
                world.Store(kCommandWord, in.Argument());
                break;
            }
            case 4: {
                // The library prepares the block again, or another server claims it, or any
                // word changes.
                const std::uint8_t what = in.Byte();
                if (what % 3 == 0) {
                    world.meddle = Meddle::Prepare;
                } else if (what % 3 == 1) {
                    world.meddle = Meddle::OtherClaim;
                } else {
                    // May hit the server mark or the token, which ends the server at its next
                    // tick. A meddle waiting for a transfer stays armed, whereas the two other
                    // branches replace it.
                    world.Store(in.Byte() % kShareWordCount, in.Argument());
                    break;
                }
                world.DoMeddle();
                break;
            }
            case 5:
                PlugFrom(in, world);
                // Handled at once, so that CheckHeld can compare the records with the devices
                // straight away.
                form.JvHidDeviceController1().DeviceChange();
                CheckHeld(form, world);
                break;
            case 6: {
                // Something happens while the next board transfer runs.
                const std::uint8_t what = in.Byte();
                // Skips None and relies on the order of the enum: 0 is Post and 3 is Unplug. It
                // stays armed over ticks that make no transfer.
                world.meddle = static_cast<Meddle>(1 + what % 4);
                world.meddle_words[0] = in.Argument();
                world.meddle_words[1] = in.Argument();
                world.meddle_words[2] = in.Argument();
                break;
            }
            default:
                // This is how the window learns of a device that was unplugged during a transfer.
                if (world.changed) {
                    form.JvHidDeviceController1().DeviceChange();
                    CheckHeld(form, world);
                }
                break;
        }
        CompareBlock(world, "between ticks");
    }
    form.FormDestroy();
    g_world = nullptr;
    return 0;
}
