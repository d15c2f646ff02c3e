#include "http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "log.h"
#include "metrics.h"

namespace tavik::hub {
namespace {

// Set by the check before routing, for the handler after it on the same worker thread.
thread_local bool t_admitted = false;

}  // namespace

namespace {

// An event as the streams send it.
std::string EventText(const CardEvent& event) {
    std::string text = "event: card\ndata: ";
    text += ToJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += "\n\n";
    return text;
}

// `text` as one chunk of a chunked body, appended to `out`.
void AppendChunk(std::string& out, std::string_view text) {
    if (text.empty()) return;
    char head[24];
    const int n = std::snprintf(head, sizeof head, "%zx\r\n", text.size());
    out.append(head, static_cast<std::size_t>(n));
    out.append(text);
    out += "\r\n";
}

}  // namespace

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

    const std::string& Opening() const { return opening_; }

    void HandOver(socket_t socket) {
        std::lock_guard lock(mutex_);
        socket_ = socket;
        handed_ = true;
        last_sent_ = Clock::now();
    }

    void End() {
        std::lock_guard lock(mutex_);
        EndLocked();
    }
    bool Ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Waits until the stream has ended; each wait bounded, the stream's whole life long.
    void AwaitEnd() {
        std::unique_lock lock(mutex_);
        while (!ended_) ended_signal_.wait_for(lock, kKeepAlive);
    }

    // The writer's part: `chunk` (framed already, perhaps empty), then as much of all that is
    // unsent as the socket takes now. Never waits for the socket.
    void Write(std::string_view chunk, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        if (unsent_.empty()) waiting_since_ = now;
        if (handed_ && chunk.empty() && unsent_.empty() && now - last_sent_ >= kKeepAlive) {
            static const std::string kKeepAliveChunk = [] {
                std::string framed;
                AppendChunk(framed, ": keep-alive\n\n");
                return framed;
            }();
            chunk = kKeepAliveChunk;
        }
        if (!handed_ || !unsent_.empty()) {
            unsent_.append(chunk);
            chunk = unsent_;
        }
        if (unsent_.size() > kMaxUnsent) {
            EndLocked();  // this far behind it reconnects and starts from the states
            return;
        }
        if (!handed_ || chunk.empty()) return;
        const long sent = SendWithoutWait(socket_, chunk.data(), chunk.size());
        if (sent < 0) {
            EndLocked();  // the client has gone; the worker's last write finds out too
            return;
        }
        const auto taken = static_cast<std::size_t>(sent);
        if (unsent_.empty()) {
            unsent_.assign(chunk.substr(taken));  // what the socket did not take waits
        } else {
            unsent_.erase(0, taken);
        }
        if (taken > 0) {
            last_sent_ = now;
            waiting_since_ = now;
        } else if (now - waiting_since_ >= kWriteTimeout) {
            EndLocked();  // its socket took nothing for as long as one write may wait
        }
    }

  private:
    void EndLocked() {
        ended_ = true;
        ended_signal_.notify_all();
    }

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

// The one adapter and thread for every event stream. Each event's text is made once, on the
// publishing thread, and added to the poll's round; the writer, woken by the first event of a
// round, waits for the other cards' events of the same poll (they follow within a millisecond),
// frames the round once and hands the same bytes to every stream's socket. So a poll costs a
// stream one write and no thread of its own. Once a second it looks at the streams anyway, for
// keep-alives and for sockets that were full.
class StreamWriter : public Adapter {
  public:
    using Clock = EventStream::Clock;
    static constexpr auto kGather = std::chrono::milliseconds(2);
    static constexpr auto kLook = std::chrono::seconds(1);

    explicit StreamWriter(EventHub& events) : events_(events) {
        states_ = events_.Attach(this);
        thread_ = std::thread([this] { Run(); });
    }
    ~StreamWriter() override {
        events_.Detach(this);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void OnCardEvent(const CardEvent& event) override {
        std::lock_guard lock(mutex_);
        const int card = event.state.card;
        if (card >= 0 && card < kCardCount) states_[static_cast<std::size_t>(card)] = event.state;
        // No text is made while nobody streams.
        if (streams_.empty()) return;
        round_ += EventText(event);
        if (pending_) return;
        pending_ = true;
        wake_.notify_all();
    }

    // A new stream: it starts from the states of now and gets every event after them, once.
    std::shared_ptr<EventStream> Join() {
        std::lock_guard lock(mutex_);
        std::string opening = "retry: 2000\n\n";
        for (const CardState& state : states_) opening += EventText(CardEvent{state, 0});
        auto stream = std::make_shared<EventStream>(std::move(opening));
        // What the round holds so far came before its states.
        streams_.push_back({stream, round_.size()});
        return stream;
    }

    void Wake() {
        {
            std::lock_guard lock(mutex_);
            if (pending_) return;
            pending_ = true;
        }
        wake_.notify_all();
    }

  private:
    struct Joined {
        std::shared_ptr<EventStream> stream;
        std::size_t skip = 0;  // bytes of the coming round that its states already hold
    };

    void Run() {
        std::vector<Joined> streams;
        std::string round;
        std::string chunk;
        std::string own;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, kLook, [&] { return stopping_ || pending_; });
            if (pending_) wake_.wait_for(lock, kGather, [&] { return stopping_; });
            if (stopping_) break;
            pending_ = false;
            round.clear();
            round.swap(round_);
            // Ended streams are let go here; their workers end them on their side.
            std::erase_if(streams_, [](const Joined& j) { return j.stream->Ended(); });
            streams = streams_;
            for (Joined& joined : streams_) joined.skip = 0;
            lock.unlock();
            chunk.clear();
            AppendChunk(chunk, round);
            const Clock::time_point now = Clock::now();
            for (const Joined& joined : streams) {
                if (joined.skip == 0) {
                    joined.stream->Write(chunk, now);
                    continue;
                }
                own.clear();
                AppendChunk(own,
                            std::string_view(round).substr(std::min(joined.skip, round.size())));
                joined.stream->Write(own, now);
            }
            streams.clear();
            lock.lock();
        }
    }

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

HttpServer::HttpServer(ApiHandler& api, EventHub& events, std::size_t max_connections)
    : api_(api),
      events_(events),
      max_connections_(max_connections),
      writer_(std::make_unique<StreamWriter>(events)) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Setup(Served& served) {
    httplib::Server& server = *served.handlers;
    const bool unix_socket = served.unix_socket;
    // What the connection loop (listener.h) does is told in the answers' Keep-Alive header.
    server.set_keep_alive_timeout(10);
    server.set_keep_alive_max_count(1000);
    // Chunked bodies have no length to look at first; this bound stops them.
    server.set_payload_max_length(api_.config().max_body_bytes + 1);
    // Every answer, the library's own errors too: no framing, nothing from elsewhere, no
    // guessing of types.
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
        {"Referrer-Policy", "no-referrer"},
    });

    auto to_request = [unix_socket](const httplib::Request& req) {
        ApiRequest request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.params) request.params.emplace(name, value);
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace(std::move(lower), value);
        }
        request.body = req.body;
        request.content_length = req.body.size();
        const std::string length = req.get_header_value("Content-Length");
        if (!length.empty()) {
            request.content_length = static_cast<std::size_t>(
                std::min<unsigned long long>(std::strtoull(length.c_str(), nullptr, 10),
                                             static_cast<unsigned long long>(SIZE_MAX)));
        }
        request.unix_socket = unix_socket;
        request.client = unix_socket ? "unix" : req.remote_addr;
        return request;
    };

    auto send = [](const ApiResponse& response, httplib::Response& res) {
        res.status = response.status;
        for (const auto& [name, value] : response.headers) res.set_header(name, value);
        res.set_content(response.body, response.content_type);
    };

    auto respond = [this, &served, send](const ApiRequest& request, httplib::Response& res) {
        ApiResponse response = api_.Serve(request);
        if (response.event_stream) {
            std::shared_ptr<EventStream> stream;
            {
                std::lock_guard lock(streams_mutex_);
                const bool client_full = !request.unix_socket &&
                                         streams_by_client_[request.client] >= kMaxStreamsPerClient;
                if (stopping_ || served.streams >= kMaxStreams || client_full) {
                    if (streams_by_client_[request.client] == 0)
                        streams_by_client_.erase(request.client);
                    Log(LogLevel::Warning, "an event stream for %s turned away (%s)",
                        request.client.c_str(),
                        client_full ? "it holds as many as one client may"
                                    : "as many as the hub serves are open");
                    send(ApiHandler::Error(503, "too many event streams are open"), res);
                    return;
                }
                stream = writer_->Join();
                streams_.insert(stream.get());
                ++served.streams;
                if (!request.unix_socket) ++streams_by_client_[request.client];
                HubMetrics().event_streams.fetch_add(1, std::memory_order_relaxed);
            }
            for (const auto& [name, value] : response.headers) res.set_header(name, value);
            res.set_header("X-Accel-Buffering", "no");
            const std::string client = request.unix_socket ? std::string() : request.client;
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, stream, opened = false](std::size_t, httplib::DataSink& sink) mutable {
                    if (!opened) {
                        opened = true;
                        const std::string& opening = stream->Opening();
                        if (!sink.write(opening.data(), opening.size())) return false;
                        stream->HandOver(Listener::AnsweringSocket());
                        writer_->Wake();  // what came meanwhile goes out now
                        return true;
                    }
                    // The writer has the socket until the stream ends; then the body's end.
                    stream->AwaitEnd();
                    sink.done();
                    return true;
                },
                [this, stream, &served, client](bool) {
                    stream->End();  // the writer lets it go; the connection is not its any more
                    std::lock_guard lock(streams_mutex_);
                    streams_.erase(stream.get());
                    --served.streams;
                    if (!client.empty()) {
                        auto it = streams_by_client_.find(client);
                        if (it != streams_by_client_.end() && --it->second == 0)
                            streams_by_client_.erase(it);
                    }
                    HubMetrics().event_streams.fetch_sub(1, std::memory_order_relaxed);
                });
            return;
        }
        if (response.producer) {
            res.status = response.status;
            for (const auto& [name, value] : response.headers) res.set_header(name, value);
            auto producer =
                std::make_shared<decltype(response.producer)>(std::move(response.producer));
            res.set_chunked_content_provider(
                response.content_type, [producer](std::size_t, httplib::DataSink& sink) {
                    (*producer)([&](std::string_view data) {
                        return data.empty() || sink.write(data.data(), data.size());
                    });
                    sink.done();
                    return true;
                });
            return;
        }
        send(response, res);
    };

    // Who asks is checked once the head is read, before any body: a request turned away ends
    // its connection, since its body may still be on it. A body announced as too large is
    // refused here too.
    server.set_pre_routing_handler(
        [this, to_request, send](const httplib::Request& req, httplib::Response& res) {
            t_admitted = false;
            const ApiRequest request = to_request(req);
            if (auto refusal = api_.Admit(request)) {
                send(*refusal, res);
                res.set_header("Connection", "close");
                Listener::CloseAfterThisAnswer();
                return httplib::Server::HandlerResponse::Handled;
            }
            const std::string length = req.get_header_value("Content-Length");
            if (!length.empty() &&
                std::strtoull(length.c_str(), nullptr, 10) > api_.config().max_body_bytes) {
                send(api_.Serve(request), res);
                res.set_header("Connection", "close");
                Listener::CloseAfterThisAnswer();
                return httplib::Server::HandlerResponse::Handled;
            }
            t_admitted = true;
            return httplib::Server::HandlerResponse::Unhandled;
        });
    auto handler = [to_request, respond, send](const httplib::Request& req,
                                               httplib::Response& res) {
        if (!t_admitted) {
            send(ApiHandler::Error(500, "the request was not checked"), res);
            return;
        }
        respond(to_request(req), res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // What httplib answers by itself (a chunked body too large, a bad request line) gets the
    // API's form of error too.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const std::string text = res.status == 413 ? "the body is too large"
                                     : res.status == 404
                                         ? "no such page"
                                         : "bad request (" + std::to_string(res.status) + ")";
            res.set_content(nlohmann::json{{"error", text}}.dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace),
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
}

bool HttpServer::Start(std::unique_ptr<Served> served, int listening_socket, std::string* error) {
    served->handlers = std::make_unique<RequestHandlers>();
    Setup(*served);
    ListenerLimits limits;
    limits.workers = kMaxStreams + kRequestWorkers;
    if (served->unix_socket) {
        // The owner's alone: no per-client share, and fewer in all.
        limits.max_connections = 256;
        limits.max_per_client = limits.max_connections;
    } else {
        limits.max_connections = max_connections_;
    }
    served->listener = std::make_unique<Listener>(*served->handlers, limits,
                                                  served->unix_socket ? "unix socket" : "tcp");
    if (!served->listener->Start(listening_socket, error)) return false;
    served_.push_back(std::move(served));
    return true;
}

bool HttpServer::ListenTcp(const std::string& host, int port, std::string* error) {
    std::string bind_host = host;
    if (bind_host.size() > 2 && bind_host.front() == '[' && bind_host.back() == ']')
        bind_host = bind_host.substr(1, bind_host.size() - 2);
    const int fd = ListenTcpSocket(bind_host, port, error);
    if (fd < 0) return false;
    auto served = std::make_unique<Served>();
    served->unix_socket = false;
    return Start(std::move(served), fd, error);
}

bool HttpServer::ListenUnix(const std::string& path, std::string* error) {
    const int fd = ListenUnixSocket(path, error);
    if (fd < 0) return false;
    unix_path_ = path;
    auto served = std::make_unique<Served>();
    served->unix_socket = true;
    return Start(std::move(served), fd, error);
}

void HttpServer::Stop() {
    {
        std::lock_guard lock(streams_mutex_);
        stopping_ = true;
        for (EventStream* stream : streams_) stream->End();
    }
    for (auto& served : served_) served->listener->Stop();
    served_.clear();
    if (!unix_path_.empty()) RemoveSocketFile(unix_path_);
    unix_path_.clear();
}

}  // namespace tavik::hub
