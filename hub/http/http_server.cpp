#include "http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>

#include "metrics.h"

namespace tavik::hub {

// One client of GET /api/events: a queue of the hub's events, handed to the connection's thread.
class EventStream : public Adapter {
  public:
    static constexpr std::size_t kMaxQueued = 4096;
    static constexpr auto kKeepAlive = std::chrono::seconds(15);

    void OnCardEvent(const CardEvent& event) override {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued) {
            // A client this far behind is dropped; it reconnects and starts from the states.
            ended_ = true;
        } else {
            queue_.push_back(event);
        }
        wake_.notify_all();
    }

    void Begin(const std::array<CardState, kCardCount>& states) {
        std::lock_guard lock(mutex_);
        for (const CardState& state : states) {
            queue_.push_front(CardEvent{state, 0});
        }
        std::reverse(queue_.begin(), queue_.begin() + kCardCount);
    }

    void End() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        wake_.notify_all();
    }

    // The next piece of the stream; false when the stream ends.
    bool Next(std::string& chunk) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kKeepAlive, [&] { return ended_ || !queue_.empty(); });
        if (ended_) return false;
        chunk.clear();
        if (first_) {
            chunk = "retry: 2000\n\n";
            first_ = false;
        }
        if (queue_.empty()) {
            chunk += ": keep-alive\n\n";
            return true;
        }
        while (!queue_.empty()) {
            chunk += "event: card\ndata: ";
            chunk += ToJson(queue_.front())
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            chunk += "\n\n";
            queue_.pop_front();
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CardEvent> queue_;
    bool ended_ = false;
    bool first_ = true;
};

HttpServer::HttpServer(ApiHandler& api, EventHub& events) : api_(api), events_(events) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Setup(httplib::Server& server, bool unix_socket) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);
    // Chunked bodies have no length to look at first; this bound stops them.
    server.set_payload_max_length(api_.config().max_body_bytes + 1);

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

    auto respond = [this](const ApiRequest& request, httplib::Response& res) {
        ApiResponse response = api_.Handle(request);
        res.status = response.status;
        for (const auto& [name, value] : response.headers) res.set_header(name, value);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (response.event_stream) {
            auto stream = std::make_shared<EventStream>();
            {
                std::lock_guard lock(streams_mutex_);
                if (stopping_ || streams_.size() >= kMaxStreams) {
                    ApiResponse busy = ApiHandler::Error(503, "too many event streams are open");
                    res.status = busy.status;
                    res.set_content(busy.body, busy.content_type);
                    return;
                }
                streams_.insert(stream.get());
                HubMetrics().event_streams.fetch_add(1, std::memory_order_relaxed);
            }
            stream->Begin(events_.Attach(stream.get()));
            res.set_header("X-Accel-Buffering", "no");
            res.set_chunked_content_provider(
                "text/event-stream",
                [stream](std::size_t, httplib::DataSink& sink) {
                    std::string chunk;
                    if (!stream->Next(chunk)) {
                        sink.done();
                        return true;
                    }
                    return sink.write(chunk.data(), chunk.size());
                },
                [this, stream](bool) {
                    events_.Detach(stream.get());
                    std::lock_guard lock(streams_mutex_);
                    streams_.erase(stream.get());
                    HubMetrics().event_streams.fetch_sub(1, std::memory_order_relaxed);
                });
            return;
        }
        if (response.producer) {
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
        res.set_content(response.body, response.content_type);
    };

    // A body announced as too large is refused before it is read; the connection then closes,
    // since the body is still on it.
    server.set_pre_routing_handler(
        [this, to_request, respond](const httplib::Request& req, httplib::Response& res) {
            const std::string length = req.get_header_value("Content-Length");
            if (length.empty() ||
                std::strtoull(length.c_str(), nullptr, 10) <= api_.config().max_body_bytes) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            respond(to_request(req), res);
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        });
    auto handler = [to_request, respond](const httplib::Request& req, httplib::Response& res) {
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

bool HttpServer::Serve(std::unique_ptr<httplib::Server> server) {
    httplib::Server* raw = server.get();
    servers_.push_back(std::move(server));
    threads_.emplace_back([raw] { raw->listen_after_bind(); });
    return true;
}

bool HttpServer::ListenTcp(const std::string& host, int port, std::string* error) {
    auto server = std::make_unique<httplib::Server>();
    Setup(*server, false);
    std::string bind_host = host;
    if (bind_host.size() > 2 && bind_host.front() == '[' && bind_host.back() == ']')
        bind_host = bind_host.substr(1, bind_host.size() - 2);
    if (!server->bind_to_port(bind_host, port)) {
        *error = "cannot listen on " + host + " port " + std::to_string(port) +
                 " (is another hub running, or the address not this machine's?)";
        return false;
    }
    return Serve(std::move(server));
}

bool HttpServer::ListenUnix(const std::string& path, std::string* error) {
    std::unique_ptr<httplib::Server> server = MakeUnixSocketServer(path, error);
    if (!server) return false;
    Setup(*server, true);
    unix_path_ = path;
    return Serve(std::move(server));
}

void HttpServer::Stop() {
    {
        std::lock_guard lock(streams_mutex_);
        stopping_ = true;
        for (EventStream* stream : streams_) stream->End();
    }
    for (auto& server : servers_) {
        // A listener that has not begun yet would miss the stop and listen on.
        for (int i = 0; i < 1000 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server->stop();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    servers_.clear();
    if (!unix_path_.empty()) RemoveSocketFile(unix_path_);
    unix_path_.clear();
}

}  // namespace tavik::hub
