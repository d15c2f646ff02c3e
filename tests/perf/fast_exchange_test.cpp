// The fast exchange beside the share block: only rings of the same user count, a ring runs the
// armed tick at once and no more than once per loop turn, a flood of rings starves neither the
// tick nor device notifications, the answer wait follows a word that changes without a wake, and
// a library whose rings reach no server is still served on the tick.
#include "fast_exchange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "TavikD.h"
#include "application.h"
#include "clock.h"
#include "hid_backend.h"
#include "private_dir_linux.h"
#include "product_ids.h"
#include "server_start.h"
#include "share_layout.h"
#include "share_words.h"
#include "virtual_bus.h"

namespace tavik {
namespace {

// A doorbell no server of the product uses (servers take 0..3).
constexpr int kTestCard = 9;
constexpr uid_t kStranger = 65534;

// Runs `body` in a child process that takes uid `uid` first (when not -1); returns its exit
// status, or -1 when it could not be run.
template <typename F>
int InChild(int uid, F body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (uid != -1 &&
            (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RingFromHere(int times) {
    ExchangeClient client;
    if (!client.Open(kTestCard)) return 91;
    for (int i = 0; i < times; ++i) client.Ring();
    return 0;
}

// The doorbell's address in the user's private directory, as the platform file names it.
sockaddr_un DoorbellOf(int card) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    char directory[sizeof address.sun_path];
    const int fd = OpenPrivateDir(true, nullptr, directory, sizeof directory);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    const std::string path = std::string(directory) + "/TavikDoorbell" + std::to_string(card);
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(),
                std::min(path.size() + 1, sizeof address.sun_path - 1));
    return address;
}

// What a stranger does on purpose: rings the user's doorbell, from whatever uid it runs as.
// Returns 0 when at least one ring was sent, 93 when none could be.
int RingTheDoorbellAt(const sockaddr_un& address, int times) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 92;
    const auto length = static_cast<socklen_t>(sizeof address);
    int sent = 0;
    for (int i = 0; i < times; ++i) {
        if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), length) == 1) {
            ++sent;
        }
    }
    ::close(fd);
    // The doorbell queues a few; the rest find it full (EAGAIN), as a flood would.
    return sent > 0 ? 0 : 93;
}

// Ends the loop of `app` after `ms` unless the test has ended it already: the closing signal is
// one of the loop's own events.
class LoopGuard {
  public:
    explicit LoopGuard(int ms)
        : thread_([this, ms] {
              const std::int64_t end = MonotonicMicros() + ms * 1000;
              while (!done_.load() && MonotonicMicros() < end) SleepMicros(5000);
              if (!done_.load()) {
                  fired_ = true;
                  ::kill(::getpid(), SIGTERM);
              }
          }) {}
    ~LoopGuard() { Stop(); }
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }

  private:
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

TEST(Doorbell, OnlyTheSameUserCanRing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to ring as another user";
    ExchangeServer server;
    ASSERT_TRUE(server.Listen(kTestCard));
    EXPECT_FALSE(server.TakeRings()) << "nothing rang yet";

    struct Case {
        const char* who;
        int uid;
        int sent;  // RingTheDoorbellAt's status
        bool counts;
    };
    const Case cases[] = {
        {"a stranger", static_cast<int>(kStranger), 93, false},
        {"another process of this user", -1, 0, true},
        {"a stranger ringing many times", static_cast<int>(kStranger), 93, false},
    };
    const sockaddr_un doorbell = DoorbellOf(kTestCard);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(InChild(c.uid, [&doorbell] { return RingTheDoorbellAt(doorbell, 50); }), c.sent);
        EXPECT_EQ(server.TakeRings(), c.counts);
        EXPECT_FALSE(server.TakeRings()) << "the doorbell is empty after a take";
    }
}

// Another user who binds the user's doorbell before the user's server does, wherever she can
// bind it: the server still gets its doorbell, and she hears none of its rings.
TEST(Doorbell, AnotherUserCannotTakeTheDoorbellFirst) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const sockaddr_un doorbell = DoorbellOf(kTestCard);
    char abstract_name[64];
    std::snprintf(abstract_name, sizeof abstract_name, "TavikDoorbell-%u-%d",
                  static_cast<unsigned>(::getuid()), kTestCard);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(90);
        // The user's name in the abstract namespace, and its path.
        sockaddr_un abstract{};
        abstract.sun_family = AF_UNIX;
        std::memcpy(abstract.sun_path + 1, abstract_name, std::strlen(abstract_name));
        const socklen_t abstract_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                                 1 + std::strlen(abstract_name));
        char taken = 0;
        const int a = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        const int b = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (::bind(a, reinterpret_cast<const sockaddr*>(&abstract), abstract_length) == 0)
            taken |= 1;
        if (::bind(b, reinterpret_cast<const sockaddr*>(&doorbell), sizeof doorbell) == 0)
            taken |= 2;
        if (::write(ready[1], &taken, 1) != 1) ::_exit(91);
        char c;
        (void)::read(done[0], &c, 1);
        // Whatever reached her sockets: rings she could count.
        char buffer[16];
        int heard = 0;
        while (::recv(a, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++heard;
        while (::recv(b, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++heard;
        ::_exit(heard == 0 ? 0 : 92);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken & 2, 0) << "she bound a name in the user's private directory";

    ExchangeServer server;
    EXPECT_TRUE(server.Listen(kTestCard)) << "the user's server lost its doorbell to her";
    ASSERT_EQ(RingFromHere(5), 0);
    EXPECT_TRUE(server.TakeRings()) << "the user's rings did not reach the user's server";

    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "she heard the user's rings";
    for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A card's server ends and the next one listens under the same name (CloseDevice, then
// OpenDevice): the very next ring reaches the new one.
TEST(Doorbell, ARingReachesTheServerThatListensNow) {
    ExchangeClient client;
    ASSERT_TRUE(client.Open(kTestCard));
    client.Ring();  // nobody listens yet: dropped
    {
        ExchangeServer first;
        ASSERT_TRUE(first.Listen(kTestCard));
        client.Ring();
        EXPECT_TRUE(first.TakeRings());
    }
    ExchangeServer second;
    ASSERT_TRUE(second.Listen(kTestCard));
    client.Ring();
    EXPECT_TRUE(second.TakeRings()) << "the ring went to the server that ended";
}

TEST(Doorbell, AStrangersRingRunsNoTickAndOurOwnQueuedRingsRunOne) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to ring as another user";
    struct Case {
        const char* who;
        int uid;
        int ticks;
    };
    const Case cases[] = {
        {"stranger", static_cast<int>(kStranger), 0},
        {"same user", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Application app;
        ASSERT_TRUE(app.Initialize("TavikE0"));
        ExchangeServer doorbell;
        ASSERT_TRUE(doorbell.Listen(kTestCard));
        app.WatchDoorbell(&doorbell);
        int ticks = 0;
        // Far beyond the guard: any tick in this run is an early one. The handler re-arms the
        // timer as the server's tick does, so every further ring could run another tick.
        app.SetTimerHandler([&] {
            ++ticks;
            (void)app.StartTimer(60000, 10);
        });
        ASSERT_TRUE(app.StartTimer(60000, 10));
        // Many rings queued before the loop runs: one turn takes them all, one tick.
        const sockaddr_un address = DoorbellOf(kTestCard);
        ASSERT_EQ(InChild(c.uid, [&address] { return RingTheDoorbellAt(address, 20); }),
                  c.uid == -1 ? 0 : 93);
        LoopGuard guard(500);
        app.Run();
        guard.Stop();
        EXPECT_TRUE(guard.fired());
        EXPECT_EQ(ticks, c.ticks);
        app.WatchDoorbell(nullptr);
    }
}

TEST(Doorbell, NoEarlyTickWhileTheTimerIsStopped) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    ExchangeServer doorbell;
    ASSERT_TRUE(doorbell.Listen(kTestCard));
    app.WatchDoorbell(&doorbell);
    int ticks = 0;
    app.SetTimerHandler([&] { ++ticks; });
    // A server whose tick stopped the timer for good (a refusal, an exception) serves nothing,
    // rung or not.
    ASSERT_TRUE(app.StartTimer(60000, 10));
    app.StopTimer();
    ASSERT_EQ(RingFromHere(5), 0);
    LoopGuard guard(300);
    app.Run();
    EXPECT_TRUE(guard.fired());
    EXPECT_EQ(ticks, 0);
    app.WatchDoorbell(nullptr);
}

// A rung tick that does not start the timer again (a refusal, the last command) stops it: the
// expiry it was armed with before the ring never comes.
TEST(Doorbell, ARungTickThatDoesNotRestartTheTimerLeavesItStopped) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    ExchangeServer doorbell;
    ASSERT_TRUE(doorbell.Listen(kTestCard));
    app.WatchDoorbell(&doorbell);
    int ticks = 0;
    bool rung = false;
    app.SetTimerHandler([&] {
        ++ticks;
        rung = app.TickRung();
    });
    ASSERT_TRUE(app.StartTimer(50, 10));
    ASSERT_EQ(RingFromHere(1), 0);
    LoopGuard guard(300);
    app.Run();
    EXPECT_TRUE(guard.fired());
    EXPECT_EQ(ticks, 1) << "the timer's old expiry ran a tick after the rung one";
    EXPECT_TRUE(rung);
    app.WatchDoorbell(nullptr);
}

// The bell the library hands a server at its start rings like the doorbell: a ring runs the
// armed timer's expiry at once.
TEST(Doorbell, TheBellHandedAtTheStartRunsAnEarlyTick) {
    const int bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(bell, 0);
    const int saved = ::dup(kBellDescriptor);  // whatever the test process has there, if any
    ASSERT_EQ(::dup2(bell, kBellDescriptor), kBellDescriptor);
    int ticks = 0;
    bool rung = false;
    {
        Application app;
        ASSERT_TRUE(app.Initialize("TavikE0"));
        ASSERT_TRUE(app.WatchStarter());
        app.SetTimerHandler([&] {
            ++ticks;
            rung = app.TickRung();
        });
        ASSERT_TRUE(app.StartTimer(60000, 10));
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(bell, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        LoopGuard guard(300);
        app.Run();
        EXPECT_TRUE(guard.fired());
    }
    EXPECT_EQ(ticks, 1) << "the bell's ring ran no tick";
    EXPECT_TRUE(rung);
    if (saved >= 0) {
        ::dup2(saved, kBellDescriptor);
        ::close(saved);
    } else {
        ::close(kBellDescriptor);
    }
    ::close(bell);
}

// A backend whose change notification is an eventfd, or none (polled by the loop).
class SignalledBackend : public HidBackend {
  public:
    explicit SignalledBackend(bool with_fd) {
        if (with_fd) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~SignalledBackend() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const char* Name() const override { return "signalled"; }
    void List(std::vector<HidDeviceInfo>&) override {}
    std::unique_ptr<HidHandle> Open(const HidDeviceInfo&) override { return nullptr; }
    int NotifyFd() override { return fd_; }
    bool Poll() override {
        if (fd_ >= 0) {
            std::uint64_t v;
            return ::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
        }
        const bool c = pending;
        pending = false;
        return c;
    }
    void Change() {
        if (fd_ >= 0) {
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        } else {
            pending = true;
        }
    }
    bool pending = false;

  private:
    int fd_ = -1;
};

TEST(Doorbell, AFloodOfRingsStarvesNeitherTheTickNorDeviceNotifications) {
    Application app;
    ASSERT_TRUE(app.Initialize("TavikE0"));
    ExchangeServer doorbell;
    ASSERT_TRUE(doorbell.Listen(kTestCard));
    app.WatchDoorbell(&doorbell);

    // A process of our own that rings without pause until it is stopped.
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        ExchangeClient client;
        if (!client.Open(kTestCard)) ::_exit(91);
        for (;;) client.Ring();
    }

    SignalledBackend with_fd(true);
    SignalledBackend polled(false);
    int changes = 0;
    app.WatchDevices({&with_fd, &polled}, [&] { ++changes; });
    // The ticks drive the script: a change on the descriptor backend, then one on the polled
    // backend, each only after the previous one has been delivered.
    int ticks = 0;
    int stage = 0;
    app.SetTimerHandler([&] {
        ++ticks;
        if (stage == 0 && ticks >= 5) {
            with_fd.Change();
            stage = 1;
        } else if (stage == 1 && changes == 1) {
            polled.Change();
            stage = 2;
        } else if (stage == 2 && changes == 2 && ticks >= 50) {
            app.CloseMainWindow();
        }
        // The tick re-arms its timer, as the server's does.
        (void)app.StartTimer(10, 10);
    });
    ASSERT_TRUE(app.StartTimer(10, 10));
    LoopGuard guard(30000);
    app.Run();
    guard.Stop();
    ::kill(flooder, SIGKILL);
    int status = 0;
    ::waitpid(flooder, &status, 0);
    app.WatchDoorbell(nullptr);

    EXPECT_FALSE(guard.fired()) << "the loop did not get through its work under the flood";
    EXPECT_EQ(changes, 2);
    EXPECT_GE(ticks, 50);
}

TEST(AnswerWait, FollowsAWordChangedWithoutAWake) {
    ExchangeClient client;
    ASSERT_TRUE(client.Open(kTestCard));
    // CommandWord in a mapping shared with another process, as the share block is.
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* word = static_cast<std::int32_t*>(map);
    StoreWord(word, 0, cmdReadInputs, std::memory_order_release);

    // Nobody wakes it: one wait still returns, by its bound.
    client.WaitForAnswer(word, cmdReadInputs, 1000);
    // A word that no longer holds the value seen: it returns at once, whatever the bound.
    client.WaitForAnswer(word, cmdWriteDigital, 1000);

    // A "server" that acknowledges with a plain store and never signals.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        SleepMicros(30000);
        StoreWord(word, 0, 0, std::memory_order_release);
        ::_exit(0);
    }
    const std::int64_t give_up = MonotonicMicros() + 10000000;
    std::int32_t seen;
    while ((seen = LoadWord(word, 0, std::memory_order_acquire)) != 0 &&
           MonotonicMicros() < give_up) {
        client.WaitForAnswer(word, seen, 1000);
    }
    EXPECT_EQ(seen, 0);
    int status = 0;
    ::waitpid(server, &status, 0);
    ::munmap(map, 4096);
}

TEST(AnswerWait, AWakeEndsTheWait) {
    ExchangeClient client;
    ASSERT_TRUE(client.Open(kTestCard));
    ExchangeServer server;
    ASSERT_TRUE(server.Prepare(kTestCard));
    std::int32_t word = cmdReadInputs;
    std::atomic<bool> answered{false};
    std::thread acknowledger([&] {
        SleepMicros(20000);
        StoreWord(&word, 0, 0, std::memory_order_release);
        answered = true;
        server.Answered(&word);
    });
    // Only bounded waits: the loop ends once the word reads 0, woken or not.
    while (LoadWord(&word, 0, std::memory_order_acquire) != 0) {
        client.WaitForAnswer(&word, cmdReadInputs, 1000);
    }
    acknowledger.join();
    EXPECT_TRUE(answered.load());
}

// The library against a real server whose doorbell's name is taken over: its rings go to the
// bell it handed its own server, so whoever holds the name hears none, and every call is served.
TEST(Library, RingsTheBellOfItsOwnServerNotTheDoorbellsName) {
    const char* bus_name = std::getenv("TAVIK_SIM_BUS");
    ASSERT_NE(bus_name, nullptr) << "the test runs on a bus of its own";
    VirtualBus::Remove(bus_name);
    VirtualBus bus;
    ASSERT_TRUE(bus.Open(bus_name, true));
    const int slot = bus.Plug(static_cast<std::uint16_t>(TAVIK_VENDOR_ID), BoardProductId(0));
    ASSERT_GE(slot, 0);

    std::int32_t opened = -1;
    for (int attempt = 0; attempt < 50 && opened != 0; ++attempt) {
        opened = OpenDevice(0);
        if (opened != 0) SleepMicros(20000);
    }
    ASSERT_EQ(opened, 0);
    // The server listens once it has claimed its block; the name is taken over now.
    ExchangeServer squatter;
    ASSERT_TRUE(squatter.Listen(0));
    WriteAllDigital(0);
    EXPECT_FALSE(squatter.TakeRings()) << "a ring went to whoever holds the doorbell's name";

    for (int value : {0x5A, 0xA5, 0x00, 0xFF}) {
        WriteAllDigital(value);
        BoardState state{};
        ASSERT_TRUE(bus.State(slot, state));
        EXPECT_EQ(state.digital_outputs, value);
    }
    // Input channel 1 is raw bit 4.
    ASSERT_TRUE(bus.SetDigitalInputs(slot, 0x10));
    EXPECT_EQ(ReadAllDigital(), 1);
    ASSERT_TRUE(bus.SetDigitalInputs(slot, 0x00));
    EXPECT_EQ(ReadAllDigital(), 0);
    EXPECT_FALSE(squatter.TakeRings());

    CloseDevice();
    bus.UnplugAll();
    bus.Close();
    VirtualBus::Remove(bus_name);
}

}  // namespace
}  // namespace tavik
