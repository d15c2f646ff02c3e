// The hub's core against the library seam filled by the reference model: supervision of the
// servers (restart, taken, what is applied again), the poll rate, the recorder, and the rules
// the adapters apply to what comes in (parsers, Host and Origin).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "card_commands.h"
#include "card_state.h"
#include "event_hub.h"
#include "fake_library.h"
#include "library_thread.h"
#include "mqtt_config.h"
#include "mqtt_topics.h"
#include "options.h"
#include "parse.h"
#include "recorder.h"
#include "saved_state.h"
#include "state_file.h"

namespace tavik::hub {
namespace {

using testing::FakeLibrary;
using namespace std::chrono_literals;

// Waits up to 10 s for `done`.
bool WaitFor(const std::function<bool()>& done) {
    // The deadline is taken once, before the first check, so the 10 s cover the whole wait. The
    // condition is tried before the clock is read, so it runs at least once and a result that
    // arrives during the last sleep still counts. A timeout returns false and leaves it to the
    // caller to fail the test, which is why callers wrap it in ASSERT_TRUE or EXPECT_TRUE.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Card 1 leaves card 0 free to be the second card, and a request whose card number was left at its
// default would not reach it by accident.
constexpr int kCard = 1;

// A hub serving card kCard of the model with known outputs, both levels and a debounce time on
// counter 2 only; with `other_card`, card 0 too, so that each poll makes its card current.
struct Served {
    // The card is plugged before the thread starts and opened through a request like any other.
    // The three requests after that give the hub outputs to remember: 0xA5 on the digital side,
    // levels 10 and 20, and 50 ms on counter 2. Each call blocks until it is answered, so a test
    // body begins with these values already set.
    explicit Served(bool other_card = false) {
        fake.Plug(kCard);
        thread.Start();
        if (other_card) {
            fake.Plug(0);
            // A request left as constructed opens card 0, so no field needs setting here.
            CardRequest open;
            EXPECT_EQ(thread.Call(open, 10s).state.status, CardStatus::Open);
        }
        EXPECT_EQ(Ask(CardRequest::Kind::Open).state.status, CardStatus::Open);
        Ask(CardRequest::Kind::Digital, 0, 0xA5);
        Ask(CardRequest::Kind::Analog, 0, 10, 20);
        Ask(CardRequest::Kind::Debounce, 2, 50);
    }
    // The thread works on fake and events by reference, so it is stopped before any member is
    // destroyed.
    ~Served() { thread.Stop(); }

    // Sends one request to kCard and waits up to 10 s for its answer. Channels count from 1, while
    // the arrays of the board and the state count from 0: a debounce request for channel 2 ends up
    // in debounce[1]. Requests for the whole card leave the channel at 0.
    RequestResult Ask(CardRequest::Kind kind, int channel = 0, int value = 0, int value2 = 0,
                      bool on = false) {
        CardRequest request;
        request.kind = kind;
        request.card = kCard;
        request.channel = channel;
        request.value = value;
        request.value2 = value2;
        request.on = on;
        return thread.Call(request, 10s);
    }
    // Reads the published state instead of sending a request. A request can itself make the hub
    // serve the card again, which would hide whether the supervision did so on its own.
    CardStatus Status() { return events.State(kCard).status; }
    // Every known output, both levels and the debounce time on the right counter.
    void ExpectKnownOutputs() {
        // All the checks look at one copy of the board, taken here. Counter 1 must still have the
        // value a board starts with, which shows that a debounce time nobody set is not written.
        // Counter 2 is compared with the model's conversion of 50 ms, as the board holds a
        // converted value and not the milliseconds.
        const BoardState board = fake.Board(kCard);
        EXPECT_EQ(board.digital_outputs, 0xA5);
        EXPECT_EQ(board.analog_outputs[0], 10);
        EXPECT_EQ(board.analog_outputs[1], 20);
        EXPECT_EQ(board.debounce[0], kInitialDebounce);
        EXPECT_EQ(board.debounce[1], ReferenceModel::DebounceValue(50));
    }

    FakeLibrary fake;
    EventHub events;
    // Declared last because it is built from references to the two members above, and members are
    // destroyed in the reverse order. The 200 is the poll rate per second, so a poll comes about
    // every 5 ms.
    LibraryThread thread{fake, events, 200};
};

// What becomes of the card after its server ended one way or another. Where it is served
// again, a fresh board (replugged at that moment) gets every known output before anything else.
TEST(Supervision, ServerEndsTable) {
    // One row is one way for the server to end: end brings it about on the model, and taken says
    // whether the hub must then leave the card alone or serve it again.
    struct Case {
        const char* what;
        std::function<void(FakeLibrary&)> end;
        bool taken;
    };
    const Case cases[] = {
        {"killed: the block keeps our claim", [](FakeLibrary& f) { f.KillServer(kCard); }, false},
        {"killed, the block cannot be looked at",
         [](FakeLibrary& f) {
             f.HideBlock(kCard, true);
             f.KillServer(kCard);
         },
         false},
        {"another server claimed our block", [](FakeLibrary& f) { f.TakeCard(kCard); }, true},
        {"another server claimed our block and answers our library",
         [](FakeLibrary& f) { f.TakeCard(kCard, true, true); }, true},
    };
    // The four endings run with one card and again with two, eight hubs in all, each built afresh
    // so that nothing carries over. With two cards the polls move between them, so the loss can be
    // noticed while the other card is current.
    for (const bool other_card : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(other_card ? "two cards" : "one card");
            Served hub(other_card);
            // Counted before the server ends, so any later increase is a server started in answer
            // to it.
            const int starts = hub.fake.ServersStarted(kCard);
            // The replug clears the board without telling the hub. If 0xA5 is found on it
            // afterwards, the hub must have written it again, since it cannot be left over from
            // the setup.
            hub.fake.Unplug(kCard);
            hub.fake.Plug(kCard);  // a fresh board: outputs off, debounce as it starts
            c.end(hub.fake);
            if (c.taken) {
                ASSERT_TRUE(WaitFor([&] { return hub.Status() == CardStatus::Taken; }));
                // There is no event to wait for when nothing should happen, so the test allows 100
                // ms, about 20 polls at this rate, in which a wrongly started server would show in
                // the count.
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(hub.fake.ServersStarted(kCard), starts) << "the hub fought for it";
                // An output request does not win the card back: it is turned down with NotOpen and
                // the board stays at 0. Taking the card back needs an Open request, as the next
                // test shows.
                EXPECT_EQ(hub.Ask(CardRequest::Kind::Digital, 0, 1).outcome,
                          RequestResult::Outcome::NotOpen);
                EXPECT_EQ(hub.fake.Board(kCard).digital_outputs, 0) << "something reached it";
                continue;
            }
            // The new server is waited for first and the outputs second, because the server is up
            // before anything can be written through it.
            ASSERT_TRUE(WaitFor([&] { return hub.fake.ServersStarted(kCard) > starts; }));
            ASSERT_TRUE(WaitFor([&] { return hub.fake.Board(kCard).digital_outputs == 0xA5; }));
            EXPECT_EQ(hub.Status(), CardStatus::Open);
            hub.ExpectKnownOutputs();
        }
}

TEST(Supervision, TakenCardIsTakenBackWhenAskedWithItsOutputs) {
    Served hub;
    hub.fake.TakeCard(kCard);
    ASSERT_TRUE(WaitFor([&] { return hub.Status() == CardStatus::Taken; }));
    // Replugged while the card is taken, so the board has lost its outputs by the time the card is
    // asked for again.
    hub.fake.Unplug(kCard);
    hub.fake.Plug(kCard);
    // The same request that opens a card for the first time takes it back. The board is checked
    // right after the answer with no wait, so the outputs have to be applied before Open is
    // answered.
    EXPECT_EQ(hub.Ask(CardRequest::Kind::Open).state.status, CardStatus::Open);
    hub.ExpectKnownOutputs();
}

// A request that finds the server gone serves the card again first, outputs and all: the
// channel it switches keeps every other output.
TEST(Supervision, RequestAfterKillKeepsTheOtherOutputs) {
    Served hub;
    hub.fake.KillServer(kCard);
    // Channel 2 is bit 1, so switching it on turns 0xA5 (1010 0101) into 0xA7 (1010 0111). A hub
    // that had forgotten the other outputs would leave 0x02 instead. The level of 10 shows that
    // the analog side is kept as well.
    const RequestResult result = hub.Ask(CardRequest::Kind::DigitalChannel, 2, 0, 0, true);
    EXPECT_EQ(result.outcome, RequestResult::Outcome::Done);
    EXPECT_EQ(hub.fake.Board(kCard).digital_outputs, 0xA7);
    EXPECT_EQ(hub.fake.Board(kCard).analog_outputs[0], 10);
}

// A board plugged again gets the outputs without the server ending.
TEST(Supervision, ReplugAppliesTheOutputs) {
    Served hub;
    hub.fake.Unplug(kCard);
    // The four flags stand for cards 0 to 3, so the second one is kCard. Absence is reported
    // before the board comes back: the hub has to see the change from absent to present to know
    // that this board is a new one.
    hub.thread.SetPresence({false, false, false, false});
    hub.fake.Plug(kCard);
    hub.thread.SetPresence({false, true, false, false});
    ASSERT_TRUE(WaitFor([&] { return hub.fake.Board(kCard).digital_outputs == 0xA5; }));
    // The wait above ends as soon as the digital byte is right, which says nothing about the
    // levels and the debounce time. The pause of about ten poll periods gives those time to
    // arrive.
    std::this_thread::sleep_for(50ms);
    hub.ExpectKnownOutputs();
}

// What the board reads is what the card's state shows: the inputs in their wired order (raw bits
// 4, 5, 0, 6, 7 are inputs 1..5), the levels, and each counter from its low and high byte. With
// one card the poll is a ReadAll; with two each poll takes the answer of the probe that makes
// its card current, and neither card's values reach the other.
TEST(Polling, InputsAreDecodedFromTheBoardsBytes) {
    // The first five rows set one raw bit each, so each input's place is checked by itself: 0x10
    // is raw bit 4, input 1, and reads as 0x01, while 0x01 is raw bit 0, input 3, and reads as
    // 0x04. Raw 0x0E sets only bits that belong to no input and must read as 0. Counter values
    // such as 0x1234 have two different bytes, so swapped bytes would show as 0x3412.
    const struct {
        std::uint8_t raw;
        std::uint8_t digital;
        std::uint8_t analog1, analog2;
        std::uint16_t counter1, counter2;
    } cases[] = {
        {0x10, 0x01, 1, 2, 0x0001, 0x0100},   {0x20, 0x02, 255, 0, 0x1234, 0xABCD},
        {0x01, 0x04, 0, 255, 0xFF00, 0x00FF}, {0x40, 0x08, 7, 9, 0xFFFF, 0},
        {0x80, 0x10, 128, 64, 0, 0xFFFF},     {0x0E, 0x00, 3, 4, 0x8001, 0x0180},
        {0xFF, 0x1F, 5, 6, 42, 4242},
    };
    // What card 1 must show throughout. It is given raw 0x01 further down, which is input 3 and
    // decodes to 0x04.
    const Inputs other_card{0x04, {99, 98}, {7, 8}};
    for (const int cards : {1, 2}) {
        SCOPED_TRACE(cards);
        FakeLibrary fake;
        EventHub events;
        LibraryThread thread(fake, events, 200);
        thread.Start();
        for (int card = 0; card < cards; ++card) {
            fake.Plug(card);
            CardRequest open;
            open.card = card;
            ASSERT_EQ(thread.Call(open, 10s).state.status, CardStatus::Open);
        }
        // Set once and left alone while card 0 goes through its cases, so a value of card 0 that
        // strayed into card 1 would show against it.
        if (cards == 2) fake.SetInputs(1, 0x01, 99, 98, 7, 8);
        for (const auto& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.raw));
            fake.SetInputs(0, c.raw, c.analog1, c.analog2, c.counter1, c.counter2);
            const Inputs want{c.digital, {c.analog1, c.analog2}, {c.counter1, c.counter2}};
            // Compares all the inputs at once, since a poll may still deliver the previous case. A
            // timeout here does not end the test, so the single checks below can say which part
            // was wrong.
            EXPECT_TRUE(WaitFor([&] { return events.State(0).inputs == want; }));
            const Inputs seen = events.State(0).inputs;
            EXPECT_EQ(seen.digital, c.digital);
            EXPECT_EQ(seen.counters[0], c.counter1);
            EXPECT_EQ(seen.counters[1], c.counter2);
            if (cards == 2) {
                // Looked at after every case of card 0, not once at the end, so a mix-up is
                // reported under the raw value that caused it.
                EXPECT_TRUE(WaitFor([&] { return events.State(1).inputs == other_card; }));
            }
        }
        thread.Stop();
    }
}

// The poll rate given is the one used: reads per second follow it, one read per card and poll
// (a card made current is read by the probe that made it so, not read again).
TEST(PollRate, IsHonoured) {
    struct Case {
        int hz;
        int cards;
        // The bounds are wide around rate times cards, as a busy machine polls late. At 50 Hz with
        // three cards 150 reads are expected and 170 are allowed; reading each card twice per poll
        // would give about 300 and fail.
        long min_reads, max_reads;  // in one second, of every card
    };
    for (const Case c : {Case{5, 1, 2, 9}, Case{200, 1, 60, 260}, Case{50, 3, 90, 170}}) {
        SCOPED_TRACE(c.hz);
        FakeLibrary fake;
        EventHub events;
        LibraryThread thread(fake, events, c.hz);
        thread.Start();
        for (int card = 0; card < c.cards; ++card) {
            fake.Plug(card);
            CardRequest open;
            open.card = card;
            ASSERT_EQ(thread.Call(open, 10s).state.status, CardStatus::Open);
        }
        // The count begins after every card is open, so reads made while opening do not add to it.
        // Only the difference over the one second is judged.
        const long before = fake.InputReads();
        std::this_thread::sleep_for(1s);
        const long reads = fake.InputReads() - before;
        thread.Stop();
        EXPECT_GE(reads, c.min_reads);
        EXPECT_LE(reads, c.max_reads);
    }
}

// --- What the hub keeps over a restart --------------------------------------------------

// Whatever the state holds, up to its bounds, comes back as it was; a file that is anything else
// is refused with what is wrong.
TEST(KeptState, ComesBackAsItWasAndAnythingElseIsRefused) {
    // The largest state the tests build: the digital byte differs from card to card (0xA0 to
    // 0xA3), one debounce time is unset and the other at its maximum, and both counters of each
    // card have as many reset ids as are kept.
    SavedState full;
    for (int card = 0; card < kCardCount; ++card) {
        full.cards[card].outputs = {static_cast<std::uint8_t>(0xA0 + card), {10, 255}};
        full.cards[card].debounce_ms = {std::nullopt, kDebounceMaxMs};
        for (auto& ids : full.cards[card].reset_ids) {
            for (std::size_t i = 0; i < kResetIdsKept; ++i) {
                // The number and colon in front make each id different, and the filling brings it
                // to exactly kResetIdMaxBytes: "0:" is followed by two characters fewer than that
                // limit.
                std::string id = std::to_string(i) + ":";
                ids.push_back(id.append(kResetIdMaxBytes - id.size(), 'x'));
            }
        }
    }
    for (const SavedState& state : {SavedState{}, full}) {
        const std::string text = FormatSavedState(state);
        // The writer has to stay within the length the parser accepts. If the id limits are raised
        // without raising kSavedStateMaxBytes, a full state could be written and then be refused
        // at the next start.
        EXPECT_LE(text.size(), kSavedStateMaxBytes);
        std::string error;
        const std::optional<SavedState> back = ParseSavedState(text, &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, state);
    }
    const std::string good = FormatSavedState(SavedState{});
    // Makes a bad text by changing one place in a good one, so each case is wrong in a single
    // respect. It replaces the first match, which for the card fields is card 0. If the format
    // changes and the piece is no longer found, the check names the missing piece.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        // A part of the message the parser must give. Checking it makes sure the text was refused
        // for the intended reason and not for some other one.
        const char* words;
    };
    const Case cases[] = {
        {"", "not JSON"},
        {good.substr(0, good.size() / 2), "not JSON"},
        {"[]", "not a state of this hub"},
        {with("state 1", "state 2"), "not a state of this hub"},
        {with("\"format\"", "\"more\":1,\"format\""), "not a state of this hub"},
        {with("[{", "[{\"x\":1},{"), "expected 4 cards"},
        {with("\"digital\":0", "\"digital\":256"), "digital must be 0..255"},
        {with("\"digital\":0", "\"digital\":-1"), "digital must be 0..255"},
        {with("\"digital\":0", "\"digital\":1.5"), "digital must be 0..255"},
        {with("\"analog\":[0,0]", "\"analog\":[0,300]"), "analog levels must be 0..255"},
        {with("\"analog\":[0,0]", "\"analog\":[0]"), "analog must be two levels"},
        {with("[null,null]", "[null,10001]"), "a debounce time must be null or 0..10000"},
        {with("[[],[]]", "[[\"\"],[]]"), "a reset id must be"},
        {with("[[],[]]", "[[\"two words\"],[]]"), "a reset id must be"},
        {with("[[],[]]", "[[\"" + std::string(kResetIdMaxBytes + 1, 'a') + "\"],[]]"),
         "a reset id must be"},
        {with("[[],[]]", "[[1],[]]"), "a reset id must be"},
        {with("[[],[]]", "[[\"a\\\"b\"],[]]"), "a reset id must be"},
        {with("[[],[]]", "[[]]"), "one entry per counter"},
        {good + std::string(kSavedStateMaxBytes, ' '), "longer than"},
    };
    for (const Case& c : cases) {
        // Cut to 200 characters because the last case is longer than kSavedStateMaxBytes and would
        // flood the output.
        SCOPED_TRACE(c.text.substr(0, 200));
        std::string error;
        EXPECT_FALSE(ParseSavedState(c.text, &error).has_value());
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
    // More ids than are kept.
    SavedState too_many;
    // One id over the limit on the second counter of card 2. FormatSavedState writes it out as it
    // is, so it is the parser that holds the limit, and its message counts cards from 0.
    too_many.cards[2].reset_ids[1].assign(kResetIdsKept + 1, "id");
    std::string error;
    EXPECT_FALSE(ParseSavedState(FormatSavedState(too_many), &error).has_value());
    EXPECT_NE(error.find("card 2: at most 256 reset ids"), std::string::npos) << error;
}

// What the library thread leaves to be kept.
struct Kept : StateMemory {
    // Runs on the library thread while the test reads from its own, hence the lock here and in
    // Calls.
    void KeepOutputs(int card, const Outputs& outputs,
                     const std::array<std::optional<int>, 2>& debounce_ms) override {
        std::lock_guard guard(mutex);
        calls.push_back({card, outputs, debounce_ms});
    }
    // Resets are dropped here, so calls contains nothing but changes of outputs and debounce
    // times.
    void KeepReset(int, int, const std::string&) override {}
    struct Call {
        int card;
        Outputs outputs;
        std::array<std::optional<int>, 2> debounce_ms;
    };
    // Returns a copy made under the lock, so the caller can look through it while the library
    // thread goes on adding.
    std::vector<Call> Calls() {
        std::lock_guard guard(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

// A restarted hub opens the card with what it had set, and keeps every change before it answers.
TEST(KeptState, RestoredAsTheCardOpensAndEveryChangeKept) {
    FakeLibrary fake;
    fake.Plug(kCard);
    EventHub events;
    LibraryThread thread(fake, events, 200);
    SavedState saved;
    saved.cards[kCard].outputs = {0x5A, {7, 9}};
    saved.cards[kCard].debounce_ms = {std::nullopt, 50};
    Kept kept;
    // The saved state and the place to keep changes are handed over before the thread starts, so
    // the first Open already finds both.
    thread.Restore(saved);
    thread.KeepIn(&kept);
    thread.Start();
    auto ask = [&](CardRequest::Kind kind, int channel = 0, int value = 0, int value2 = 0) {
        CardRequest request;
        request.kind = kind;
        request.card = kCard;
        request.channel = channel;
        request.value = value;
        request.value2 = value2;
        return thread.Call(request, 10s);
    };
    // The same values are checked in two places: in the answer, which is what clients are told,
    // and on the board, which shows they were really written.
    const RequestResult opened = ask(CardRequest::Kind::Open);
    EXPECT_EQ(opened.state.status, CardStatus::Open);
    EXPECT_EQ(opened.state.outputs, saved.cards[kCard].outputs);
    EXPECT_EQ(opened.state.debounce_ms, saved.cards[kCard].debounce_ms);
    const BoardState board = fake.Board(kCard);
    EXPECT_EQ(board.digital_outputs, 0x5A);
    EXPECT_EQ(board.analog_outputs[0], 7);
    EXPECT_EQ(board.analog_outputs[1], 9);
    // The saved debounce time of counter 1 is null, meaning never set, so the board keeps the
    // value it starts with. Counter 2 gets the converted 50 ms.
    EXPECT_EQ(board.debounce[0], kInitialDebounce);
    EXPECT_EQ(board.debounce[1], ReferenceModel::DebounceValue(50));
    EXPECT_TRUE(kept.Calls().empty()) << "nothing changed yet";

    ask(CardRequest::Kind::Digital, 0, 0x5A);  // what it is already: nothing to keep
    ask(CardRequest::Kind::AnalogChannel, 2, 99);
    ask(CardRequest::Kind::Debounce, 1, 30);
    ask(CardRequest::Kind::ResetCounter, 1);
    // Read straight after the last answer with no waiting, so a change that was kept only after
    // its answer could be missing here. Of the four requests two count: the Digital one repeats
    // the present value, and the reset changes neither outputs nor debounce times.
    const std::vector<Kept::Call> calls = kept.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].card, kCard);
    // The whole set of outputs is handed over, not just the channel that changed: channel 2 went
    // from 9 to 99 and the rest is as restored.
    EXPECT_EQ(calls[0].outputs, (Outputs{0x5A, {7, 99}}));
    EXPECT_EQ(calls[1].outputs, (Outputs{0x5A, {7, 99}}));
    // Counter 1 has its new 30 ms and counter 2 still the restored 50, so changing one time does
    // not lose the other.
    EXPECT_EQ(calls[1].debounce_ms, (std::array<std::optional<int>, 2>{30, 50}));
    thread.Stop();
}

// --- The state file -------------------------------------------------------------------------

// What one hub keeps in its file is what the next hub reads back: outputs, a debounce time
// changed alone, and the newest reset ids of each counter up to the number kept.
TEST(StateFileTest, WhatIsKeptIsWhatTheNextHubReads) {
    // mkdtemp writes the unique name over the six X in place, so this has to be a writable array
    // and not a pointer to a literal. The path is read from it only after that call.
    char pattern[] = "/tmp/tavik-hub-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/hub-state.json";
    SavedState want;
    {
        // The inner scope ends the first StateFile before the second one opens the same path, so
        // what is compared further down has been through the file.
        StateFile file(path);
        EXPECT_EQ(file.Open(), SavedState{}) << "no file yet: everything off";
        file.KeepOutputs(1, {0x5A, {7, 9}}, {std::nullopt, std::nullopt});
        want.cards[1].outputs = {0x5A, {7, 9}};
        // The same outputs with a new debounce time: kept too.
        file.KeepOutputs(1, {0x5A, {7, 9}}, {std::nullopt, 40});
        want.cards[1].debounce_ms = {std::nullopt, 40};
        // The edges in one call: the longest debounce time, and a time of 0, which must come back
        // as 0 and not as null.
        file.KeepOutputs(3, {0x01, {0, 255}}, {kDebounceMaxMs, 0});
        want.cards[3].outputs = {0x01, {0, 255}};
        want.cards[3].debounce_ms = {kDebounceMaxMs, 0};
        // Two more ids than are kept on one counter: the oldest two go.
        for (std::size_t i = 0; i < kResetIdsKept + 2; ++i) {
            const std::string id = "id-" + std::to_string(i);
            // Arguments are the card, the counter from 1, and the id, so counter 2 lands in
            // reset_ids[1]. With 256 ids kept, 258 are written here, and id-2 to id-257 must be
            // left in that order.
            file.KeepReset(2, 2, id);
            if (i >= 2) want.cards[2].reset_ids[1].push_back(id);
        }
        // An id on the other counter of the same card, added after the first list ran over, shows
        // that each counter has a list and a limit of its own.
        file.KeepReset(2, 1, "other-counter");
        want.cards[2].reset_ids[0].push_back("other-counter");
        // Out of range: nothing.
        file.KeepOutputs(4, {0xFF, {1, 1}}, {1, 1});
        file.KeepReset(0, 3, "no-such-counter");
    }
    StateFile next(path);
    const SavedState back = next.Open();
    // The parts are compared one by one before the whole, so a failure tells which part differs.
    // The comparison of the whole also covers the cards that must have stayed empty, among them
    // card 0, which the call for counter 3 was aimed at.
    EXPECT_EQ(back.cards[1].outputs, want.cards[1].outputs);
    EXPECT_EQ(back.cards[1].debounce_ms, want.cards[1].debounce_ms);
    EXPECT_EQ(back.cards[3].outputs, want.cards[3].outputs);
    EXPECT_EQ(back.cards[3].debounce_ms, want.cards[3].debounce_ms);
    EXPECT_EQ(back.cards[2].reset_ids[1].size(), kResetIdsKept);
    EXPECT_EQ(back, want);
    std::filesystem::remove_all(dir);
}

// --- The recorder -------------------------------------------------------------------------

class RecorderTest : public ::testing::Test {
  protected:
    // Starts a recorder on a database file named after the test, so tests do not read each other's
    // samples. A file left by an earlier run is removed first, because its samples would be
    // counted too.
    void Open(std::int64_t max_age_ms, std::int64_t max_bytes) {
        path =
            std::filesystem::temp_directory_path() /
            ("hub_core_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite");
        std::filesystem::remove(path);
        RecorderConfig config;
        config.path = path.string();
        config.max_age_ms = max_age_ms;
        config.max_bytes = max_bytes;
        recorder = std::make_unique<Recorder>(config);
        ASSERT_TRUE(recorder->Open()) << recorder->Problem();
    }
    void TearDown() override {
        // The recorder is destroyed before its files are removed, as it still has the database
        // open. SQLite's write-ahead mode puts two more files beside the database, ending in -wal
        // and -shm, and these go as well.
        recorder.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path.string() + suffix);
    }
    // Feeds the recorder one event of card 0 directly, with the time chosen by the test. The event
    // is marked as a change of inputs even when only digital_out differs or nothing does, so the
    // recorder has to find out from the values whether a sample is new. A level must fit one byte;
    // 256 would become 0.
    void Record(std::int64_t time_ms, int analog, int digital_out = 0) {
        CardState state;
        state.card = 0;
        state.status = CardStatus::Open;
        state.time_ms = time_ms;
        state.inputs.analog[0] = static_cast<std::uint8_t>(analog);
        state.outputs.digital = static_cast<std::uint8_t>(digital_out);
        recorder->OnCardEvent(CardEvent{state, kChangedInputs});
    }
    // Gathers all pages of card 0 into one list in the order they come. Samples are handed over in
    // batches, so a test has to call Flush before it asks.
    std::vector<Sample> Query(std::int64_t from, std::int64_t to) {
        std::vector<Sample> all;
        EXPECT_TRUE(recorder->Query(0, from, to, [&](const std::vector<Sample>& page) {
            all.insert(all.end(), page.begin(), page.end());
            return true;
        }));
        return all;
    }

    std::filesystem::path path;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(RecorderTest, BoundsAreInclusive) {
    // A year and 1 GiB are far more than these samples need, so neither limit removes anything and
    // the counts depend on the bounds alone.
    Open(365LL * 86400000, 1LL << 30);
    const std::int64_t t = NowMillis() - 10000;
    // Five samples 100 ms apart, at t to t+400. The level rises each time because a sample equal
    // to the one before would be dropped.
    for (int i = 0; i < 5; ++i) Record(t + i * 100, i);
    recorder->Flush();
    struct Case {
        std::int64_t from, to;
        std::size_t count;
    };
    // A bound that falls on a sample includes it: t+100 to t+300 gives three. Moving both ends
    // inward by 1 ms, to t+1 and t+399, loses the first and last and leaves three as well. A span
    // of a single moment finds the one sample at t+400, and starting 1 ms later finds none.
    for (const Case c : {Case{t, t + 400, 5}, Case{t + 100, t + 300, 3}, Case{t + 1, t + 399, 3},
                         Case{t + 400, t + 400, 1}, Case{t + 401, t + 1000, 0}}) {
        SCOPED_TRACE(std::to_string(c.from - t) + ".." + std::to_string(c.to - t));
        EXPECT_EQ(Query(c.from, c.to).size(), c.count);
    }
}

TEST_F(RecorderTest, OutputOnlyChangesAreRecorded) {
    Open(365LL * 86400000, 1LL << 30);
    const std::int64_t t = NowMillis() - 10000;
    Record(t, 7, 0);
    Record(t + 100, 7, 0x10);  // the inputs stay, an output changes
    Record(t + 200, 7, 0x10);  // nothing changes
    recorder->Flush();
    const std::vector<Sample> samples = Query(t, t + 1000);
    // The samples at t and t+100 are kept; the one at t+200 equals the one before it in inputs and
    // outputs and is dropped.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].digital_outputs, 0x10);
}

// A repeat of a card's last values is not kept, whether it comes in the batch of that sample
// or after it was written; a change back is.
TEST_F(RecorderTest, RepeatsAreDroppedWithinAndAcrossBatches) {
    Open(365LL * 86400000, 1LL << 30);
    const std::int64_t t = NowMillis() - 10000;
    Record(t, 7);
    Record(t + 100, 7);  // in the same batch
    recorder->Flush();
    Record(t + 200, 7);  // after it was written
    recorder->Flush();
    // The comparison is with the card's last sample, not with every value seen before. Level 7
    // returns at t+400 after an 8 at t+300 and is therefore kept.
    Record(t + 300, 8);
    Record(t + 400, 7);
    recorder->Flush();
    std::vector<std::int64_t> times;
    std::vector<int> levels;
    for (const Sample& s : Query(t, t + 1000)) {
        times.push_back(s.time_ms - t);
        levels.push_back(s.analog[0]);
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 300, 400}));
    EXPECT_EQ(levels, (std::vector<int>{7, 8, 7}));
}

TEST_F(RecorderTest, RetentionByAge) {
    Open(3600 * 1000, 1LL << 30);
    const std::int64_t now = NowMillis();
    Record(now - 2 * 3600 * 1000, 1);  // older than the hour kept
    Record(now - 1000, 2);
    recorder->Flush();
    // The span starts at 0, so the sample two hours old would be found if it were still there.
    const std::vector<Sample> samples = Query(0, now + 1000);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].analog[0], 2);
}

TEST_F(RecorderTest, RetentionBySizeKeepsTheNewest) {
    Open(365LL * 86400000, 64 * 1024);
    // Set 100 s back because the samples reach up to t+30000: even the last one lies about 70 s in
    // the past and so inside the span asked for at the end.
    const std::int64_t t = NowMillis() - 100000;
    // The level changes with every sample and the output flips every 256, so no sample repeats the
    // one before it and all 20000 count towards the size. For example i = 255 gives level 255 with
    // output 0, and i = 256 gives level 0 with output 1.
    for (int i = 0; i < 20000; ++i) Record(t + i, i % 256, i / 256 % 2);
    recorder->Flush();
    std::this_thread::sleep_for(1100ms);  // the size is looked at once a second
    // Another sample after the pause gives the recorder a reason to look at the size again. It has
    // to differ from the last one of the loop, which was level 31 with output 0, or it would be
    // dropped as a repeat.
    Record(t + 30000, 1, 1);
    recorder->Flush();
    const std::vector<Sample> samples = Query(0, NowMillis());
    ASSERT_FALSE(samples.empty());
    // How many samples fit in 64 KiB is left open, since that depends on the database's own
    // overhead. What is required is that some are gone, some remain, and the newest is among them.
    EXPECT_LT(samples.size(), 20000u);
    EXPECT_EQ(samples.back().time_ms, t + 30000);
}

// --- What the adapters take in ------------------------------------------------------------

TEST(Parsers, Durations) {
    struct Case {
        const char* text;
        // Null means the text is refused. A bare number counts as seconds, so "7" is 7000 ms. The
        // longest value is refused although 99999999999 days, about 8.6e18 ms, would still fit in
        // 64 bits, so the parser's limit is lower than that of the type.
        std::optional<std::int64_t> ms;
    };
    for (const Case& c :
         {Case{"30d", 30LL * 86400000}, Case{"12h", 12LL * 3600000}, Case{"90m", 90LL * 60000},
          Case{"45s", 45000}, Case{"7", 7000}, Case{"0", 0}, Case{"", std::nullopt},
          Case{"-1s", std::nullopt}, Case{"1w", std::nullopt}, Case{"1.5h", std::nullopt},
          Case{"s", std::nullopt}, Case{"99999999999d", std::nullopt}}) {
        EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
    }
}

TEST(Parsers, DownsampleSteps) {
    using Steps = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* text;
        // Each step is an age and an interval in milliseconds, so "1h:10s" is {3600000, 10000}. An
        // empty list and null are different answers: "off" is valid and asks for no steps, while
        // an empty text is refused.
        std::optional<Steps> steps;
    };
    const Case cases[] = {
        {"1h:10s,1d:1m", Steps{{3600000, 10000}, {86400000, 60000}}},
        {"90m:5s", Steps{{5400000, 5000}}},
        {"off", Steps{}},
        {"", std::nullopt},
        {"1h", std::nullopt},
        {"1h:0s", std::nullopt},
        {"1h:10s,", std::nullopt},
        {"1d:1m,1h:10s", std::nullopt},  // ages must grow
        {"1h:1m,1d:10s", std::nullopt},  // and so must intervals
        {"1h:10s,1h:1m", std::nullopt},
        {"1h:10x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDownsample(c.text), c.steps) << c.text;
}

TEST(Parsers, Times) {
    struct Case {
        const char* text;
        // Three ways to write a time are accepted: milliseconds since 1970, a UTC time with or
        // without a fraction, and a time with an offset. 00:13:20 at +02:00 is 22:13:20 UTC of the
        // day before, the same moment as the first two rows. Month 13 is refused and not carried
        // into the next year.
        std::optional<std::int64_t> ms;
    };
    for (const Case& c :
         {Case{"1700000000000", 1700000000000}, Case{"2023-11-14T22:13:20Z", 1700000000000},
          Case{"2023-11-14T22:13:20.5Z", 1700000000500},
          Case{"2023-11-15T00:13:20+02:00", 1700000000000}, Case{"yesterday", std::nullopt},
          Case{"2023-13-01T00:00:00Z", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(ParseTime(c.text), c.ms) << c.text;
    }
}

TEST(Parsers, BrokerUrls) {
    struct Case {
        const char* url;
        // In the refused rows the remaining fields are placeholders and are not compared. The
        // accepted rows show how an address is taken apart: the port defaults to 1883, or 8883
        // with TLS, the brackets around an IPv6 address are removed, and a unix: path goes into
        // host with port 0.
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    for (const Case& c :
         {Case{"mqtt://broker.lan", true, "broker.lan", 1883, false},
          Case{"mqtts://broker.lan", true, "broker.lan", 8883, true},
          Case{"mqtt://10.0.0.2:1999", true, "10.0.0.2", 1999, false},
          Case{"mqtt://[::1]:1884", true, "::1", 1884, false},
          Case{"unix:/run/mosquitto.sock", true, "/run/mosquitto.sock", 0, false},
          Case{"http://broker", false, "", 0, false},
          Case{"mqtt://user:pw@broker", false, "", 0, false},
          Case{"mqtt://broker/path", false, "", 0, false},
          Case{"mqtt://broker:0", false, "", 0, false},
          Case{"mqtt://broker:65536", false, "", 0, false}, Case{"mqtt://", false, "", 0, false}}) {
        SCOPED_TRACE(c.url);
        BrokerAddress address;
        const auto error = ParseBrokerUrl(c.url, &address);
        // ParseBrokerUrl returns the reason when it refuses and nothing when it accepts, hence the
        // negation. The address is looked at only if the URL was meant to be accepted and was.
        EXPECT_EQ(!error.has_value(), c.ok) << (error ? *error : "");
        if (!c.ok || error) continue;
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.tls, c.tls);
    }
}

// --- The API's access rules and value ranges, with a card side that records what reaches it --

class CountingControl : public CardControl {
  public:
    // Answers at once for any card as if it were open, without checking the request. Any refusal a
    // test sees was therefore made by the API before this point, and calls shows whether a request
    // got through.
    RequestResult Call(const CardRequest& request, std::chrono::milliseconds) override {
        ++calls;
        last = request;
        RequestResult result;
        result.state.card = request.card;
        result.state.status = CardStatus::Open;
        return result;
    }
    int calls = 0;
    CardRequest last;
};

struct ApiWorld {
    // By default there is no history, and the rate is so high that the limiter does not interfere
    // with tests of other rules. Tests that need a history or a real limit pass their own.
    explicit ApiWorld(const char* listen = "127.0.0.1", History* history = nullptr,
                      double rate = 1e9)
        : api(Config(listen, rate), control, events, history, {}, files) {}
    // Static because it is called while the members are still being initialised. The port has to
    // agree with the 8470 in the Host and Origin headers the tests send, as the access rules
    // compare it.
    static ApiConfig Config(const char* listen, double rate) {
        ApiConfig config;
        config.port = 8470;
        config.listen_host = listen;
        config.rate_per_second = rate;
        config.token_required = false;  // the rules apart from the token
        return config;
    }
    // The headers come from the caller, with no Host filled in, so a test decides exactly what the
    // access rules get to see.
    ApiResponse Post(const std::string& path, const std::string& body,
                     std::multimap<std::string, std::string> headers) {
        ApiRequest request;
        request.method = "POST";
        request.path = path;
        request.body = body;
        request.content_length = body.size();
        request.client = "test";
        request.headers = std::move(headers);
        return api.Handle(request);
    }
    ApiResponse Get(const std::string& host) {
        ApiRequest request;
        request.method = "GET";
        request.path = "/api/hub";
        request.client = "test";
        request.headers = {{"host", host}};
        return api.Handle(request);
    }
    // For tests that are not about access: it sends a Host that passes, so the answer depends on
    // the path and the parameters.
    ApiResponse Get(const std::string& path, std::multimap<std::string, std::string> params) {
        ApiRequest request;
        request.method = "GET";
        request.path = path;
        request.params = std::move(params);
        request.client = "test";
        request.headers = {{"host", "localhost:8470"}};
        return api.Handle(request);
    }
    CountingControl control;
    EventHub events;
    StaticFiles files;
    // Declared last because it is built from references to the members above, which have to exist
    // first and outlive it.
    ApiHandler api;
};

TEST(Access, HostRules) {
    struct Case {
        const char* listen;
        const char* host;
        // Listening on loopback, the loopback names pass in either case of letters, but only with
        // the hub's own port; a missing port is refused like a wrong one. Listening on every
        // address, a full IP address passes, while a name such as printer.lan or an incomplete
        // address such as 1.2.3 does not. This keeps out pages whose host name was pointed at the
        // hub.
        int status;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "127.0.0.1:8470", 200}, Case{"127.0.0.1", "localhost:8470", 200},
          Case{"127.0.0.1", "[::1]:8470", 200}, Case{"127.0.0.1", "LOCALHOST:8470", 200},
          Case{"127.0.0.1", "evil.example:8470", 403}, Case{"127.0.0.1", "localhost:8471", 403},
          Case{"127.0.0.1", "localhost", 403}, Case{"127.0.0.1", "", 403},
          Case{"0.0.0.0", "192.168.1.5:8470", 200}, Case{"0.0.0.0", "[fe80::1]:8470", 200},
          Case{"0.0.0.0", "printer.lan:8470", 403}, Case{"0.0.0.0", "1.2.3:8470", 403}}) {
        SCOPED_TRACE(std::string(c.listen) + " " + c.host);
        ApiWorld world(c.listen);
        EXPECT_EQ(world.Get(c.host).status, c.status);
    }
}

// A page of another origin changes nothing, whatever content type it sends.
TEST(Access, OriginRules) {
    struct Case {
        // Empty stands for no Origin header at all, as a client that is not a browser sends it.
        // The text "null" is a real value that browsers send for pages without an origin of their
        // own, and it is refused. The same host on another port is another origin.
        const char* origin;
        const char* type;
        int status;
    };
    for (const Case& c :
         {Case{"http://evil.example", "application/json", 403},
          Case{"http://evil.example", "application/json; charset=utf-8", 403},
          Case{"http://evil.example", "text/plain", 403}, Case{"null", "application/json", 403},
          Case{"http://localhost:8471", "application/json", 403},
          Case{"http://localhost:8470", "application/json; charset=utf-8", 200},
          Case{"", "application/json; charset=utf-8", 200}}) {
        SCOPED_TRACE(std::string(c.origin) + " / " + c.type);
        ApiWorld world;
        std::multimap<std::string, std::string> headers = {{"host", "localhost:8470"},
                                                           {"content-type", c.type}};
        if (*c.origin) headers.emplace("origin", c.origin);
        const ApiResponse response = world.Post("/api/cards/0/digital", "{\"value\":5}", headers);
        EXPECT_EQ(response.status, c.status) << response.body;
        // The status alone would not be enough: a refused request must not have reached the card
        // side either.
        EXPECT_EQ(world.control.calls, c.status == 200 ? 1 : 0);
    }
}

// A burst of twice the rate, then 429; the owner's socket has a share of its own, which TCP
// clients cannot use up, nor the socket theirs.
TEST(Access, RateLimitWithAShareOfItsOwnForTheSocket) {
    ApiWorld world("127.0.0.1", nullptr, 1);  // a burst of 2, one more a second
    // Both kinds of request give the same client name, so what separates the two shares is
    // unix_socket alone.
    auto ask = [&](bool unix_socket) {
        ApiRequest request;
        request.method = "GET";
        request.path = "/api/cards";
        request.client = "test";
        request.headers = {{"host", "localhost:8470"}};
        request.unix_socket = unix_socket;
        return world.api.Handle(request).status;
    };
    // The steps share one world and build on each other. TCP uses up its burst of two, the socket
    // still gets its own two, and the last step shows that TCP has not gained anything from them.
    // The 429 answers rely on the steps running well within the second it takes to earn another
    // request.
    const struct {
        bool unix_socket;
        std::vector<int> statuses;
    } steps[] = {
        {false, {200, 200, 429, 429}},
        {true, {200, 200, 429}},
        {false, {429}},
    };
    for (const auto& step : steps) {
        std::vector<int> statuses;
        for (std::size_t i = 0; i < step.statuses.size(); ++i)
            statuses.push_back(ask(step.unix_socket));
        EXPECT_EQ(statuses, step.statuses) << (step.unix_socket ? "socket" : "tcp");
    }
}

// Every limit of a command, as HTTP and MQTT take it: the edges are accepted, one past them
// refused, and what is accepted carries the value given.
TEST(Commands, RangesOverHttpAndMqtt) {
    struct Case {
        // The same command written twice: as path and body for HTTP, and as topic and payload for
        // MQTT. Both must come to the same verdict, so a limit changed in only one of the two
        // shows up here.
        const char* http_path;
        const char* body;
        const char* topic;  // under tavik/hub/card/0/; null: no topic
        const char* payload;
        bool accepted;
        int value;  // what reaches the card when accepted
    };
    const Case cases[] = {
        {"digital", R"({"value":255})", "outputs/set", "255", true, 255},
        {"digital", R"({"value":256})", "outputs/set", "256", false, 0},
        {"digital", R"({"value":-1})", "outputs/set", "-1", false, 0},
        {"digital/8", R"({"on":true})", "output/8/set", "ON", true, 0},
        {"digital/9", R"({"on":true})", "output/9/set", "ON", false, 0},
        {"digital/0", R"({"on":true})", "output/0/set", "ON", false, 0},
        {"analog/2", R"({"value":255})", "analog_output/2/set", "255", true, 255},
        {"analog/1", R"({"value":256})", "analog_output/1/set", "256", false, 0},
        {"analog/3", R"({"value":1})", "analog_output/3/set", "1", false, 0},
        {"analog", R"({"values":[0,255]})", nullptr, nullptr, true, 0},
        {"analog", R"({"values":[0,256]})", nullptr, nullptr, false, 0},
        {"counters/2/debounce", R"({"ms":10000})", "debounce/2/set", "10000", true, 10000},
        {"counters/1/debounce", R"({"ms":10001})", "debounce/1/set", "10001", false, 0},
        {"counters/1/debounce", R"({"ms":2147483647})", "debounce/1/set", "2147483647", false, 0},
        {"counters/3/debounce", R"({"ms":5})", "debounce/3/set", "5", false, 0},
        {"counters/2/reset", "{}", "counter_reset/2/set", "id-1", true, 0},
        {"counters/3/reset", "{}", "counter_reset/3/set", "id-1", false, 0},
    };
    const MqttTopics topics("tavik", "hub", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.http_path + std::string(" ") + c.body);
        // A new world for each case, so calls starts at 0 and last cannot be left over from the
        // case before.
        ApiWorld world;
        const ApiResponse response =
            world.Post(std::string("/api/cards/0/") + c.http_path, c.body,
                       {{"host", "localhost:8470"}, {"content-type", "application/json"}});
        // A channel or value out of range gives 400. A card that does not exist gives 404 instead,
        // as the next test checks.
        EXPECT_EQ(response.status, c.accepted ? 200 : 400) << response.body;
        EXPECT_EQ(world.control.calls, c.accepted ? 1 : 0);
        // A value of 0 in the table means there is nothing to compare, as for a switch, a reset or
        // a pair of levels.
        if (c.accepted && c.value != 0) {
            EXPECT_EQ(world.control.last.value, c.value);
        }
        // Setting both levels at once has no topic in this table, so those rows end with the HTTP
        // half.
        if (c.topic == nullptr) continue;
        MqttCommand command;
        const auto refused =
            topics.ParseCommand(std::string("tavik/hub/card/0/") + c.topic, c.payload, &command);
        // ParseCommand returns the reason when it refuses and nothing when it accepts.
        EXPECT_EQ(!refused.has_value(), c.accepted) << refused.value_or("accepted");
        if (c.accepted && c.value != 0) {
            EXPECT_EQ(command.request.value, c.value);
        }
    }
}

// Cards 0..3 and no other, in an HTTP path and an MQTT topic alike: nothing reaches the cards
// for one past the last.
TEST(Commands, CardRangeOverHttpAndMqtt) {
    struct Case {
        // Text and not a number, so that "-1" and "10" can be put in the path as they stand. "10"
        // begins with a valid digit, so a parser that read only the first one would take it for
        // card 1.
        const char* card;
        bool accepted;
    };
    const MqttTopics topics("tavik", "hub", "");
    for (const Case& c : {Case{"0", true}, Case{"3", true}, Case{"4", false}, Case{"9", false},
                          Case{"-1", false}, Case{"10", false}}) {
        SCOPED_TRACE(c.card);
        ApiWorld world;
        const ApiResponse response =
            world.Post(std::string("/api/cards/") + c.card + "/digital", R"({"value":1})",
                       {{"host", "localhost:8470"}, {"content-type", "application/json"}});
        EXPECT_EQ(response.status, c.accepted ? 200 : 404) << response.body;
        EXPECT_EQ(world.control.calls, c.accepted ? 1 : 0);
        if (c.accepted) {
            // The accepted cards are single digits, so '3' - '0' gives 3. This makes sure the
            // request reaches the card named, not just any card.
            EXPECT_EQ(world.control.last.card, c.card[0] - '0');
        }
        MqttCommand command;
        const auto refused = topics.ParseCommand(
            std::string("tavik/hub/card/") + c.card + "/outputs/set", "1", &command);
        EXPECT_EQ(!refused.has_value(), c.accepted) << refused.value_or("accepted");
        if (c.accepted) {
            EXPECT_EQ(command.request.card, c.card[0] - '0');
        }
    }
}

// --- The history as the API hands it out --------------------------------------------------

// A history of fixed samples that remembers what it was asked.
class FixedHistory : public History {
  public:
    std::string Problem() const override { return {}; }
    // Hands out the same samples in one page whatever is asked. The card and the span are only
    // noted, so a test can check that the API passed them on correctly but not that anything was
    // filtered by them.
    bool Query(std::optional<int> card, std::int64_t from_ms, std::int64_t to_ms,
               const std::function<bool(const std::vector<Sample>&)>& page) override {
        asked_card = card;
        asked_from = from_ms;
        asked_to = to_ms;
        return page(samples);
    }
    std::vector<Sample> samples;
    std::optional<int> asked_card;
    std::int64_t asked_from = 0, asked_to = 0;
};

// Runs the response's producer and collects what it writes. An answer from the history is not made
// until then, so the history is not asked before this is called. A response without a producer
// gives an empty text.
std::string Produced(const ApiResponse& response) {
    std::string out;
    if (response.producer) {
        response.producer([&](std::string_view data) {
            out += data;
            return true;
        });
    }
    return out;
}

// Keeps empty parts: n marks give n + 1 parts, so a text that ends with the mark has an empty last
// one, as in "a\n" giving "a" and "". For the last part find returns npos, the length becomes
// larger than what is left, and substr takes the rest.
std::vector<std::string> SplitOn(const std::string& text, char mark) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find(mark, pos);
        parts.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) return parts;
        pos = end + 1;
    }
}

// Every value of a sample lands in the column and field named for it, in both forms, and the
// span and card asked reach the history as given: both bounds, either form of time.
TEST(HistoryAnswer, EachValueInItsOwnColumnAndField) {
    // Every number is different, so two swapped columns cannot go unnoticed. 65535 is the largest
    // value of a 16-bit counter and has to come out unsigned and whole.
    Sample s;
    s.time_ms = 1700000000000;
    s.card = 2;
    s.digital_inputs = 3;
    s.analog[0] = 4;
    s.analog[1] = 5;
    s.counters[0] = 6;
    s.counters[1] = 65535;
    s.digital_outputs = 8;
    s.analog_outputs[0] = 9;
    s.analog_outputs[1] = 10;
    FixedHistory history;
    history.samples = {s};
    ApiWorld world("127.0.0.1", &history);

    // One bound is given in milliseconds and the other as a date, one second before and one second
    // after the sample. Both must reach the history as milliseconds.
    const ApiResponse csv = world.Get("/api/history", {{"card", "2"},
                                                       {"from", "1699999999000"},
                                                       {"to", "2023-11-14T22:13:21Z"},
                                                       {"format", "csv"}});
    ASSERT_EQ(csv.status, 200) << csv.body;
    const std::vector<std::string> lines = SplitOn(Produced(csv), '\n');  // asks the history
    EXPECT_EQ(history.asked_card, 2);
    EXPECT_EQ(history.asked_from, 1699999999000);
    EXPECT_EQ(history.asked_to, 1700000001000);
    ASSERT_EQ(lines.size(), 3u) << "a header, one line and the end of the last";
    EXPECT_EQ(lines[2], "");
    const std::vector<std::string> names = SplitOn(lines[0], ',');
    const std::vector<std::string> values = SplitOn(lines[1], ',');
    ASSERT_EQ(names.size(), values.size());
    const std::pair<const char*, const char*> columns[] = {
        {"time", "2023-11-14T22:13:20.000+00:00"},
        {"card", "2"},
        {"digital_inputs", "3"},
        {"analog1", "4"},
        {"analog2", "5"},
        {"counter1", "6"},
        {"counter2", "65535"},
        {"digital_outputs", "8"},
        {"analog_out1", "9"},
        {"analog_out2", "10"},
    };
    // The header is compared by position as well as by name, so a column that is added, removed or
    // moved fails here. Anyone reading the file by column number relies on that order.
    ASSERT_EQ(names.size(), std::size(columns));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i], columns[i].first);
        EXPECT_EQ(values[i], columns[i].second);
    }

    // All cards: each sample says its card.
    const ApiResponse json =
        world.Get("/api/history", {{"from", "2023-11-14T22:13:20Z"}, {"to", "1700000000000"}});
    ASSERT_EQ(json.status, 200) << json.body;
    const nlohmann::json answer = nlohmann::json::parse(Produced(json));
    // The CSV request left card 2 here, so an empty value shows that this request asked again and
    // named no card. The bounds are now equal, and the two ways of writing a time have changed
    // places.
    EXPECT_FALSE(history.asked_card.has_value());
    EXPECT_EQ(history.asked_from, 1700000000000);
    EXPECT_EQ(history.asked_to, 1700000000000);
    EXPECT_TRUE(answer["card"].is_null());
    ASSERT_EQ(answer["samples"].size(), 1u);
    // The whole object is compared, so an extra or missing field fails as well as a wrong value.
    // The order of the fields does not matter in this comparison.
    EXPECT_EQ(answer["samples"][0],
              nlohmann::json::parse(R"({"card":2,"time":"2023-11-14T22:13:20.000+00:00",
                  "digital_inputs":3,"analog":[4,5],"counters":[6,65535],"digital_outputs":8,
                  "analog_outputs":[9,10]})"));
}

// The command line reaches the parts: the poll rate asked is the one the hub gets.
TEST(Options, PollRate) {
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-hub-core-test", 1);  // no configuration file
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // The rate expected when the arguments are accepted: 50 if none is given, otherwise the
        // one asked for. Both 0 and 1001 are refused, while 1000 is still accepted. In the refused
        // rows this field is not compared.
        int poll_hz;
    };
    for (const Case& c :
         {Case{{"--poll-rate", "200"}, true, 200}, Case{{}, true, 50},
          Case{{"--poll-rate", "1000"}, true, 1000}, Case{{"--poll-rate", "1001"}, false, 0},
          Case{{"--poll-rate", "0"}, false, 0}, Case{{"--poll-rate", "fast"}, false, 0}}) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        Options options;
        const auto error = ParseOptions(c.args, &options);
        EXPECT_EQ(!error.has_value(), c.ok) << error.value_or("");
        if (c.ok) {
            EXPECT_EQ(options.poll_hz, c.poll_hz);
        }
    }
}

}  // namespace
}  // namespace tavik::hub
