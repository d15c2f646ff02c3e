// The server's main window without a process: the tick and its first-tick checks against a
// mapped share block, the dispatch and acknowledgement, and the board link against an in-test
// backend. The block of card 3 is used, so these tests hold the system lock.
#include "form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "application.h"
#include "fake_application.h"
#include "fake_backend.h"
#include "private_dir_linux.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace tavik {
namespace {

// The path of share block `name` in this user's private directory, where the platform file keeps
// it.
inline std::string BlockFile(const char* name) {
    // OpenPrivateDir returns a descriptor and also writes the directory's path into this buffer.
    // Just the path is wanted here, so the descriptor is closed again.
    char directory[4096];
    const int fd = OpenPrivateDir(true, nullptr, directory, sizeof directory);
    // On failure the path leads into a directory that should not exist, so a later open fails and
    // the test reports it.
    if (fd < 0) return std::string("/nonexistent/") + name;
    ::close(fd);
    return std::string(directory) + "/" + name;
}

using test::FakeBackend;
using test::FakeDevice;
using test::FakeState;
using test::FireTimer;
using test::RingTimer;

constexpr int kCard = 3;
constexpr std::uint16_t kVendor = 0xABCD;
// The product ID goes with the card: 0x5503 is the board of card 3, and the tests use 0x5502 as a
// board of another card.
constexpr std::uint16_t kProduct = 0x5503;
using Block = std::array<std::int32_t, kShareWordCount>;
using Report = std::vector<std::uint8_t>;

// The fixture plays the library's side of the share block through its own mapping, while the
// window under test opens the block for itself. Tests reach the fake backend through the raw
// pointer, which stays usable after Create because the window then owns the object. A test that
// destroys the window must not use that pointer until it is set again.
class FormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app.Initialize("TavikE3");
        // The name "ShareTavikData3" has 15 characters, so with its terminating zero it fills
        // these 16 bytes exactly.
        char name[16];
        ShareBlockName(kCard, name);
        ASSERT_EQ(block.Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        words = static_cast<std::int32_t*>(block.data());
        // The tests write to the block freely, so they go on only if it is all zero. A word left
        // by a running server or library ends the test here.
        Block zeros{};
        ASSERT_EQ(Snapshot(), zeros) << "a share block of card 3 is in use by someone else";
        auto b = std::make_unique<FakeBackend>();
        backend = b.get();
        backends.push_back(std::move(b));
    }
    void TearDown() override {
        // The window goes before the fixture's mapping is closed. The reset does nothing when
        // SetUp failed before a window was made, since TearDown runs in that case too.
        form.reset();
        block.Close();
    }

    // Builds the window (first discovery pass included) and runs FormCreate.
    void Create() {
        // The move leaves the fixture's vector without its backend, so a test that builds a second
        // window has to fill it again first.
        form = std::make_unique<TForm1>(app, kCard, kVendor, std::move(backends));
        form->FormCreate();
    }
    Block Snapshot() const {
        Block b;
        // The block is read word by word, so a snapshot is not one atomic picture. That is enough
        // here, because the ticks run inside FireTimer or RingTimer on the test's own call.
        for (int i = 0; i < kShareWordCount; ++i) b[i] = LoadWord(words, i);
        return b;
    }
    // These are the marks that the first tick accepts: PrepareValue from the library and no claim
    // from a server.
    void Prepare() {
        StoreWord(words, kServerMark, 0);
        StoreWord(words, kLibraryMark, PrepareValue);
        StoreWord(words, kMarkSpare, 0);
    }
    void Post(std::int32_t code, std::int32_t p1 = 0, std::int32_t p2 = 0) {
        StoreWord(words, kParamWord1, p1);
        StoreWord(words, kParamWord2, p2);
        // The code goes in last and with release order, so a reader that loads it with acquire
        // also sees the two parameters stored before it. Storing it earlier could let a tick serve
        // the command with old parameters.
        StoreWord(words, kCommandWord, code, std::memory_order_release);
    }
    // Prepares, creates and runs the claiming tick.
    void CreateClaimed() {
        // The marks must be in place before the first tick, which judges them once. A fatal
        // failure in this helper ends the helper alone, not the test that called it.
        Prepare();
        Create();
        ASSERT_TRUE(FireTimer());
        ASSERT_TRUE(form->Claimed());
    }
    // One tick for one command; the tick must acknowledge it.
    void Exchange(std::int32_t code, std::int32_t p1 = 0, std::int32_t p2 = 0) {
        // The code must not be 0: that is the value of an acknowledged word, so the check below
        // would pass without a command being served.
        Post(code, p1, p2);
        ASSERT_TRUE(FireTimer()) << "timer not running";
        EXPECT_EQ(LoadWord(words, kCommandWord), 0) << "command " << code << " not acknowledged";
    }
    // Word k of the result is input word k of the block, the place where a served cmdReadInputs
    // leaves the board's bytes.
    std::array<std::int32_t, 8> InputWords() const {
        std::array<std::int32_t, 8> w;
        for (int k = 0; k < 8; ++k) w[k] = LoadWord(words, kInputWords + k);
        return w;
    }

    Application app;
    SharedMemory block;
    std::int32_t* words = nullptr;
    FakeBackend* backend = nullptr;
    std::vector<std::unique_ptr<HidBackend>> backends;
    std::unique_ptr<TForm1> form;
};

TEST_F(FormTest, WindowConstructionStartsTheTickAndHoldsAPluggedBoardBeforeFormCreate) {
    // The board is plugged before construction, because the first discovery pass runs inside the
    // window's constructor.
    auto board = backend->Plug("b", kVendor, kProduct);
    form = std::make_unique<TForm1>(app, kCard, kVendor, std::move(backends));
    EXPECT_TRUE(FakeState().timer_armed);
    EXPECT_EQ(FakeState().timer_interval, 10);
    EXPECT_EQ(FakeState().timer_resolution, 10);
    ASSERT_EQ(form->ListBox1().size(), 1u);
    EXPECT_EQ(form->ListBox1()[0], "Device VID=ABCD PID=5503");
    EXPECT_EQ(board->open_handles, 1);
    // FormCreate reads and writes no share word and sets the output state up.
    for (int i = 0; i < kShareWordCount; ++i) StoreWord(words, i, 1000 + i);
    // Each word now holds its own number, 1000 plus its index, so a word cleared, set or copied
    // from another place would show in the comparison.
    const Block before = Snapshot();
    form->FormCreate();
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(form->Claimed());
    // Byte 0 is the report ID, and the two 4s at the end are the starting debounce values, which
    // cmdSetDebounce changes in later tests.
    EXPECT_EQ(Report(form->OutReport(), form->OutReport() + 9),
              (Report{0, 0, 0, 0, 0, 0, 0, 4, 4}));
    EXPECT_TRUE(board->written.empty());
}

TEST_F(FormTest, FirstTickRefusesABlockTheLibraryDidNotPrepare) {
    // The library's mark decides alone: the cases with ClaimValue in the server's mark are refused
    // just like the first one. PrepareValue + 1 shows that the mark must match exactly and not
    // merely be nonzero.
    struct {
        std::int32_t library_mark, server_mark;
    } cases[] = {{0, 0}, {0, ClaimValue}, {ClaimValue, 0}, {PrepareValue + 1, ClaimValue}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library_mark);
        // The previous case's window goes first, so whatever its destruction changes in the fake
        // platform state is wiped by the reset below.
        if (form) form.reset();
        // In the first case this drops the backend made by SetUp. Afterwards the vector has been
        // moved from, and clearing gives it a known empty state.
        backends.clear();
        auto b = std::make_unique<FakeBackend>();
        backend = b.get();
        backends.push_back(std::move(b));
        // A fresh state per case lets the message count below be exactly 1 and forgets the
        // previous termination.
        FakeState() = test::FakeApplicationState{};
        auto board = backend->Plug("b", kVendor, kProduct);
        StoreWord(words, kLibraryMark, c.library_mark);
        StoreWord(words, kServerMark, c.server_mark);
        StoreWord(words, kCommandWord, cmdWriteDigital);  // must not be taken
        Create();
        app.ShowMainWindow();
        // The snapshot is taken after Create, so the comparison covers the tick alone: marks and
        // posted command must stay as they were.
        const Block before = Snapshot();
        ASSERT_TRUE(FireTimer());
        EXPECT_EQ(Snapshot(), before);
        ASSERT_EQ(FakeState().messages.size(), 1u);
        EXPECT_EQ(FakeState().messages[0].caption, "TavikE.EXE");
        EXPECT_EQ(FakeState().messages[0].text,
                  "This is the I/O routine for Tavik USB communication.\r"
                  "This is not a stand-alone program.");
        EXPECT_EQ(FakeState().messages[0].icon, MessageIcon::None);
        EXPECT_FALSE(FakeState().visible);
        EXPECT_TRUE(FakeState().terminated);
        EXPECT_FALSE(FakeState().timer_armed);
        EXPECT_TRUE(form->Refused());
        EXPECT_FALSE(form->Claimed());
        EXPECT_TRUE(board->written.empty());
    }
}

TEST_F(FormTest, FirstTickEndsQuietlyOnAClaimedBlock) {
    auto board = backend->Plug("b", kVendor, kProduct);
    // Here the library's mark is right and the server's mark is already taken, so the block
    // belongs to another server. That ends this one without the message that an unprepared block
    // brings.
    StoreWord(words, kLibraryMark, PrepareValue);
    StoreWord(words, kServerMark, ClaimValue);
    // A served command would send 0xFF to the plugged board and clear the command word. The
    // unchanged block and the empty list of writes show that neither happened.
    StoreWord(words, kCommandWord, cmdWriteDigital);
    StoreWord(words, kParamWord1, 0xFF);
    Create();
    app.ShowMainWindow();
    const Block before = Snapshot();
    ASSERT_TRUE(FireTimer());
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(FakeState().messages.empty());
    EXPECT_TRUE(FakeState().terminated);
    EXPECT_FALSE(FakeState().timer_armed);
    EXPECT_FALSE(form->Refused());
    EXPECT_FALSE(form->Claimed());
    EXPECT_TRUE(board->written.empty());
}

TEST_F(FormTest, ClaimTakesACommandPostedBeforeTheFirstTick) {
    Prepare();
    // The input words start as 0x7777, so the zeros found after the tick must have been written by
    // it.
    for (int k = 0; k < 8; ++k) StoreWord(words, kInputWords + k, 0x7777);
    // The command is posted before the window exists, so one tick has to claim the block and then
    // serve the command too.
    Post(cmdReadInputs);
    Create();
    app.ShowMainWindow();
    ASSERT_TRUE(FireTimer());
    EXPECT_TRUE(form->Claimed());
    EXPECT_EQ(LoadWord(words, kServerMark), ClaimValue);
    EXPECT_EQ(LoadWord(words, kLibraryMark), PrepareValue);
    EXPECT_EQ(LoadWord(words, kCommandWord), 0);
    EXPECT_EQ(InputWords(), (std::array<std::int32_t, 8>{}));  // no board: InReport's zeros
    EXPECT_FALSE(FakeState().visible);
    EXPECT_FALSE(FakeState().terminated);
    EXPECT_TRUE(FakeState().timer_armed);
    EXPECT_EQ(FakeState().timer_interval, 10);
    EXPECT_TRUE(FakeState().messages.empty());
}

TEST_F(FormTest, IdleTickChangesNothingAndLaterTicksSkipTheMarks) {
    CreateClaimed();
    // The marks and the claim token keep their values, and the other words from index 3 on get 500
    // plus their index, so a stray write by an idle tick would show.
    for (int i = 3; i < kShareWordCount; ++i) {
        if (i != kServerMark && i != kLibraryMark && i != kClaimToken) StoreWord(words, i, 500 + i);
    }
    // A later tick runs even with the marks gone: the checks belong to the first tick only.
    StoreWord(words, kLibraryMark, 0);
    // Taken after the library's mark is erased, so the comparison also shows that later ticks do
    // not put the mark back.
    const Block before = Snapshot();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FireTimer());
    EXPECT_EQ(Snapshot(), before);
    // Unchanged words alone could also mean a server that has stopped working. This exchange shows
    // that it still serves.
    Exchange(cmdReadInputs);
    EXPECT_EQ(InputWords(), (std::array<std::int32_t, 8>{}));
}

// The next tick's interval after each step: 10 ms until a command comes with a ring, the long
// one while they do, 10 ms again once the timer finds a command that no ring brought. Empty
// ticks, rung or not, change nothing.
TEST_F(FormTest, TheTickSleepsLongOnlyWhileTheLibraryRings) {
    // One step is one tick: rung chooses RingTimer over FireTimer, and command says whether a code
    // is posted before it. The expected interval is the one armed once the tick is over.
    struct Step {
        bool rung;
        bool command;
        int interval_after;
    };
    // The order of the rows matters, since each starts from the interval that the one before left.
    // An unrung empty tick, for example, gives the short interval in the first row but the long
    // one in the fourth.
    const Step steps[] = {
        {false, false, kTickIntervalMs},      // idle before any ring
        {true, false, kTickIntervalMs},       // a ring without a command proves nothing yet
        {true, true, kRungTickIntervalMs},    // a command with its ring
        {false, false, kRungTickIntervalMs},  // the long tick finds nothing
        {true, true, kRungTickIntervalMs},    //
        {false, true, kTickIntervalMs},       // a command the timer found: no ring brought it
        {false, false, kTickIntervalMs},      //
        {true, true, kRungTickIntervalMs},    // ringing again
    };
    CreateClaimed();
    int n = 0;
    for (const Step& step : steps) {
        if (step.command) Post(cmdWriteDigital, n);
        ASSERT_TRUE(step.rung ? RingTimer() : FireTimer()) << "step " << n;
        // The word must be 0 after empty steps as well as after served ones, so no command is
        // carried into the next step.
        EXPECT_EQ(LoadWord(words, kCommandWord), 0) << "step " << n;
        EXPECT_TRUE(FakeState().timer_armed) << "step " << n;
        EXPECT_EQ(FakeState().timer_interval, step.interval_after) << "step " << n;
        ++n;
    }
}

TEST_F(FormTest, CodesOutsideTheTableAreAcknowledgedAndDoNothing) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    // This takes the outputs away from their starting values, so a code that reset them would be
    // noticed as well as one that changed them.
    Exchange(cmdWriteDigital, 0x5A);
    for (int k = 0; k < 8; ++k) StoreWord(words, kInputWords + k, 300 + k);
    // The whole 65-byte buffer is compared, not just the 9 bytes that go to the board.
    const Report out_before(form->OutReport(), form->OutReport() + 65);
    const auto inputs_before = InputWords();
    // The write made by the setup command is dropped, so the emptiness checks in the loop concern
    // the unknown codes alone.
    board->written.clear();
    // The negative codes and the extremes would go wrong if a code were used as an index without a
    // range check. 0x10001 would turn into 1 if it were cut to 16 bits.
    for (std::int32_t code : {9, 11, 1000, -1, INT_MIN, INT_MAX, 0x10001}) {
        SCOPED_TRACE(code);
        Exchange(code, 1, 2);
        EXPECT_TRUE(board->written.empty());
        EXPECT_EQ(Report(form->OutReport(), form->OutReport() + 65), out_before);
        EXPECT_EQ(InputWords(), inputs_before);
        EXPECT_TRUE(FakeState().timer_armed);
        EXPECT_FALSE(FakeState().terminated);
    }
}

TEST_F(FormTest, ExampleSequenceReachesTheBoardAsExactReports) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    // The rows form one sequence, since each report carries the whole output state left by the
    // rows before. 129 is 0x81, OR with 2 gives 0x83, and AND with 254 clears the lowest bit and
    // gives 0x82. The analog value 200, 0xC8, set in the third row, stays in byte 4 of the later
    // reports, and the debounce of 50, 0x32, stays in byte 8.
    struct Step {
        std::int32_t code, p1, p2;
        Report sent;
    } steps[] = {
        {cmdWriteDigital, 129, 0, {0x00, 0x05, 0x81, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
        {cmdOrDigital, 2, 0, {0x00, 0x05, 0x83, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
        {cmdSetAnalogChannel, 2, 200, {0x00, 0x05, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x04}},
        {cmdSetDebounce, 2, 50, {0x00, 0x02, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
        {cmdResetCounter, 1, 0, {0x00, 0x03, 0x83, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
        {cmdAndDigital, 254, 0, {0x00, 0x05, 0x82, 0x00, 0xC8, 0x00, 0x00, 0x04, 0x32}},
    };
    for (const Step& s : steps) {
        form->OutReport()[0] = 0x99;  // the report ID is set to 0 before every send
        Exchange(s.code, s.p1, s.p2);
        ASSERT_FALSE(board->written.empty());
        EXPECT_EQ(board->written.back(), s.sent);
    }
    // Six commands give six writes, so none is sent twice or split.
    EXPECT_EQ(board->written.size(), 6u);
    EXPECT_EQ(board->last_timeout_ms, HidController::kDefaultIoTimeoutMs);
}

TEST_F(FormTest, AcknowledgementNeverOverwritesACodePostedDuringTheTick) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    bool posted = false;
    // The hook runs inside the board write, after the tick has taken its command and before it
    // acknowledges. It plays a library that posts a new code at that moment, so an acknowledgement
    // that stored 0 blindly would lose the 9.
    board->on_write = [&] {
        if (!posted) StoreWord(words, kCommandWord, 9);
        posted = true;
    };
    Post(cmdWriteDigital, 1);
    ASSERT_TRUE(FireTimer());
    EXPECT_EQ(LoadWord(words, kCommandWord), 9);  // left for the next tick
    ASSERT_TRUE(FireTimer());
    EXPECT_EQ(LoadWord(words, kCommandWord), 0);
    // Code 9 is outside the table, so the second tick acknowledges it without a second write.
    EXPECT_EQ(board->written.size(), 1u);
}

TEST_F(FormTest, ReadInputsCopiesTheReportAndRepeatsItAfterAFailedRead) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    // Byte 0 is the report ID and is not copied, so 0x91 from byte 1 lands in input word 0. Each
    // byte gets a word of its own: 0x34 and 0x12 are not joined into one number.
    board->input = {0, 0x91, 4, 200, 7, 0x34, 0x12, 0xFF, 0x01};
    Exchange(cmdReadInputs);
    EXPECT_EQ(InputWords(), (std::array<std::int32_t, 8>{0x91, 4, 200, 7, 0x34, 0x12, 0xFF, 1}));
    // The new input is all ones, so a failed read that let its data through would show against the
    // older report.
    board->input = {0, 1, 1, 1, 1, 1, 1, 1, 1};
    for (HidResult r : {HidResult::Failed, HidResult::TimedOut}) {
        board->read_result = r;
        // The fake backend now writes into the buffer before it fails, so the old report survives
        // only if such bytes are kept out of it.
        board->scribble_on_failure = true;
        Exchange(cmdReadInputs);
        EXPECT_EQ(InputWords(),
                  (std::array<std::int32_t, 8>{0x91, 4, 200, 7, 0x34, 0x12, 0xFF, 1}));
    }
    // A failed write is ignored too, and the server goes on serving.
    board->write_result = HidResult::Failed;
    Exchange(cmdWriteDigital, 3);
    // The output state takes the new value although the board did not get it, so the next output
    // command carries it along.
    EXPECT_EQ(form->OutReport()[2], 3);
    board->read_result = HidResult::Ok;
    Exchange(cmdReadInputs);
    EXPECT_EQ(InputWords()[0], 1);
}

// Three output commands come while no board is held. Each one changes the kept state, and the
// first command after a board is taken sends all of it in one report.
TEST_F(FormTest, WithoutABoardOutputsAreKeptAndGoOutWholeOnceOneIsHeld) {
    CreateClaimed();
    Exchange(cmdWriteDigital, 0x0F);
    Exchange(cmdSetBothAnalog, 10, 20);
    Exchange(cmdSetDebounce, 1, 9);
    Exchange(cmdReadInputs);
    EXPECT_EQ(InputWords(), (std::array<std::int32_t, 8>{}));
    auto board = backend->Plug("b", kVendor, kProduct);
    // Plugging changes just the fake backend. The controller notices when DeviceChange makes it
    // look again.
    form->JvHidDeviceController1().DeviceChange();
    ASSERT_EQ(form->ListBox1().size(), 1u);
    EXPECT_TRUE(board->written.empty());  // taking the board sends nothing
    Exchange(cmdResetCounter, 2);
    ASSERT_EQ(board->written.size(), 1u);
    // 0x0F, 10 and 20 and the debounce of 9 are the values set without a board. The second
    // debounce was not touched and keeps its 4.
    EXPECT_EQ(board->written[0], (Report{0, 4, 0x0F, 10, 20, 0, 0, 9, 4}));
}

TEST_F(FormTest, QuitIsAcknowledgedAndClosesTheWindow) {
    CreateClaimed();
    Exchange(cmdQuit);
    EXPECT_TRUE(FakeState().terminated);
    EXPECT_TRUE(FakeState().timer_armed);  // the tick still ends normally
    EXPECT_EQ(LoadWord(words, kServerMark), ClaimValue);
    EXPECT_EQ(LoadWord(words, kLibraryMark), PrepareValue);
    // The window gives up its view of the block but leaves both marks standing. The test can still
    // read them, because it uses the fixture's own mapping.
    form->FormDestroy();
    EXPECT_EQ(LoadWord(words, kServerMark), ClaimValue);
    EXPECT_EQ(LoadWord(words, kCommandWord), 0);
    EXPECT_FALSE(form->HasShareView());
}

TEST_F(FormTest, OnlyTheFirstMatchingBoardIsHeldAndOthersAreLeftAlone) {
    // One board differs in its product ID and one in its vendor ID. They are plugged ahead of the
    // matching ones, so discovery has to pass over both before it takes a board.
    auto other_card = backend->Plug("other", kVendor, 0x5502);
    auto other_vendor = backend->Plug("vendor", 0x1234, kProduct);
    auto first = backend->Plug("first", kVendor, kProduct);
    auto second = backend->Plug("second", kVendor, kProduct);
    CreateClaimed();
    ASSERT_EQ(form->ListBox1().size(), 1u);
    ASSERT_TRUE(form->DeviceList().has_value());
    ASSERT_EQ(form->DeviceList()->size(), 1u);
    EXPECT_EQ(form->CurrentDevice(), form->DeviceList()->front());
    EXPECT_EQ(form->CurrentDevice()->Info().instance, "first");
    Exchange(cmdWriteDigital, 1);
    EXPECT_EQ(first->written.size(), 1u);
    EXPECT_TRUE(second->written.empty());
    EXPECT_TRUE(other_card->written.empty());
    // The sum is 0 only if no handle stays open on the three boards, including those opened during
    // discovery.
    EXPECT_EQ(second->open_handles + other_card->open_handles + other_vendor->open_handles, 0);

    // The held one unplugged: the next pass takes the other, which gets nothing until the next
    // output command, and then the whole output state.
    backend->Unplug("first");
    form->JvHidDeviceController1().DeviceChange();
    ASSERT_EQ(form->ListBox1().size(), 1u);
    EXPECT_EQ(form->CurrentDevice()->Info().instance, "second");
    EXPECT_TRUE(second->written.empty());
    Exchange(cmdSetAnalogChannel, 1, 77);
    ASSERT_EQ(second->written.size(), 1u);
    // The digital value 1 was sent to the first board and now reaches the second together with the
    // new analog value of 77.
    EXPECT_EQ(second->written[0], (Report{0, 5, 1, 77, 0, 0, 0, 4, 4}));

    backend->Unplug("second");
    form->JvHidDeviceController1().DeviceChange();
    EXPECT_TRUE(form->ListBox1().empty());
    EXPECT_TRUE(form->DeviceList()->empty());
    // With no matching board left, the command must not go to one of the two that are still
    // plugged in.
    Exchange(cmdWriteDigital, 2);
    EXPECT_TRUE(other_card->written.empty());
    EXPECT_TRUE(other_vendor->written.empty());
}

TEST_F(FormTest, UnrelatedDeviceReleasesAndRetakesTheBoardAndSendsNothing) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    Exchange(cmdWriteDigital, 0x81);
    EXPECT_EQ(board->opens, 1);
    // The new device does not match, but it changes the set of devices, and that alone starts a
    // new discovery pass.
    backend->Plug("mouse", 0x046D, 0xC077);
    form->JvHidDeviceController1().DeviceChange();
    EXPECT_EQ(board->opens, 2);  // released and taken again in the same pass
    EXPECT_EQ(board->open_handles, 1);
    EXPECT_EQ(board->written.size(), 1u);
    ASSERT_EQ(form->ListBox1().size(), 1u);
    Exchange(cmdOrDigital, 2);
    ASSERT_EQ(board->written.size(), 2u);
    // 0x81 OR 2 is 0x83: the digital state outlived the release of the board.
    EXPECT_EQ(board->written[1], (Report{0, 5, 0x83, 0, 0, 0, 0, 4, 4}));
}

TEST_F(FormTest, FormDestroyHandsTheBoardBack) {
    auto board = backend->Plug("b", kVendor, kProduct);
    CreateClaimed();
    EXPECT_EQ(board->open_handles, 1);
    form->FormDestroy();
    EXPECT_EQ(board->open_handles, 0);
    // After FormDestroy there is no device list at all, unlike an unplugged board, which leaves a
    // list that is present but empty.
    EXPECT_FALSE(form->DeviceList().has_value());
    EXPECT_EQ(form->CurrentDevice(), nullptr);
    EXPECT_TRUE(form->ListBox1().empty());
    // A device change after the check-in takes nothing.
    form->JvHidDeviceController1().DeviceChange();
    // The call above finds an unchanged set. Plugging in a matching board makes a real change, and
    // the window must not take that one either.
    backend->Plug("c", kVendor, kProduct);
    form->JvHidDeviceController1().DeviceChange();
    EXPECT_TRUE(form->ListBox1().empty());
}

// A block the server may not use: the error, and a server that never touches the block.
TEST_F(FormTest, RefusedBlockRaisesTheCreateErrorAndIsNeverTouched) {
    // The fixture lets go of the block first, so that the test can create the file itself.
    block.Close();
    words = nullptr;
    const std::string path = BlockFile("ShareTavikData3");
    // O_EXCL makes the open fail if the file is still there, so the test does not overwrite a
    // block in use.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << "block of card 3 exists";
    // The mode given to open is reduced by the umask, so fchmod is needed to make the file
    // writable for other accounts, which is the state under test.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ASSERT_EQ(::ftruncate(fd, kShareBlockBytes), 0);
    void* view = ::mmap(nullptr, kShareBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    auto* w = static_cast<std::int32_t*>(view);
    w[kLibraryMark] = PrepareValue;  // prepared, so a server using it would claim it
    w[kCommandWord] = cmdReadInputs;
    Block before;
    std::memcpy(before.data(), w, kShareBlockBytes);

    // The window is built without the Create helper, because FormCreate has to throw inside the
    // try block.
    form = std::make_unique<TForm1>(app, kCard, kVendor, std::move(backends));
    try {
        form->FormCreate();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error creating memory mapped file");
    }
    EXPECT_FALSE(form->HasShareView());
    EXPECT_TRUE(form->ShareFailed());
    // The constructor had already started the timer, so one tick still comes. It finds no share
    // view and must end without arming the next.
    ASSERT_TRUE(FireTimer());
    EXPECT_FALSE(FakeState().timer_armed);  // nothing to serve: no further tick
    Block after;
    std::memcpy(after.data(), w, kShareBlockBytes);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(form->Claimed());
    EXPECT_TRUE(FakeState().messages.empty());
    // The window goes while the test's mapping and file still exist. The file is removed last, so
    // that a later test finds no block with the wrong mode.
    form.reset();
    ::munmap(view, kShareBlockBytes);
    ::close(fd);
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace tavik
