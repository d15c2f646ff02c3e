// The event streams (GET /api/events): one adapter of the event hub and one thread write every
// stream. Each event's text is made once, on the publishing thread, and added to the poll's
// round; the writer, woken by the first event of a round, waits for the other cards' events of
// the same poll (they follow within a millisecond), frames the round once as one chunk of the
// answers' chunked bodies and hands the same bytes to every stream's socket, never waiting for
// one. So a poll costs a stream one write and no thread of its own. Once a second it looks at
// the streams anyway, for keep-alives and for sockets that were full.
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

    // The writer's part: `chunk` (framed already, perhaps empty), then as much of all that is
    // unsent as the socket takes now. Never waits for the socket.
    void Write(std::string_view chunk, Clock::time_point now);

  private:
    void EndLocked();

    const std::string opening_;
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    std::string unsent_;
    socket_t socket_{};
    bool handed_ = false;
    bool ended_ = false;
    Clock::time_point last_sent_{};      // the last write that the socket took
    Clock::time_point waiting_since_{};  // since when what is unsent waits
};

class StreamWriter : public Adapter {
  public:
    using Clock = EventStream::Clock;
    static constexpr auto kGather = std::chrono::milliseconds(2);
    static constexpr auto kLook = std::chrono::seconds(1);

    explicit StreamWriter(EventHub& events);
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
    std::mutex mutex_;
    std::condition_variable wake_;
    std::array<CardState, kCardCount> states_;
    std::string round_;
    std::vector<Joined> streams_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavik::hub
