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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "TavikD.h"
#include "application.h"
#include "clock.h"
#include "hid_backend.h"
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

// What a stranger does on purpose: rings the doorbell named for user `owner`, whatever its own
// uid (the abstract namespace has no permissions, so the datagrams do arrive).
int RingTheDoorbellOf(uid_t owner, int times) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 92;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                "TavikDoorbell-%u-%d", static_cast<unsigned>(owner), kTestCard);
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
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

TEST(Doorbell, CountsOnlyRingsOfTheSameUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to ring as another user";
    ExchangeServer server;
    ASSERT_TRUE(server.Listen(kTestCard));
    EXPECT_FALSE(server.TakeRings()) << "nothing rang yet";

    struct Case {
        const char* who;
        int uid;
        bool counts;
    };
    const Case cases[] = {
        {"a stranger", static_cast<int>(kStranger), false},
        {"another process of this user", -1, true},
        {"a stranger ringing many times", static_cast<int>(kStranger), false},
    };
    const uid_t owner = ::getuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(InChild(c.uid, [owner] { return RingTheDoorbellOf(owner, 50); }), 0);
        EXPECT_EQ(server.TakeRings(), c.counts);
        EXPECT_FALSE(server.TakeRings()) << "the doorbell is empty after a take";
    }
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
        const uid_t owner = ::getuid();
        ASSERT_EQ(InChild(c.uid, [owner] { return RingTheDoorbellOf(owner, 20); }), 0);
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

// The library against a real server whose doorbell is taken: it rings, nobody it reaches runs a
// tick, and every call is still served on the server's own tick.
TEST(Library, ServedOnTheTickWhenItsRingsReachNoServer) {
    const char* bus_name = std::getenv("TAVIK_SIM_BUS");
    ASSERT_NE(bus_name, nullptr) << "the test runs on a bus of its own";
    VirtualBus::Remove(bus_name);
    VirtualBus bus;
    ASSERT_TRUE(bus.Open(bus_name, true));
    const int slot = bus.Plug(static_cast<std::uint16_t>(TAVIK_VENDOR_ID), BoardProductId(0));
    ASSERT_GE(slot, 0);

    // Holding card 0's doorbell keeps its server from listening.
    ExchangeServer squatter;
    if (!squatter.Listen(0)) GTEST_SKIP() << "card 0's doorbell is held by a running server";

    std::int32_t opened = -1;
    for (int attempt = 0; attempt < 50 && opened != 0; ++attempt) {
        opened = OpenDevice(0);
        if (opened != 0) SleepMicros(20000);
    }
    ASSERT_EQ(opened, 0);
    EXPECT_TRUE(squatter.TakeRings()) << "the library rings after its posts";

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
    EXPECT_TRUE(squatter.TakeRings());

    CloseDevice();
    bus.UnplugAll();
    bus.Close();
    VirtualBus::Remove(bus_name);
}

}  // namespace
}  // namespace tavik
