// The hand-over from a server left behind by an application that ended without CloseDevice to
// the server of the next application, played step by step in this process: two server windows
// on one share block, the library's steps made by the test, and the new application's steps run
// before the old server's tick or in the middle of its board transfer (the moment where it has
// read the marks but not yet acknowledged). Whatever the interleaving, a command posted after
// the block was prepared again is taken by the new server alone, exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "form.h"
#include "hid_backend.h"
#include "product_ids.h"
#include "report_layout.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace tavik {
namespace {

constexpr int kCard = 2;
constexpr std::uint16_t kVendor = 0x1209;
using Report = std::vector<std::uint8_t>;

// One board per server window; it records the reports it gets, and runs `during` once, in the
// middle of the next transfer.
struct Board {
    std::vector<Report> reports;
    std::function<void()> during;
    void Transfer() {
        if (!during) return;
        auto run = std::move(during);
        during = nullptr;
        run();
    }
};

class BoardHandle final : public HidHandle {
  public:
    explicit BoardHandle(Board& board) : board_(board) {}
    std::size_t InputReportLength() override { return kReportBytes; }
    HidResult Write(const std::uint8_t* report, std::size_t length, int) override {
        board_.Transfer();
        board_.reports.emplace_back(report, report + length);
        return HidResult::Ok;
    }
    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got, int) override {
        board_.Transfer();
        const std::uint8_t report[kReportBytes] = {
            0, 0, static_cast<std::uint8_t>(kCard + 1), 0, 0, 0, 0, 0, 0};
        const std::size_t n = capacity < kReportBytes ? capacity : kReportBytes;
        for (std::size_t i = 0; i < n; ++i) buffer[i] = report[i];
        *got = n;
        return HidResult::Ok;
    }

  private:
    Board& board_;
};

class BoardBackend final : public HidBackend {
  public:
    explicit BoardBackend(Board& board) : board_(board) {}
    const char* Name() const override { return "test"; }
    void List(std::vector<HidDeviceInfo>& out) override {
        HidDeviceInfo info;
        info.instance = "board";
        info.path = "board";
        info.vendor_id = kVendor;
        info.product_id = BoardProductId(kCard);
        out.push_back(info);
    }
    std::unique_ptr<HidHandle> Open(const HidDeviceInfo&) override {
        return std::make_unique<BoardHandle>(board_);
    }
    bool Poll() override { return false; }

  private:
    Board& board_;
};

// A server window of card 2 with its own board.
struct Server {
    Server() {
        app.Initialize("TavikE2");
        std::vector<std::unique_ptr<HidBackend>> backends;
        backends.push_back(std::make_unique<BoardBackend>(board));
        form = std::make_unique<TForm1>(app, kCard, kVendor, std::move(backends));
        form->FormCreate();
    }
    void Tick() {
        if (!app.Terminated()) form->FastTimer1Timer();
    }
    Application app;
    Board board;
    std::unique_ptr<TForm1> form;
};

class StaleServer : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[16];
        ShareBlockName(kCard, name);
        ASSERT_EQ(block.Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        words = static_cast<std::int32_t*>(block.data());
        for (int i = 0; i < kShareWordCount; ++i) StoreWord(words, i, 0);
    }
    // The library's preparation before it starts a server.
    void Prepare() {
        StoreWord(words, kServerMark, 0);
        StoreWord(words, kLibraryMark, PrepareValue);
        StoreWord(words, kMarkSpare, 0);
    }
    void Post(std::int32_t code, std::int32_t p1, std::int32_t p2) {
        StoreWord(words, kParamWord1, p1);
        StoreWord(words, kParamWord2, p2);
        StoreWord(words, kCommandWord, code, std::memory_order_release);
    }
    std::int32_t Word(int i) { return LoadWord(words, i, std::memory_order_acquire); }

    SharedMemory block;
    std::int32_t* words = nullptr;
};

enum class Step { Prepare, Post, NewServerClaims };

TEST_F(StaleServer,
       CommandPostedAfterThePreparationIsTakenByTheNewServerAloneWhateverTheInterleaving) {
    struct Case {
        const char* name;
        std::vector<Step> before;  // before the old server's next tick
        std::vector<Step> during;  // in the middle of its board transfer, if it makes one
        std::vector<Step> after;   // after its tick
        std::int32_t code;         // the new application's command
    } cases[] = {
        {"all before the tick",
         {Step::Prepare, Step::Post, Step::NewServerClaims},
         {},
         {},
         cmdWriteDigital},
        {"prepared before, the rest during",
         {Step::Prepare},
         {Step::Post, Step::NewServerClaims},
         {},
         cmdWriteDigital},
        {"claimed before, posted during",
         {Step::Prepare, Step::NewServerClaims},
         {Step::Post},
         {},
         cmdWriteDigital},
        {"all during the transfer, the same code as the old command",
         {},
         {Step::Prepare, Step::Post, Step::NewServerClaims},
         {},
         cmdWriteDigital},
        {"all during, claim before post",
         {},
         {Step::Prepare, Step::NewServerClaims, Step::Post},
         {},
         cmdWriteDigital},
        {"all during, another code",
         {},
         {Step::Prepare, Step::Post, Step::NewServerClaims},
         {},
         cmdSetBothAnalog},
        {"prepared during, the rest after",
         {},
         {Step::Prepare},
         {Step::NewServerClaims, Step::Post},
         cmdWriteDigital},
        {"prepared during, posted after, claimed last",
         {},
         {Step::Prepare},
         {Step::Post, Step::NewServerClaims},
         cmdWriteDigital},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kShareWordCount; ++i) StoreWord(words, i, 0);
        // The old application's server, with analog levels 11 and 22 in its state; the
        // application dies with a write of 0x0F posted and not yet taken.
        Prepare();
        Server old_server;
        old_server.Tick();
        ASSERT_TRUE(old_server.form->Claimed());
        Post(cmdSetBothAnalog, 11, 22);
        old_server.Tick();
        ASSERT_EQ(Word(kCommandWord), 0);
        Post(cmdWriteDigital, 0x0F, 0);

        // The new application: prepares, starts its server, posts its command (0xF0 on the
        // outputs, or analog levels 33 and 44).
        std::unique_ptr<Server> new_server;
        const std::int32_t p1 = c.code == cmdWriteDigital ? 0xF0 : 33;
        const std::int32_t p2 = c.code == cmdWriteDigital ? 0 : 44;
        bool posted = false;
        const auto run = [&](const std::vector<Step>& steps) {
            for (const Step s : steps) {
                switch (s) {
                    case Step::Prepare:
                        Prepare();
                        break;
                    case Step::Post:
                        Post(c.code, p1, p2);
                        posted = true;
                        break;
                    case Step::NewServerClaims:
                        new_server = std::make_unique<Server>();
                        new_server->Tick();
                        break;
                }
            }
        };
        run(c.before);
        bool during_ran = false;
        old_server.board.during = [&] {
            during_ran = true;
            run(c.during);
        };
        old_server.Tick();
        if (!during_ran) {
            // It made no transfer (it saw the preparation first): the steps follow its tick.
            old_server.board.during = nullptr;
            run(c.during);
        }
        // Whatever it saw, the old server is done now: it ended at this tick or ends at the next
        // one without taking anything.
        old_server.Tick();
        EXPECT_TRUE(old_server.app.Terminated()) << "the old server goes on serving";
        run(c.after);
        ASSERT_TRUE(posted && new_server);
        ASSERT_TRUE(new_server->form->Claimed());

        // The new server takes the new command (at its claim, when it was posted before, or at
        // its next tick), once, from its own fresh state; the old server never sends it.
        new_server->Tick();
        EXPECT_EQ(Word(kCommandWord), 0);
        const auto carries_new_command = [&](const Report& r) {
            return c.code == cmdWriteDigital ? r[2] == 0xF0 : (r[3] == 33 && r[4] == 44);
        };
        for (const Report& r : old_server.board.reports) {
            EXPECT_FALSE(carries_new_command(r)) << "the old server took the new command";
        }
        int taken = 0;
        for (const Report& r : new_server->board.reports) taken += carries_new_command(r) ? 1 : 0;
        EXPECT_EQ(taken, 1) << "the new command was not taken exactly once by the new server";
        ASSERT_FALSE(new_server->board.reports.empty());
        const Report& r = new_server->board.reports.back();
        EXPECT_TRUE(carries_new_command(r));
        EXPECT_EQ(r[7], 4);
        EXPECT_EQ(r[8], 4);
        if (c.code == cmdWriteDigital) {
            EXPECT_EQ(r[3], 0) << "the old server's analog levels reached the new state";
        }
        new_server->Tick();
        EXPECT_FALSE(new_server->app.Terminated());
    }
}

TEST_F(StaleServer, EachClaimTakesATokenOfItsOwnAndTheLowByteStaysZero) {
    Prepare();
    Server first;
    first.Tick();
    const std::int32_t token = Word(kClaimToken);
    EXPECT_NE(token, 0);
    EXPECT_EQ(token & 0xFF, 0);
    Prepare();
    Server second;
    second.Tick();
    ASSERT_TRUE(second.form->Claimed());
    EXPECT_NE(Word(kClaimToken), token);
    EXPECT_EQ(Word(kClaimToken) & 0xFF, 0);
    // The first one ends at its next tick, even with no command posted.
    first.Tick();
    EXPECT_TRUE(first.app.Terminated());
    second.Tick();
    EXPECT_FALSE(second.app.Terminated());
    // A token word at its last value wraps past 0.
    Prepare();
    StoreWord(words, kClaimToken, static_cast<std::int32_t>(0xFFFFFF00u));
    Server third;
    third.Tick();
    EXPECT_EQ(Word(kClaimToken), 0x100);
}

}  // namespace
}  // namespace tavik
