/*
 * Checks what a caller of the virtual HidBackend sees while boards on a virtual bus come, go and
 * misbehave. The inherited bus_ plays the hardware: it plugs boards, sets inputs and switches
 * faults. backend_ is the side under test: it lists devices, polls for changes and opens a listed
 * device into a handle. A usual test plugs a board, opens it, moves reports through the handle and
 * compares the result with the bus's own record of that slot.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hid_backend_virtual.h"
#include "shared_memory.h"
#include "sim_test_support.h"
#include "virtual_bus.h"

namespace tavik {
namespace {

using test::OwnBusTest;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kVendor = 0x1209;

// Rounds down to whole milliseconds, so 39.9 ms counts as 39 and a check for at least 40 cannot
// pass early.
long long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class BackendTest : public OwnBusTest {
  protected:
    void SetUp() override {
        OwnBusTest::SetUp();
        backend_ = MakeVirtualBackend();
    }
    std::vector<HidDeviceInfo> Listed() {
        std::vector<HidDeviceInfo> out;
        backend_->List(out);
        return out;
    }
    // Plugs one board and opens it through the backend.
    std::unique_ptr<HidHandle> PlugAndOpen(int& slot, std::uint16_t product = 0x5500) {
        // slot is filled in before the search, so the caller has it even when the result is null.
        // The first listed device with the product id is opened; with two boards of one product,
        // that is the one listed first.
        slot = bus_.Plug(kVendor, product);
        auto devices = Listed();
        for (const auto& d : devices)
            if (d.product_id == product) return backend_->Open(d);
        return nullptr;
    }

    // Outlives the handles: those are locals of a test body, gone before the fixture is destroyed.
    std::unique_ptr<HidBackend> backend_;
};

TEST_F(BackendTest, ListsPresentBoardsInSlotOrder) {
    EXPECT_STREQ(backend_->Name(), "virtual");
    EXPECT_EQ(backend_->NotifyFd(), -1);
    EXPECT_TRUE(Listed().empty());
    const int a = bus_.Plug(kVendor, 0x5501);
    const int b = bus_.Plug(0x0BAD, 0x0F00);
    const int c = bus_.Plug(kVendor, 0x5500);
    // Leaves a gap between the two remaining boards. The expected order, 0x5501 before 0x5500,
    // follows the slots and not the product ids.
    ASSERT_TRUE(bus_.Unplug(b));
    const auto devices = Listed();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].vendor_id, kVendor);
    EXPECT_EQ(devices[0].product_id, 0x5501);
    EXPECT_EQ(devices[1].product_id, 0x5500);
    EXPECT_NE(devices[0].instance, devices[1].instance);
    // Listing again gives the same identities while nothing changes.
    const auto again = Listed();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].instance, devices[0].instance);
    EXPECT_EQ(again[1].instance, devices[1].instance);
    (void)a;
    (void)c;
}

TEST_F(BackendTest, PollReportsEveryPlugAndUnplug) {
    EXPECT_FALSE(backend_->Poll());
    const int slot = bus_.Plug(kVendor, 0x5500);
    EXPECT_TRUE(backend_->Poll());
    // Poll takes up the change it reports, so a second call with nothing new in between returns
    // false.
    EXPECT_FALSE(backend_->Poll());
    ASSERT_TRUE(bus_.SetDigitalInputs(slot, 1));  // state changes are not device changes
    EXPECT_FALSE(backend_->Poll());
    ASSERT_TRUE(bus_.Unplug(slot));
    EXPECT_TRUE(backend_->Poll());
    EXPECT_FALSE(backend_->Poll());
}

TEST_F(BackendTest, FindsABusThatAppearsLater) {
    // The server starts before anyone has created the bus.
    bus_.Close();
    VirtualBus::Remove(name_.c_str());
    // Made while no bus of this name exists. That is not an error: Poll reports no change and List
    // gives no devices.
    auto backend = MakeVirtualBackend();
    EXPECT_FALSE(backend->Poll());
    std::vector<HidDeviceInfo> out;
    backend->List(out);
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(bus_.Open(name_.c_str(), true));
    EXPECT_FALSE(backend->Poll());  // an empty new bus changes nothing
    bus_.Plug(kVendor, 0x5502);
    EXPECT_TRUE(backend->Poll());
    backend->List(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].product_id, 0x5502);
}

TEST_F(BackendTest, ABlockThatIsNotABusShowsNoBoards) {
    bus_.Close();
    VirtualBus::Remove(name_.c_str());
    SharedMemory block;
    ASSERT_EQ(block.Open(name_.c_str(), sizeof(BusLayout), Lifetime::Persistent), ShmStatus::Ok);
    auto* words = static_cast<std::uint32_t*>(block.data());
    words[0] = 0x12345678;  // magic
    words[2] = 5;           // generation
    words[4 + 0] = kSlotPresent;
    words[4 + 1] = 1;  // instance
    auto backend = MakeVirtualBackend();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(backend->Poll());
        std::vector<HidDeviceInfo> out;
        backend->List(out);
        EXPECT_TRUE(out.empty());
    }
    HidDeviceInfo info;
    info.path = "0:1";
    EXPECT_EQ(backend->Open(info), nullptr);
}

TEST_F(BackendTest, ABoardAlreadyPluggedWhenTheBusIsFirstListedIsNoChange) {
    bus_.Plug(kVendor, 0x5500);
    auto backend = MakeVirtualBackend();
    std::vector<HidDeviceInfo> out;
    // List takes in the board that is already there, so the Poll after it finds nothing newer.
    backend->List(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(backend->Poll());
}

TEST_F(BackendTest, WritesAndReadsReachTheBoard) {
    int slot;
    auto handle = PlugAndOpen(slot, 0x5503);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->InputReportLength(), kReportBytes);

    // Byte 1 is the command, byte 2 the digital outputs, bytes 3 and 4 the analog outputs, bytes 7
    // and 8 the debounce values. The bus both applies the report and logs it unchanged, so both
    // are checked.
    const std::uint8_t out[kReportBytes] = {0, bcSetOutputs, 0x42, 7, 8, 0, 0, 4, 4};
    ASSERT_EQ(handle->Write(out, sizeof out, 100), HidResult::Ok);
    BoardState state;
    ASSERT_TRUE(bus_.State(slot, state));
    EXPECT_EQ(state.digital_outputs, 0x42);
    std::uint8_t logged[1][kReportBytes];
    ASSERT_EQ(bus_.Reports(slot, logged, 1), 1);
    EXPECT_EQ(0, std::memcmp(logged[0], out, kReportBytes));

    ASSERT_TRUE(bus_.SetDigitalInputs(slot, 0x80));
    ASSERT_TRUE(bus_.SetCounter(slot, 2, 0x0304));
    // Larger than the 9-byte report and filled with 0xEE, so a write past the report's end would
    // show.
    std::array<std::uint8_t, 65> in;
    in.fill(0xEE);
    std::size_t got = 0;
    ASSERT_EQ(handle->Read(in.data(), in.size(), &got, 100), HidResult::Ok);
    EXPECT_EQ(got, kReportBytes);
    // Byte 2 is the card number plus one: product 0x5503 gives card 3, so 4. Counter 2 fills the
    // last two bytes, low byte first, so 0x0304 arrives as 0x04, 0x03.
    const std::uint8_t expected[kReportBytes] = {0, 0x80, 4, 0, 0, 0, 0, 0x04, 0x03};
    EXPECT_EQ(0, std::memcmp(in.data(), expected, kReportBytes));
    EXPECT_EQ(in[kReportBytes], 0xEE);  // nothing beyond the report

    // A short buffer receives only what fits.
    in.fill(0xEE);
    ASSERT_EQ(handle->Read(in.data(), 4, &got, 100), HidResult::Ok);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(0, std::memcmp(in.data(), expected, 4));
    EXPECT_EQ(in[4], 0xEE);
}

TEST_F(BackendTest, HandleIsGoneAfterUnplugAndAfterReplug) {
    int slot;
    auto handle = PlugAndOpen(slot);
    ASSERT_NE(handle, nullptr);
    const HidDeviceInfo before = Listed().at(0);
    ASSERT_TRUE(bus_.Unplug(slot));
    std::uint8_t buffer[kReportBytes] = {};
    std::size_t got = 5;
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 50), HidResult::Gone);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(handle->Write(buffer, sizeof buffer, 50), HidResult::Gone);

    // Plugged back into the same slot it is a new device: the old handle and info stay dead.
    ASSERT_EQ(bus_.Plug(kVendor, 0x5500), slot);
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 50), HidResult::Gone);
    EXPECT_EQ(backend_->Open(before), nullptr);
    const auto after = Listed();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].instance, before.instance);
    auto fresh = backend_->Open(after[0]);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->Read(buffer, sizeof buffer, &got, 50), HidResult::Ok);
}

TEST_F(BackendTest, OpenRefusesPathsThatNameNoBoard) {
    int slot;
    // The handle is dropped at once but the board stays plugged, so the refusals below are not due
    // to an empty bus.
    ASSERT_NE(PlugAndOpen(slot), nullptr);
    const std::string good = Listed().at(0).path;
    // A path is slot and instance joined by a colon. The list tries missing parts, a negative
    // slot, slot 8 where the last is 7, instances the board does not have, text after a good path,
    // and 2147483648, one more than a 32-bit int holds.
    for (const std::string& path :
         std::vector<std::string>{"", "x", "0", "0:", ":1", "-1:1", "8:1", "0:0", "0:99",
                                  good + "x", good + ":1", "2147483648:1"}) {
        SCOPED_TRACE(path);
        HidDeviceInfo info;
        info.path = path;
        EXPECT_EQ(backend_->Open(info), nullptr);
    }
}

TEST_F(BackendTest, FaultsReachTheCaller) {
    int slot;
    auto handle = PlugAndOpen(slot);
    ASSERT_NE(handle, nullptr);
    std::uint8_t buffer[kReportBytes];
    std::memset(buffer, 0xEE, sizeof buffer);
    std::size_t got = 5;
    ASSERT_TRUE(bus_.SetFault(slot, Fault::ReadFail, true));
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 50), HidResult::Failed);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer[2], 0xEE);  // unchanged on failure
    // ReadFail is still on, but it does not stop writes; they fail through a switch of their own.
    ASSERT_TRUE(bus_.SetFault(slot, Fault::WriteFail, true));
    const std::uint8_t out[kReportBytes] = {0, bcSetOutputs, 1, 0, 0, 0, 0, 4, 4};
    EXPECT_EQ(handle->Write(out, sizeof out, 50), HidResult::Failed);
}

// A read that times out takes its bound (not much less, not much more) and changes nothing.
TEST_F(BackendTest, TimeoutFaultAndSlowAnswersAreBounded) {
    int slot;
    auto handle = PlugAndOpen(slot);
    ASSERT_NE(handle, nullptr);
    std::uint8_t buffer[kReportBytes];
    std::memset(buffer, 0xEE, sizeof buffer);
    std::size_t got = 5;

    ASSERT_TRUE(bus_.SetFault(slot, Fault::ReadTimeout, true));
    auto start = Clock::now();
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 40), HidResult::TimedOut);
    long long took = MillisSince(start);
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer[2], 0xEE);
    // Off again, so the next timeout can only come from the answer delay.
    ASSERT_TRUE(bus_.SetFault(slot, Fault::ReadTimeout, false));

    // A board slower than the bound: the call still ends at the bound.
    ASSERT_TRUE(bus_.SetAnswerDelay(slot, 30u * 1000 * 1000));
    start = Clock::now();
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 40), HidResult::TimedOut);
    took = MillisSince(start);
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(buffer[2], 0xEE);
    const std::uint8_t out[kReportBytes] = {0, bcSetOutputs, 1, 0, 0, 0, 0, 4, 4};
    start = Clock::now();
    EXPECT_EQ(handle->Write(out, sizeof out, 40), HidResult::TimedOut);
    EXPECT_LT(MillisSince(start), 2000);

    // A board that answers within the bound: the call takes the delay and succeeds.
    ASSERT_TRUE(bus_.SetAnswerDelay(slot, 30 * 1000));
    start = Clock::now();
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, &got, 1000), HidResult::Ok);
    EXPECT_GE(MillisSince(start), 30);
    EXPECT_EQ(got, kReportBytes);
    EXPECT_EQ(buffer[2], 1);
}

}  // namespace
}  // namespace tavik
