// The HID controller against in-test backends: list order over several backends, appended and
// dropped devices, check-out and release, change detection, bounded and safe reads and writes.
#include "hid_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_backend.h"

namespace tavik {
namespace {

using test::FakeBackend;
using test::FakeDevice;

// The instance name is copied, so a record stays readable after its device has left the
// controller's list.
struct Offer {
    std::string instance;
    int index;
};

// A controller over two fake backends (a "real" one first, a "virtual" one last) that records
// the offers of each enumeration and the change events.
class ControllerTest : public ::testing::Test {
  protected:
    // The controller takes over both backends. The raw pointers kept here let a test plug and
    // unplug devices for as long as the controller lives.
    void Make() {
        auto r = std::make_unique<FakeBackend>("real");
        auto v = std::make_unique<FakeBackend>("virtual");
        real = r.get();
        virt = v.get();
        std::vector<std::unique_ptr<HidBackend>> list;
        list.push_back(std::move(r));
        list.push_back(std::move(v));
        controller = std::make_unique<HidController>(std::move(list));
        controller->SetOnEnumerate([this](HidDevice& d, int idx) {
            offers.push_back({d.Info().instance, idx});
            // The device is checked out inside the handler, by the index it was offered with. A
            // refused check-out leaves taken null, which is how tests notice it.
            if (take_instance == d.Info().instance) taken = controller->CheckOutByIndex(idx);
            return stop_after_first ? false : true;
        });
    }
    // This is separate from Make so that a test can plug devices in first. Attaching raises the
    // change event once by itself, so the count starts at 1 for the tests that follow.
    void Attach() {
        controller->SetOnDeviceChange([this] { ++changes; });
    }
    std::vector<std::string> Enumerate() {
        offers.clear();
        controller->Enumerate();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < offers.size(); ++i) {
            names.push_back(offers[i].instance);
            // The offered index must lead to the same device through At, since handlers use it for
            // the check-out.
            EXPECT_EQ(controller->At(static_cast<std::size_t>(offers[i].index))->Info().instance,
                      offers[i].instance);
        }
        return names;
    }

    FakeBackend* real = nullptr;
    FakeBackend* virt = nullptr;
    std::unique_ptr<HidController> controller;
    std::vector<Offer> offers;
    std::string take_instance;
    HidDevice* taken = nullptr;
    bool stop_after_first = false;
    int changes = 0;
};

using Names = std::vector<std::string>;

TEST_F(ControllerTest, ListsRealBackendsFirstInTheirOrderWithIndices) {
    Make();
    // The virtual device is plugged first, yet it is listed last: the order of the backends
    // decides, not the order of plugging.
    virt->Plug("v1", 1, 2);
    real->Plug("r1", 3, 4);
    real->Plug("r2", 5, 6);
    Attach();
    EXPECT_EQ(changes, 1);  // raised once on attaching
    EXPECT_EQ(Enumerate(), (Names{"r1", "r2", "v1"}));
    for (std::size_t i = 0; i < offers.size(); ++i) EXPECT_EQ(offers[i].index, static_cast<int>(i));
    ASSERT_EQ(controller->Count(), 3u);
    EXPECT_EQ(controller->At(0)->VendorID(), 3);
    EXPECT_EQ(controller->At(0)->ProductID(), 4);
}

TEST_F(ControllerTest, AttachingRaisesOnceEvenWithNothingPresent) {
    Make();
    Attach();
    EXPECT_EQ(changes, 1);
    // The look finds the same empty set as before, so no second event comes.
    controller->DeviceChange();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(Enumerate().empty());
}

TEST_F(ControllerTest, NewDevicesAreAppendedAndPresentOnesKeepTheirPlaces) {
    Make();
    real->Plug("a", 1, 1);
    real->Plug("b", 1, 2);
    Attach();
    // The backend now lists x, a, b, but the controller keeps a and b where they were and puts x
    // behind them, followed by v from the other backend.
    real->Plug("x", 1, 3, /*at=*/0);  // the backend lists it first
    virt->Plug("v", 1, 4);
    controller->DeviceChange();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(Enumerate(), (Names{"a", "b", "x", "v"}));
    real->Unplug("a");
    controller->DeviceChange();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(Enumerate(), (Names{"b", "x", "v"}));
    // Once a is gone the later devices move up, so b has index 0 instead of 1. An index kept from
    // before a change may name another device.
    EXPECT_EQ(offers[0].index, 0);
}

TEST_F(ControllerTest, ChangeIsRaisedOnlyWhenTheSetDiffers) {
    Make();
    real->Plug("a", 1, 1);
    Attach();
    controller->DeviceChange();
    controller->DeviceChange();
    EXPECT_EQ(changes, 1);
    // Gone and replaced within one look: another instance, so the set differs.
    real->Unplug("a");
    real->Plug("a2", 1, 1);
    controller->DeviceChange();
    EXPECT_EQ(changes, 2);
    // The same instance name on another backend is another device.
    virt->Plug("a2", 1, 1);
    controller->DeviceChange();
    EXPECT_EQ(changes, 3);
    // Both entries have the same name. They are told apart by their backend, and the real one
    // still comes first.
    EXPECT_EQ(Enumerate(), (Names{"a2", "a2"}));
}

TEST_F(ControllerTest, CheckOutReleaseAndTakeAgain) {
    Make();
    auto a = real->Plug("a", 1, 1);
    auto b = real->Plug("b", 1, 2);
    Attach();
    take_instance = "b";
    Enumerate();
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(taken->CheckedOut());
    EXPECT_EQ(taken->Info().instance, "b");
    // The untaken device was opened to be offered and closed again; the taken one stays open.
    EXPECT_EQ(a->open_handles, 0);
    EXPECT_EQ(b->open_handles, 1);
    // A checked-out device cannot be checked out twice, nor can an index out of range.
    EXPECT_EQ(controller->CheckOutByIndex(1), nullptr);
    EXPECT_EQ(controller->CheckOutByIndex(2), nullptr);
    EXPECT_EQ(controller->CheckOutByIndex(-1), nullptr);

    controller->CheckIn(taken);
    EXPECT_EQ(b->open_handles, 0);
    take_instance = "b";
    // The pointer from the first round is cleared, so the check below passes only if the device
    // was taken anew.
    taken = nullptr;
    EXPECT_EQ(Enumerate(), (Names{"a", "b"}));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(b->open_handles, 1);
}

TEST_F(ControllerTest, GoneCheckedOutDeviceStaysListedUntilReleased) {
    Make();
    real->Plug("a", 1, 1);
    auto b = real->Plug("b", 1, 2);
    Attach();
    take_instance = "a";
    Enumerate();
    ASSERT_NE(taken, nullptr);
    // The pointer stays usable because the controller keeps a checked-out device until it is
    // handed back. After CheckIn below it must not be used any more.
    HidDevice* held = taken;
    real->Unplug("a");
    controller->DeviceChange();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(controller->Count(), 2u);  // still listed, unplugged
    EXPECT_FALSE(held->Plugged());
    EXPECT_FALSE(held->IsOpen());
    take_instance.clear();
    EXPECT_EQ(Enumerate(), (Names{"b"}));  // not offered
    // The unplugged device still holds place 0, so b keeps index 1 even though it is the only one
    // offered.
    EXPECT_EQ(offers[0].index, 1);
    // Reads and writes on it fail without reaching any device.
    std::uint8_t buf[65] = {};
    std::size_t n = 0;
    EXPECT_FALSE(held->WriteReport(buf, 9, &n));
    EXPECT_FALSE(held->ReadReport(buf, sizeof buf, 9, &n));
    controller->CheckIn(held);
    EXPECT_EQ(controller->Count(), 1u);  // forgotten
    EXPECT_EQ(controller->At(0)->Info().instance, "b");
    EXPECT_EQ(b->open_handles, 0);
}

TEST_F(ControllerTest, DeviceThatCannotBeOpenedIsNeverOffered) {
    Make();
    auto a = real->Plug("a", 1, 1);
    a->openable = false;
    real->Plug("b", 1, 2);
    Attach();
    EXPECT_EQ(Enumerate(), (Names{"b"}));
    // A device that cannot be opened is skipped but stays in the list, so b is offered with index
    // 1 and not 0.
    EXPECT_EQ(offers[0].index, 1);
    a->openable = true;
    // No DeviceChange is needed: each enumeration tries to open the device again, so it is offered
    // as soon as that works.
    EXPECT_EQ(Enumerate(), (Names{"a", "b"}));
}

// A board another holder has claimed (another server, perhaps of another account) is offered but
// never checked out, and says why; once that holder lets go it is taken as any other.
TEST_F(ControllerTest, DeviceClaimedByAnotherHolderIsNotCheckedOut) {
    Make();
    auto a = real->Plug("a", 1, 1);
    a->claimed_elsewhere = true;
    Attach();
    take_instance = "a";
    EXPECT_EQ(Enumerate(), (Names{"a"}));
    EXPECT_EQ(taken, nullptr);
    EXPECT_TRUE(controller->At(0)->ClaimRefused());
    EXPECT_FALSE(controller->At(0)->CheckedOut());
    // The handle opened for the offer is closed again after the refused claim.
    EXPECT_EQ(a->open_handles, 0);
    a->claimed_elsewhere = false;
    // The claim is tried afresh in the next enumeration, without a device change in between.
    Enumerate();
    ASSERT_NE(taken, nullptr);
    EXPECT_FALSE(taken->ClaimRefused());
    EXPECT_EQ(a->open_handles, 1);
}

TEST_F(ControllerTest, HandlerAnsweringFalseStopsTheOffers) {
    Make();
    auto a = real->Plug("a", 1, 1);
    auto b = real->Plug("b", 1, 2);
    Attach();
    stop_after_first = true;
    EXPECT_EQ(Enumerate(), (Names{"a"}));
    EXPECT_EQ(a->open_handles, 0);
    // The second device was not even opened, so the stop takes effect before the next one is
    // prepared for its offer.
    EXPECT_EQ(b->opens, 0);
}

// Reads and writes of one checked-out device.
class DeviceIoTest : public ControllerTest {
  protected:
    // Each test starts with the board checked out in taken, and uses dev to script what the board
    // answers.
    void SetUp() override {
        Make();
        dev = real->Plug("board", 0x1209, 0x5500);
        Attach();
        take_instance = "board";
        Enumerate();
        ASSERT_NE(taken, nullptr);
    }
    std::shared_ptr<FakeDevice> dev;
};

TEST_F(DeviceIoTest, WriteSendsTheGivenBytesWithinTheBound) {
    const std::uint8_t report[9] = {0, 5, 0x81, 0, 0, 0, 0, 4, 4};
    std::size_t written = 0;
    EXPECT_TRUE(taken->WriteReport(report, 9, &written));
    EXPECT_EQ(written, 9u);
    ASSERT_EQ(dev->written.size(), 1u);
    EXPECT_EQ(dev->written[0], std::vector<std::uint8_t>(report, report + 9));
    EXPECT_EQ(dev->last_timeout_ms, HidController::kDefaultIoTimeoutMs);
    EXPECT_GT(dev->last_timeout_ms, 0);

    dev->write_result = HidResult::TimedOut;
    EXPECT_FALSE(taken->WriteReport(report, 9, &written));
    // The count is written on failure too: it still held 9 from the first write and has to become
    // 0.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(taken->LastResult(), HidResult::TimedOut);
}

TEST_F(DeviceIoTest, ReadFillsFromTheFirstByte) {
    dev->input = {0, 0x91, 1, 200, 7, 0x34, 0x12, 0, 1};
    EXPECT_EQ(taken->InputReportLength(), 9u);
    std::uint8_t buf[65];
    // The filler shows where the read stops: byte 9, the first one behind the report, must still
    // be 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    std::size_t got = 0;
    EXPECT_TRUE(taken->ReadReport(buf, sizeof buf, taken->InputReportLength(), &got));
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 9), dev->input);
    EXPECT_EQ(buf[9], 0xAA);
    // The backend is offered room for the 9 bytes of the report, not for the whole 65-byte buffer.
    EXPECT_EQ(dev->last_read_capacity, 9u);
    EXPECT_EQ(dev->last_timeout_ms, HidController::kDefaultIoTimeoutMs);
}

TEST_F(DeviceIoTest, LongerReportIsCutToTheBuffer) {
    // The device now announces reports of 100 bytes, 35 more than the buffer holds.
    dev->input_length = 100;
    dev->input.resize(100);
    for (std::size_t i = 0; i < 100; ++i) dev->input[i] = static_cast<std::uint8_t>(i + 1);
    struct {
        std::uint8_t buf[65];
        // The guard lies directly behind the buffer. An uncut report would spill 35 bytes into
        // these 64 and spoil the pattern.
        std::uint8_t guard[64];
    } mem;
    std::memset(mem.guard, 0x5C, sizeof mem.guard);
    std::size_t got = 0;
    EXPECT_TRUE(taken->ReadReport(mem.buf, sizeof mem.buf, taken->InputReportLength(), &got));
    EXPECT_EQ(got, 65u);
    EXPECT_LE(dev->last_read_capacity, 65u);
    // The report counts up from 1, so the buffer must hold 1 to 65: the front of the report is
    // kept and its end is dropped.
    for (std::size_t i = 0; i < 65; ++i) EXPECT_EQ(mem.buf[i], i + 1) << i;
    for (std::uint8_t g : mem.guard) EXPECT_EQ(g, 0x5C);
}

TEST_F(DeviceIoTest, FailedOrTimedOutReadLeavesTheBufferUnchanged) {
    dev->scribble_on_failure = true;  // even a backend that writes before failing
    for (HidResult r : {HidResult::Failed, HidResult::TimedOut, HidResult::Gone}) {
        dev->read_result = r;
        std::uint8_t buf[65];
        std::memset(buf, 0x42, sizeof buf);
        // A start value other than 0 shows that the failed read sets the count itself.
        std::size_t got = 7;
        EXPECT_FALSE(taken->ReadReport(buf, sizeof buf, 9, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(taken->LastResult(), r);
        for (std::uint8_t b : buf) ASSERT_EQ(b, 0x42);
    }
}

TEST_F(DeviceIoTest, ZeroLengthReadReadsNothing) {
    dev->input_length = 0;
    std::uint8_t buf[65] = {1, 2, 3};
    std::size_t got = 0;
    // A report length of 0 counts as a failed read, not as a success with no bytes, and the buffer
    // keeps its contents.
    EXPECT_FALSE(taken->ReadReport(buf, sizeof buf, taken->InputReportLength(), &got));
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
}

TEST(HidController, OwnBoundIsPassedToEveryTransfer) {
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend* b = backend.get();
    auto dev = b->Plug("d", 1, 1);
    std::vector<std::unique_ptr<HidBackend>> list;
    list.push_back(std::move(backend));
    // The second argument replaces the default time limit with 17 ms, which has to reach the
    // backend in both directions.
    HidController c(std::move(list), 17);
    HidDevice* taken = nullptr;
    c.SetOnEnumerate([&](HidDevice&, int idx) {
        taken = c.CheckOutByIndex(idx);
        return true;
    });
    c.SetOnDeviceChange([] {});
    c.Enumerate();
    ASSERT_NE(taken, nullptr);
    std::uint8_t buf[9] = {};
    std::size_t n = 0;
    taken->WriteReport(buf, 9, &n);
    EXPECT_EQ(dev->last_timeout_ms, 17);
    // The value left by the write is wiped, so the 17 found below must come from the read.
    dev->last_timeout_ms = -1;
    taken->ReadReport(buf, sizeof buf, 9, &n);
    EXPECT_EQ(dev->last_timeout_ms, 17);
    EXPECT_EQ(c.Backends().size(), 1u);
}

}  // namespace
}  // namespace tavik
