// The event streams (GET /api/events): one adapter of the event hub and one thread write every
// stream. Each event's text is made once, on the publishing thread, and added to the poll's
// round; the writer, woken by the first event of a round, waits for the other cards' events of
// the same poll (they follow within a millisecond) and hands the round to every stream, which
// sends it as one chunk of its answer's chunked body, never waiting for the socket. So a poll
// costs a stream one write and no thread of its own. Once a second it looks at
// the streams anyway, for keep-alives and for sockets that were full.
//
// Each write costs the hub the same whatever it holds (on loopback, the receiver's side of TCP
// too), so the writes to all streams together have a budget a second: a stream is written at
// most once per its share of it (with 10 streams and the default, every 20 ms, each poll; with
// 100, every 200 ms), what comes meanwhile waiting for its turn, nothing dropped. An event after
// a quiet spell goes at once.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_hub.h"

namespace tavik::hub {

// One client of GET /api/events. The connection's worker writes the opening (the states the
// stream starts from), then hands the socket to the writer and waits, with no turn of its own
// per event, until the stream ends; the writer alone writes it meanwhile, and never after.
class EventStream {
  public:
    using Clock = std::chrono::steady_clock;
    // What a client that does not read may leave unsent before its stream ends (some thousands
    // of events), and for how long its socket may take nothing (a write's bound).
    static constexpr std::size_t kMaxUnsent = 1 << 20;
    static constexpr auto kWriteTimeout = std::chrono::seconds(5);
    static constexpr auto kKeepAlive = std::chrono::seconds(15);

    explicit EventStream(std::string opening) : opening_(std::move(opening)) {}

    // The worker's part.
    const std::string& Opening() const { return opening_; }
    void HandOver(socket_t socket);
    // Waits until the stream has ended; each wait bounded, the stream's whole life long.
    void AwaitEnd();

    void End();
    bool Ended();

    // The writer's part: `text` (events, perhaps none) after what waits; once the stream's turn
    // has come, all that waited as one chunk, as much as the socket takes now, the next turn
    // `spacing` after. Never waits for the socket.
    struct Turn {
        Clock::time_point next;  // no write before this
        bool waiting = false;    // events wait for it
    };
    Turn Write(std::string_view text, Clock::time_point now, Clock::duration spacing = {});

  private:
    void EndLocked();

    const std::string opening_;
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    std::string held_;    // events waiting for the stream's turn
    std::string unsent_;  // framed, waiting for the socket
    socket_t socket_{};
    bool handed_ = false;
    bool ended_ = false;
    Clock::time_point last_sent_{};      // the last write that the socket took
    Clock::time_point next_turn_{};      // no write before this
    Clock::time_point waiting_since_{};  // since when what is unsent waits
};

class StreamWriter : public Adapter {
  public:
    using Clock = EventStream::Clock;
    static constexpr auto kGather = std::chrono::milliseconds(2);
    static constexpr auto kLook = std::chrono::seconds(1);
    static constexpr int kWritesPerSecond = 500;

    // `writes_per_second`: the budget of all streams together; 0 writes every poll to every
    // stream.
    explicit StreamWriter(EventHub& events, int writes_per_second = kWritesPerSecond);
    ~StreamWriter() override;
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    void OnCardEvent(const CardEvent& event) override;

    // A new stream: it starts from the states of now and gets every event after them, once.
    std::shared_ptr<EventStream> Join();

    // A turn of the writer soon (a stream was handed over).
    void Wake();

  private:
    struct Joined {
        std::shared_ptr<EventStream> stream;
        std::size_t skip = 0;  // bytes of the coming round that its states already hold
    };
    void Run();

    EventHub& events_;
    const int writes_per_second_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::array<CardState, kCardCount> states_;
    std::string round_;
    std::vector<Joined> streams_;
    bool pending_ = false;
    bool gather_ = false;  // woken by a poll's first event: its others follow
    // No stream can be written before this: events wait in the round meanwhile, and the writer
    // comes then instead of at each poll.
    Clock::time_point quiet_until_{};
    std::size_t joins_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavik::hub
