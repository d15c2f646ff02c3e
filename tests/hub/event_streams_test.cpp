// The event streams' writer, on socket pairs standing in for the clients' connections: every
// stream gets every event after its states once and in order, a client that stops reading is
// let go without holding the others up, and a stream that joins while a poll's events are being
// gathered does not get again what its states hold.
#include "event_streams.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tavik::hub {
namespace {

using namespace std::chrono_literals;

// One end for the writer, the other read here.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds) ::close(fd);
    }
    int hub() const { return fds[0]; }
    int client() const { return fds[1]; }
};

// Reads a chunked body from `fd` until `last` is seen or 20 s have passed; the first counter of
// every event, in order, and in `chunks` how many chunks held them.
std::vector<int> ReadCounters(int fd, int last, int* chunks = nullptr) {
    std::vector<int> counters;
    std::string raw;
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    timeval bound{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    while (std::chrono::steady_clock::now() < give_up &&
           (counters.empty() || counters.back() != last)) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
        // Whole chunks into the text, whole events out of it.
        for (std::size_t line; (line = raw.find("\r\n")) != std::string::npos;) {
            const std::size_t size = std::stoul(raw.substr(0, line), nullptr, 16);
            if (raw.size() < line + 2 + size + 2) break;
            EXPECT_EQ(raw.substr(line + 2 + size, 2), "\r\n");
            text += raw.substr(line + 2, size);
            raw.erase(0, line + 2 + size + 2);
            if (chunks != nullptr) ++*chunks;
        }
        for (std::size_t end; (end = text.find("\n\n")) != std::string::npos;) {
            const std::string event = text.substr(0, end);
            text.erase(0, end + 2);
            const std::size_t data = event.find("data: ");
            if (data == std::string::npos) continue;  // a keep-alive
            const auto json = nlohmann::json::parse(event.substr(data + 6));
            counters.push_back(json["state"]["inputs"]["counters"][0].get<int>());
        }
    }
    return counters;
}

CardEvent Counted(int counter) {
    CardEvent event;
    event.state.card = counter % kCardCount;
    event.state.inputs.counters = {static_cast<std::uint16_t>(counter), 0};
    event.changed = kChangedInputs;
    return event;
}

TEST(EventStreams, EveryEventOnceInOrderAndAClientThatStopsReadingIsLetGo) {
    EventHub events;
    StreamWriter writer(events);
    Pair reading;
    Pair stalled;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stalled.hub(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const auto live = writer.Join();
    const auto stuck = writer.Join();
    // The opening holds the four states the stream starts from.
    std::size_t states = 0;
    for (std::size_t at = 0; (at = live->Opening().find("data: ", at)) != std::string::npos; ++at)
        ++states;
    EXPECT_EQ(states, static_cast<std::size_t>(kCardCount));
    live->HandOver(reading.hub());
    stuck->HandOver(stalled.hub());
    writer.Wake();

    // Some 2 MB of events, far more than the stalled client's socket and the writer keep for it.
    constexpr int kEvents = 8000;
    std::vector<int> seen;
    std::thread reader([&] { seen = ReadCounters(reading.client(), kEvents - 1); });
    for (int i = 0; i < kEvents; ++i) {
        events.Publish(Counted(i));
        if (i % 100 == 99) std::this_thread::sleep_for(2ms);  // polls of 100 events
    }
    reader.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents)) << "events lost or doubled";
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(live->Ended());
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!stuck->Ended() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stuck->Ended()) << "the client that stopped reading is still held";

    // Joined while a poll's events are gathered: its states hold the first event already.
    Pair late_pair;
    events.Publish(Counted(60000));
    const auto late = writer.Join();
    EXPECT_NE(late->Opening().find("60000"), std::string::npos);
    late->HandOver(late_pair.hub());
    events.Publish(Counted(60001));
    EXPECT_EQ(ReadCounters(late_pair.client(), 60001), std::vector<int>{60001});
    for (const auto& stream : {live, stuck, late}) stream->End();
}

// The writes to all streams keep to the writer's budget: two streams at 20 writes a second are
// written every 100 ms at most, each event still there once and in order; an event after a quiet
// spell goes at once, not at the next turn.
TEST(EventStreams, WritesKeepToTheBudgetAndNothingWaitsAfterAQuietSpell) {
    EventHub events;
    StreamWriter writer(events, 20);
    Pair pairs[2];
    std::vector<std::shared_ptr<EventStream>> streams;
    for (Pair& pair : pairs) {
        streams.push_back(writer.Join());
        streams.back()->HandOver(pair.hub());
    }
    writer.Wake();
    constexpr int kEvents = 200;  // one every 5 ms: a round each, without the budget
    std::vector<int> seen[2];
    int chunks[2] = {0, 0};
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] = std::thread(
            [&, i] { seen[i] = ReadCounters(pairs[i].client(), kEvents - 1, &chunks[i]); });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        events.Publish(Counted(i));
        std::this_thread::sleep_for(5ms);
    }
    for (std::thread& reader : readers) reader.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(seen[i].size(), static_cast<std::size_t>(kEvents)) << "events lost or doubled";
        for (int n = 0; n < kEvents; ++n) ASSERT_EQ(seen[i][static_cast<std::size_t>(n)], n);
        // One write at once, then one per 100 ms turn.
        EXPECT_LE(chunks[i], static_cast<int>(seconds * 10) + 2);
        EXPECT_GE(chunks[i], 3);
    }

    std::this_thread::sleep_for(300ms);
    const auto published = std::chrono::steady_clock::now();
    events.Publish(Counted(50000));
    EXPECT_EQ(ReadCounters(pairs[0].client(), 50000), std::vector<int>{50000});
    EXPECT_LT(std::chrono::steady_clock::now() - published, 60ms) << "waited for a turn";
    for (const auto& stream : streams) stream->End();
}

}  // namespace
}  // namespace tavik::hub
