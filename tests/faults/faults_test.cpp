// Faults from outside, against real servers and virtual boards: servers killed in the middle of a
// board transfer, a board pulled out during a read, two applications on one card, and an
// application that ends without CloseDevice. Each case checks that no call hangs, that the
// system serves again afterwards, and that the board is only ever driven from one server's
// state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "TavikD.h"
#include "faults_support.h"
#include "process_probe.h"

namespace tavik::faults {
namespace {

class Faults : public BoardsFixture {
  protected:
    void TearDown() override {
        CloseDevice();
        BoardsFixture::TearDown();
    }
};

TEST_F(Faults, ServerKilledInTheMiddleOfABoardTransferIsNoticedAndTheCardServesAgain) {
    enum class Transfer { Write, Read };
    for (const Transfer transfer : {Transfer::Write, Transfer::Read}) {
        SCOPED_TRACE(transfer == Transfer::Write ? "write" : "read");
        const int slot = Plug(0);
        ASSERT_EQ(OpenDevice(0), 0);
        OutputAllAnalog(11, 22);
        const long server = FindServerChild(0);
        ASSERT_GT(server, 0);
        // The board takes 45 ms to answer: the kill lands while the server waits for it.
        ASSERT_TRUE(bus.SetAnswerDelay(slot, 45000));
        const std::uint32_t reports = ReportCount(slot);
        const std::uint32_t reads = Reads(slot);
        std::atomic<bool> killed_in_transfer{false};
        std::thread killer([&] {
            const bool started = WaitUntil([&] {
                return transfer == Transfer::Write ? ReportCount(slot) != reports
                                                   : Reads(slot) != reads;
            });
            if (started) killed_in_transfer = KillAndAwaitEnd(server, 2000);
        });
        std::int32_t values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const std::int64_t took = ElapsedMicros([&] {
            if (transfer == Transfer::Write) {
                WriteAllDigital(0x5A);
            } else {
                ReadAll(values);
            }
        });
        killer.join();
        ASSERT_TRUE(killed_in_transfer);
        EXPECT_LT(took, kNoticedMicros);
        if (transfer == Transfer::Read) {
            for (const std::int32_t v : values) EXPECT_EQ(v, 0);
        }
        // The card counts as not started: nothing waits, reads give 0.
        EXPECT_LT(ElapsedMicros([&] { ReadAll(values); }), kNoWaitMicros);
        for (const std::int32_t v : values) EXPECT_EQ(v, 0);

        // Opened again, a new server serves it from a fresh output state.
        ASSERT_TRUE(bus.SetAnswerDelay(slot, 0));
        ASSERT_EQ(OpenDevice(0), 0);
        WriteAllDigital(0x3C);
        const BoardState s = State(slot);
        EXPECT_EQ(s.digital_outputs, 0x3C);
        EXPECT_EQ(s.analog_outputs[0], 0);
        EXPECT_EQ(s.analog_outputs[1], 0);
        CloseDevice();
        bus.UnplugAll();
    }
}

TEST_F(Faults, BoardPulledOutDuringAReadLeavesTheServerServing) {
    const int slot = Plug(0);
    ASSERT_TRUE(bus.SetAnalogInput(slot, 1, 99));
    ASSERT_EQ(OpenDevice(0), 0);
    WriteAllDigital(0x21);
    ASSERT_TRUE(bus.SetAnswerDelay(slot, 45000));
    const std::uint32_t reads = Reads(slot);
    std::thread puller([&] {
        if (WaitUntil([&] { return Reads(slot) != reads; })) bus.Unplug(slot);
    });
    std::int32_t values[8] = {};
    EXPECT_LT(ElapsedMicros([&] { ReadAll(values); }), kNoticedMicros);
    puller.join();
    ASSERT_FALSE(bus.Present(slot));

    // No board: calls are still taken promptly, reads repeat the last report, the address
    // stays the last one read.
    EXPECT_LT(ElapsedMicros([] { WriteAllDigital(0x07); }), kNoticedMicros);
    ReadAll(values);
    EXPECT_EQ(values[1], 1);
    EXPECT_EQ(values[2], 99);
    EXPECT_EQ(OpenDevice(0), 0);

    // Plugged in again: the server takes it, and the kept output state goes out whole.
    const int again = Plug(0);
    ASSERT_TRUE(bus.SetAnalogInput(again, 1, 7));
    ASSERT_TRUE(WaitUntil([&] {
        ReadAll(values);
        return values[2] == 7;
    })) << "the replugged board was not taken";
    SetDigitalChannel(8);
    EXPECT_EQ(State(again).digital_outputs, 0x87);
}

TEST_F(Faults, TwoApplicationsOnOneCardNeverDriveTheBoardFromTwoServers) {
    const int slot = Plug(0);
    ASSERT_EQ(OpenDevice(0), 0);
    // This application's server carries analog levels 11 and 22; the other one's carries 0 and 0.
    OutputAllAnalog(11, 22);
    const long first = FindServerChild(0);
    ASSERT_GT(first, 0);
    const std::uint32_t before = ReportCount(slot);

    OtherApp other({"open", "0", "write", "0x80", "hold"});
    ASSERT_EQ(other.Line(), "open 0");
    ASSERT_EQ(other.Line(), "written");
    ASSERT_EQ(other.Line(), "holding");
    // The first server gives the card up at its next tick.
    EXPECT_TRUE(WaitUntil([&] { return Ended(first); })) << "two servers serve one card";

    // This application goes on: each call returns in time, and whatever serves it, the board
    // never again sees the first server's state.
    for (const std::int32_t v : {0x01, 0x02, 0x04}) {
        EXPECT_LT(ElapsedMicros([&] { WriteAllDigital(v); }), kNoticedMicros);
        std::int32_t values[8];
        EXPECT_LT(ElapsedMicros([&] { ReadAll(values); }), kNoticedMicros);
    }
    const auto reports = ReportsSince(slot, before);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front()[2], 0x80);
    for (const auto& r : reports) {
        EXPECT_EQ(r[3], 0) << "a report from the first server's state";
        EXPECT_EQ(r[4], 0) << "a report from the first server's state";
    }
    // Opening again takes the card back with a server of this application's own.
    EXPECT_GE(OpenDevice(0), -1);
    WriteAllDigital(0x44);
    EXPECT_EQ(State(slot).digital_outputs, 0x44);
}

// Nobody can reach the servers of an application that has ended (another application starts
// servers of its own), so they end too, and a caller that captures the application's output
// sees it end. The next application then has the card to itself.
TEST_F(Faults, ServersOfAnApplicationThatEndedWithoutCloseEndTooAndTheNextOneServes) {
    enum class End { Returns, Killed };
    for (const End end : {End::Returns, End::Killed}) {
        SCOPED_TRACE(end == End::Returns ? "returns without CloseDevice" : "killed");
        const int slot = Plug(0);
        std::vector<std::string> steps = {"open",  "0",    "analog", "11", "22",
                                          "write", "0x0F", "server", "0"};
        if (end == End::Killed) steps.push_back("hold");
        OtherApp old_app(steps, /*capture_stderr=*/true);
        ASSERT_EQ(old_app.Line(), "open 0");
        ASSERT_EQ(old_app.Line(), "analog");
        ASSERT_EQ(old_app.Line(), "written");
        const std::string server_line = old_app.Line();
        ASSERT_EQ(server_line.rfind("server ", 0), 0u) << server_line;
        const long old_server = std::atol(server_line.c_str() + 7);
        ASSERT_GT(old_server, 0);
        if (end == End::Killed) {
            ASSERT_EQ(old_app.Line(), "holding");
            old_app.Kill();
        } else {
            ASSERT_EQ(old_app.Wait(), 0);
        }
        EXPECT_TRUE(WaitUntil([&] { return Ended(old_server); })) << "the left server runs on";
        EXPECT_TRUE(old_app.ReadToEnd()) << "the application's output stays open";

        const std::uint32_t before = ReportCount(slot);
        ASSERT_EQ(OpenDevice(0), 0);
        for (std::int32_t v = 0; v < 24; ++v) {
            WriteAllDigital(v);
            ASSERT_EQ(State(slot).digital_outputs, v);
        }
        // Every report since the new open came from the new server's state, in order.
        const auto reports = ReportsSince(slot, before);
        ASSERT_EQ(reports.size(), 24u);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i][2], i);
            EXPECT_EQ(reports[i][3], 0) << "a report from the left server";
            EXPECT_EQ(reports[i][4], 0) << "a report from the left server";
        }
        CloseDevice();
        bus.UnplugAll();
    }
}

}  // namespace
}  // namespace tavik::faults
