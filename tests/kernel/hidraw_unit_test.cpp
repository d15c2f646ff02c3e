// The hidraw backend's parts that need no kernel: uevent and report descriptor parsing, listing
// a sysfs tree, and the handle's draining and placement over a datagram socket that stands in
// for the node (one report per read, like hidraw).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hid_backend_hidraw.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using hidraw::HidId;
using hidraw::ReportLayout;

TEST(HidIdParsing, Table) {
    struct Case {
        const char* uevent;
        bool ok;
        HidId id;
    };
    const Case cases[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:00001209:00005500\nHID_NAME=x\n",
         true,
         {3, 0x1209, 0x5500}},
        {"HID_ID=0005:0000abcd:0000EF01", true, {5, 0xABCD, 0xEF01}},
        {"HID_NAME=a\nHID_ID=0018:00000000:00005503\n", true, {0x18, 0, 0x5503}},
        {"HID_NAME=a\n", false, {}},
        {"XHID_ID=0003:00001209:00005500\n", false, {}},
        {"HID_IDX=0003:00001209:00005500\n", false, {}},
        {"HID_ID=0003:00001209\n", false, {}},
        {"HID_ID=0003::00005500\n", false, {}},
        {"HID_ID=0003:0000120g:00005500\n", false, {}},
        {"HID_ID=0003:00011209:00005500\n", false, {}},  // vendor above 16 bits
        {"HID_ID=0003:00001209:00015500\n", false, {}},  // product above 16 bits
        {"HID_ID=0003:00001209:\n", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uevent);
        HidId id{99, 99, 99};
        EXPECT_EQ(hidraw::ParseHidId(c.uevent, &id), c.ok);
        if (c.ok) {
            EXPECT_EQ(id.bus, c.id.bus);
            EXPECT_EQ(id.vendor, c.id.vendor);
            EXPECT_EQ(id.product, c.id.product);
        }
    }
}

TEST(ReportDescriptor, BoardAndNumberedLayouts) {
    // The board: 8 input bytes and 8 output bytes, no report IDs.
    const std::uint8_t board[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                  0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01,
                                  0x81, 0x02, 0x95, 0x08, 0x09, 0x01, 0x91, 0x02, 0xC0};
    ReportLayout layout{0, true};
    ASSERT_TRUE(hidraw::ParseReportDescriptor(board, sizeof board, &layout));
    EXPECT_EQ(layout.input_length, 9u);
    EXPECT_FALSE(layout.numbered);

    // Report 1 has 3 input bytes, report 2 has 12 bits + 20 bits = 4 bytes; a long output
    // report and a long item must not count; push/pop restore the size and count.
    const std::uint8_t numbered[] = {
        0x85, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02,  // id 1: 3 x 8 bits in
        0xA4,                                            // push
        0x95, 0x40, 0x91, 0x02,                          // 64 bytes out
        0xB4,                                            // pop: size 8, count 3
        0x85, 0x02, 0x75, 0x04, 0x81, 0x02,              // id 2: 3 x 4 bits in
        0x75, 0x01, 0x95, 0x14, 0x81, 0x02,              // 20 x 1 bit in
        0xFE, 0x02, 0x10, 0xAA, 0xBB,                    // long item
    };
    ASSERT_TRUE(hidraw::ParseReportDescriptor(numbered, sizeof numbered, &layout));
    EXPECT_EQ(layout.input_length, 5u);
    EXPECT_TRUE(layout.numbered);
}

TEST(ReportDescriptor, MalformedIsRefusedAndLeavesLayout) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x75, 0x08, 0x96, 0x08},  // two data bytes announced, one there
        {0x27, 0xFF, 0xFF},        // four data bytes announced, two there
        {0xFE, 0x05, 0x10, 0x00},  // long item longer than the rest
        {0xB4},                    // pop without push
        {0x85, 0x00},              // report ID 0 is reserved
    };
    for (const auto& descriptor : bad) {
        ReportLayout layout{42, true};
        EXPECT_FALSE(hidraw::ParseReportDescriptor(descriptor.data(), descriptor.size(), &layout));
        EXPECT_EQ(layout.input_length, 42u);
        EXPECT_TRUE(layout.numbered);
    }
}

class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavik-hidraw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "class/hidraw");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A HID device with one hidraw child, linked from class/hidraw as the kernel does.
    void AddDevice(const std::string& hid_name, const std::string& node, const std::string& hid_id,
                   bool devname = true) {
        fs::path hid = root_ / "devices/virtual/misc/uhid" / hid_name;
        fs::path raw = hid / "hidraw" / node;
        fs::create_directories(raw);
        std::ofstream(hid / "uevent") << "DRIVER=hid-generic\n" << hid_id << "\nHID_NAME=board\n";
        std::ofstream(raw / "uevent") << "MAJOR=240\nMINOR=0\n"
                                      << (devname ? "DEVNAME=" + node + "\n" : std::string());
        fs::create_directory_symlink("../..", raw / "device");
        fs::create_directory_symlink(raw, root_ / "class/hidraw" / node);
    }

    fs::path root_;
};

TEST_F(FakeSysfs, ListsIdentifiedDevicesInMinorOrder) {
    AddDevice("0003:1209:5501.0003", "hidraw10", "HID_ID=0003:00001209:00005501", false);
    AddDevice("0003:1209:5500.0001", "hidraw2", "HID_ID=0003:00001209:00005500");
    AddDevice("0003:1209:5502.0002", "hidraw3", "HID_ID=garbage");
    std::vector<HidDeviceInfo> list{HidDeviceInfo{}};  // a stale entry must go
    hidraw::ListDevices(root_.string(), "/devroot", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "/devroot/hidraw2");
    EXPECT_EQ(list[0].vendor_id, 0x1209);
    EXPECT_EQ(list[0].product_id, 0x5500);
    EXPECT_EQ(list[0].instance,
              fs::canonical(root_ / "devices/virtual/misc/uhid/0003:1209:5500.0001/hidraw/hidraw2")
                  .string());
    EXPECT_EQ(list[1].path, "/devroot/hidraw10");  // no DEVNAME: the entry's own name
    EXPECT_EQ(list[1].product_id, 0x5501);
    EXPECT_NE(list[0].instance, list[1].instance);
}

// Only the boards are listed, by the ids sysfs gives: no other device's node is ever opened.
TEST_F(FakeSysfs, ListsOnlyTheBoardsWhenAskedTo) {
    AddDevice("0003:046D:C31C.0001", "hidraw0", "HID_ID=0003:0000046D:0000C31C");  // a keyboard
    AddDevice("0003:1209:5502.0002", "hidraw1", "HID_ID=0003:00001209:00005502");
    AddDevice("0003:1209:5504.0003", "hidraw2", "HID_ID=0003:00001209:00005504");
    AddDevice("0003:1209:54FF.0004", "hidraw3", "HID_ID=0003:00001209:000054FF");
    AddDevice("0003:1208:5500.0005", "hidraw4", "HID_ID=0003:00001208:00005500");
    AddDevice("0003:1209:5500.0006", "hidraw5", "HID_ID=0003:00001209:00005500");
    const hidraw::BoardIds boards{0x1209, 0x5500, 0x5503};
    std::vector<HidDeviceInfo> list;
    hidraw::ListDevices(root_.string(), "/devroot", list, &boards);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "/devroot/hidraw1");
    EXPECT_EQ(list[1].path, "/devroot/hidraw5");
    hidraw::ListDevices(root_.string(), "/devroot", list);
    EXPECT_EQ(list.size(), 6u) << "without a filter every identified device is listed";
}

TEST_F(FakeSysfs, MissingClassDirectoryListsNothing) {
    std::vector<HidDeviceInfo> list{HidDeviceInfo{}};
    hidraw::ListDevices((root_ / "nowhere").string(), "/dev", list);
    EXPECT_TRUE(list.empty());
}

using Bytes = std::vector<std::uint8_t>;

// A socket pair: the handle gets one end (as the node), the test plays the device on the other.
class NodeStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        node_ = fds[0];
        device_ = fds[1];
    }
    void TearDown() override {
        if (device_ >= 0) close(device_);
    }
    std::unique_ptr<HidHandle> Open(ReportLayout layout = {}) {
        auto handle = hidraw::MakeHandle(node_, layout);
        node_ = -1;
        return handle;
    }
    void Send(const Bytes& report) {
        ASSERT_EQ(send(device_, report.data(), report.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(report.size()));
    }
    // An input report of the board whose counter 1 is `count`.
    static Bytes Input(std::uint16_t count) {
        return {0x10,
                1,
                7,
                8,
                static_cast<std::uint8_t>(count & 0xFF),
                static_cast<std::uint8_t>(count >> 8),
                0,
                0};
    }
    static int Count(const std::array<std::uint8_t, 65>& buffer) {
        return buffer[5] | (buffer[6] << 8);
    }

    int node_ = -1;
    int device_ = -1;
};

TEST_F(NodeStandIn, ReadTakesNewestQueuedAndPutsReportIdFirst) {
    auto handle = Open();
    EXPECT_EQ(handle->InputReportLength(), 9u);
    for (std::uint16_t i = 1; i <= 3; ++i) Send(Input(i));
    std::array<std::uint8_t, 65> buffer;
    buffer.fill(0xEE);
    std::size_t got = 0;
    ASSERT_EQ(handle->Read(buffer.data(), 9, &got, 1000), HidResult::Ok);
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 9), Input(3));
    EXPECT_EQ(buffer[9], 0xEE);  // nothing past the capacity given

    // The queue is empty now: the next read waits for the next report.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Send(Input(4));
    });
    ASSERT_EQ(handle->Read(buffer.data(), 9, &got, 5000), HidResult::Ok);
    later.join();
    EXPECT_EQ(Count(buffer), 4);
}

// The hidraw driver's queue holds 63 reports (a ring of 64 entries, one kept free); the figure is
// the kernel's, written out here rather than taken from the code under test.
constexpr std::uint16_t kKernelQueue = 63;

TEST_F(NodeStandIn, FullQueueWaitsForAFreshReport) {
    // The kernel drops new reports while its queue is full, so the newest of a full queue can be
    // old; the read waits for the next one then.
    auto handle = Open();
    for (std::uint16_t i = 1; i <= kKernelQueue; ++i) Send(Input(i));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Send(Input(1000));
    });
    std::array<std::uint8_t, 65> buffer{};
    std::size_t got = 0;
    ASSERT_EQ(handle->Read(buffer.data(), 65, &got, 5000), HidResult::Ok);
    later.join();
    EXPECT_EQ(Count(buffer), 1000);
    EXPECT_EQ(got, 9u);
}

TEST_F(NodeStandIn, FullQueueWithoutFreshReportGivesNewestQueued) {
    auto handle = Open();
    for (std::uint16_t i = 1; i <= kKernelQueue; ++i) Send(Input(i));
    std::array<std::uint8_t, 65> buffer{};
    std::size_t got = 0;
    ASSERT_EQ(handle->Read(buffer.data(), 65, &got, 50), HidResult::Ok);
    EXPECT_EQ(Count(buffer), static_cast<int>(kKernelQueue));
}

TEST_F(NodeStandIn, QueueShortOfFullIsTakenWithoutWaiting) {
    auto handle = Open();
    for (std::uint16_t i = 1; i < kKernelQueue; ++i) Send(Input(i));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Send(Input(1000));
    });
    std::array<std::uint8_t, 65> buffer{};
    std::size_t got = 0;
    ASSERT_EQ(handle->Read(buffer.data(), 65, &got, 5000), HidResult::Ok);
    later.join();
    EXPECT_EQ(Count(buffer), static_cast<int>(kKernelQueue - 1));
}

TEST_F(NodeStandIn, NothingQueuedTimesOutAndLeavesBuffer) {
    auto handle = Open();
    std::array<std::uint8_t, 65> buffer;
    buffer.fill(0xAB);
    std::size_t got = 77;
    EXPECT_EQ(handle->Read(buffer.data(), 65, &got, 20), HidResult::TimedOut);
    EXPECT_EQ(got, 0u);
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xAB);
}

TEST_F(NodeStandIn, PlacementNeverPassesCapacity) {
    struct Case {
        ReportLayout layout;
        std::size_t capacity;
        Bytes expected;  // the buffer's first bytes after the read; the rest stays 0xEE
    };
    const Bytes report = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Case cases[] = {
        {{9, false}, 9, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {{9, false}, 5, {0, 0x11, 0x22, 0x33, 0x44}},
        {{9, false}, 1, {0}},
        {{9, false}, 0, {}},
        // Numbered reports arrive with their ID byte, which stays where it is.
        {{8, true}, 65, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {{8, true}, 3, {0x11, 0x22, 0x33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        auto handle = hidraw::MakeHandle(fds[0], c.layout);
        ASSERT_EQ(send(fds[1], report.data(), report.size(), 0), 8);
        std::array<std::uint8_t, 65> buffer;
        buffer.fill(0xEE);
        std::size_t got = 99;
        EXPECT_EQ(handle->Read(buffer.data(), c.capacity, &got, 1000), HidResult::Ok);
        EXPECT_EQ(got, c.expected.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.expected.size()), c.expected);
        for (std::size_t i = c.expected.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
        close(fds[1]);
    }
}

TEST_F(NodeStandIn, WriteSendsTheReportWhole) {
    auto handle = Open();
    const std::uint8_t report[9] = {0, 5, 0xA5, 200, 3, 0, 0, 4, 4};
    ASSERT_EQ(handle->Write(report, sizeof report, 1000), HidResult::Ok);
    std::uint8_t received[16] = {};
    ASSERT_EQ(recv(device_, received, sizeof received, 0), 9);
    EXPECT_EQ(Bytes(received, received + 9), Bytes(report, report + 9));
}

TEST_F(NodeStandIn, WriteIsBoundedWhenTheDeviceTakesNothing) {
    int filler_fd = dup(node_);
    ASSERT_GE(filler_fd, 0);
    auto handle = Open();
    // Fill the way to the device through a second descriptor until it takes no more.
    std::uint8_t big[1024] = {};
    while (send(filler_fd, big, sizeof big, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    const std::uint8_t report[9] = {};
    EXPECT_EQ(handle->Write(report, sizeof report, 30), HidResult::TimedOut);
    close(filler_fd);
}

TEST_F(NodeStandIn, VanishedDeviceIsGoneForReadAndWrite) {
    auto handle = Open();
    close(device_);
    device_ = -1;
    std::array<std::uint8_t, 65> buffer;
    buffer.fill(0x5A);
    std::size_t got = 0;
    EXPECT_EQ(handle->Read(buffer.data(), 65, &got, 5000), HidResult::Gone);
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
    const std::uint8_t report[9] = {};
    EXPECT_EQ(handle->Write(report, sizeof report, 5000), HidResult::Gone);
}

TEST(HidrawBackend, OpenFallsBackToBoardLayoutAndRefusesMissingNodes) {
    auto backend = MakeHidrawBackend();
    EXPECT_STREQ(backend->Name(), "hidraw");
    // A node whose report descriptor cannot be read counts as the board's 9-byte layout.
    HidDeviceInfo no_descriptor;
    no_descriptor.path = "/dev/null";
    auto handle = backend->Open(no_descriptor);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->InputReportLength(), 9u);
    HidDeviceInfo missing;
    missing.path = "/dev/tavik-no-such-node";
    EXPECT_EQ(backend->Open(missing), nullptr);
}

// One holder at a time drives a board, whichever account it runs as: the node's claim is taken
// by the first, refused to every other (another handle of this process, another account's server)
// while the first holds it, and free again once it lets go. A file open to all stands in for a
// node open to a group.
TEST(HidrawBackend, ANodeIsClaimedByOneHolderAtATime) {
    char dir[] = "/tmp/tavik-claim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0755), 0);
    HidDeviceInfo node;
    node.path = std::string(dir) + "/hidraw0";
    const int made = open(node.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(made, 0);
    ASSERT_EQ(fchmod(made, 0666), 0);
    close(made);
    // Whether a holder running as `uid` (in a child process) gets the claim.
    const auto claimed_as = [&node](uid_t uid) {
        const pid_t child = fork();
        if (child == 0) {
            if (uid != geteuid() &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(3);
            }
            auto handle = MakeHidrawBackend()->Open(node);
            _exit(handle == nullptr ? 2 : handle->Claim() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    constexpr uid_t kStranger = 65534;
    const bool as_root = geteuid() == 0;
    {
        auto backend = MakeHidrawBackend();
        auto first = backend->Open(node);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->Claim());
        auto second = backend->Open(node);
        ASSERT_NE(second, nullptr) << "opening is not claiming";
        EXPECT_FALSE(second->Claim()) << "a second handle of this process";
        EXPECT_EQ(claimed_as(geteuid()), 1) << "another server of this account";
        if (as_root) {
            EXPECT_EQ(claimed_as(kStranger), 1) << "another account's server";
        }
    }
    EXPECT_EQ(claimed_as(geteuid()), 0) << "free once its holder closed it";
    if (as_root) {
        EXPECT_EQ(claimed_as(kStranger), 0);
    }
    unlink(node.path.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
