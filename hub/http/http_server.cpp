/*
 * Turns each HTTP request into an ApiRequest and sends the ApiHandler's answer back as a plain
 * body, a produced chunked body or a long-lived event stream. A check before routing sees the head
 * alone and marks the worker thread as admitted; the catch-all handler then runs on that thread
 * with the body read. Streams are counted per listener and per TCP client under `streams_mutex_`,
 * which also guards `stopping_`. The TCP and Unix listeners share one StreamWriter but have
 * handlers and workers of their own. Stopping ends the streams first, since each of them holds a
 * worker.
 */
#include "http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "event_streams.h"
#include "log.h"
#include "metrics.h"

namespace tavik::hub {
namespace {

// Set by the check before routing, for the handler after it on the same worker thread.
thread_local bool t_admitted = false;

}  // namespace

HttpServer::HttpServer(ApiHandler& api, EventHub& events, std::size_t max_connections,
                       int stream_writes)
    : api_(api),
      events_(events),
      max_connections_(max_connections),
      writer_(std::make_unique<StreamWriter>(events, stream_writes)) {}

// Stop must run while the members still stand: the handlers on the workers use `this`, the writer
// and the stream counts.
HttpServer::~HttpServer() {
    Stop();
}

// The handlers keep `served` by reference. That holds because it lives on the heap behind a
// unique_ptr: moving the pointer into `served_` leaves the object where it is.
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

    // Runs twice for an admitted request: on the head alone, when `req.body` is still empty, and
    // again in the handler once the body is there.
    auto to_request = [unix_socket](const httplib::Request& req) {
        ApiRequest request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.params) request.params.emplace(name, value);
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            // Header names are case-insensitive, so they are kept in lower case for lookup.
            // Without the cast, a byte above 127 could reach tolower as a negative value, which is
            // undefined.
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace(std::move(lower), value);
        }
        request.body = req.body;
        request.content_length = req.body.size();
        // The announced length wins over the bytes at hand: before the body is read,
        // "Content-Length: 5000" gives 5000 where the body's size would give 0.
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
                // Check and count are under one lock, so two workers cannot both take the last
                // place, and Stop either finds the new stream in `streams_` or has set `stopping_`
                // before it.
                std::lock_guard lock(streams_mutex_);
                // With 8 streams open, a client's ninth is refused. The lookup makes an entry of 0
                // for an unknown client, which a refusal takes out again below.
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
                // A plain pointer, not an owner: the release callback below holds the stream and
                // erases the pointer before letting go of it.
                streams_.insert(stream.get());
                ++served.streams;
                if (!request.unix_socket) ++streams_by_client_[request.client];
                HubMetrics().event_streams.fetch_add(1, std::memory_order_relaxed);
            }
            for (const auto& [name, value] : response.headers) res.set_header(name, value);
            // Tells a proxy such as nginx not to buffer the answer, which would hold events back.
            res.set_header("X-Accel-Buffering", "no");
            // Empty for the Unix socket, whose streams are not counted per client, so that the
            // release leaves the map alone.
            const std::string client = request.unix_socket ? std::string() : request.client;
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, stream, opened = false](std::size_t, httplib::DataSink& sink) mutable {
                    // httplib calls the provider until the body is done. The first call sends the
                    // opening and only then hands the socket over, since two threads writing it
                    // would mix their chunks; the second waits for the stream's end.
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
                    // Runs even if the opening could not be sent, so the place counted above is
                    // given back on that path too.
                    stream->End();  // the writer lets it go; the connection is not its any more
                    std::lock_guard lock(streams_mutex_);
                    streams_.erase(stream.get());
                    --served.streams;
                    if (!client.empty()) {
                        // From 2 the count goes to 1 and the entry stays; from 1 it goes to 0 and
                        // the entry is removed, so the map does not grow with clients long gone.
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
            // `response` ends with this call but the provider runs later, so the producer is moved
            // out of it and shared with the provider's copies.
            auto producer =
                std::make_shared<decltype(response.producer)>(std::move(response.producer));
            res.set_chunked_content_provider(
                response.content_type, [producer](std::size_t, httplib::DataSink& sink) {
                    (*producer)([&](std::string_view data) {
                        // A chunk of size zero would mean the end of a chunked body, so an empty
                        // piece counts as sent. A false result tells the producer that the write
                        // failed.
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
            // Worker threads serve many requests: without this, the mark of an earlier one would
            // admit the next.
            t_admitted = false;
            const ApiRequest request = to_request(req);
            if (auto refusal = api_.Admit(request)) {
                send(*refusal, res);
                res.set_header("Connection", "close");
                Listener::CloseAfterThisAnswer();
                return httplib::Server::HandlerResponse::Handled;
            }
            // With a limit of 1000, "1000" goes on to the handler and "1001" is answered here,
            // from the length alone, with the body unread.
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
        // Refuses rather than serves, should a request ever get here without passing the check
        // above.
        if (!t_admitted) {
            send(ApiHandler::Error(500, "the request was not checked"), res);
            return;
        }
        respond(to_request(req), res);
    };
    // One handler for every path: which paths exist is for the ApiHandler to decide.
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
            // httplib calls this for the API's own error answers too; those have a body already
            // and stay as they are.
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

// Takes `served` over. The handlers are set up before the listener starts, since requests may come
// at once; if the start fails, `served` goes with its handlers and never enters `served_`.
bool HttpServer::Start(std::unique_ptr<Served> served, int listening_socket, std::string* error) {
    served->handlers = std::make_unique<RequestHandlers>();
    Setup(*served);
    ListenerLimits limits;
    // 128 + 16 = 144: with every stream place taken, 16 workers are still there for other
    // requests.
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
    // An IPv6 address may come in brackets, as in a URL: "[::1]" becomes "::1", the form the
    // resolver takes.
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
    // Set only once the socket is ours: had another hub held the path, Stop would otherwise remove
    // that hub's socket file.
    unix_path_ = path;
    auto served = std::make_unique<Served>();
    served->unix_socket = true;
    return Start(std::move(served), fd, error);
}

// May be called again, as the destructor does: by then there are no listeners and no path left.
// `stopping_` stays set, so no stream is accepted afterwards.
void HttpServer::Stop() {
    {
        std::lock_guard lock(streams_mutex_);
        stopping_ = true;
        for (EventStream* stream : streams_) stream->End();
    }
    // Outside the lock: workers leaving their streams need `streams_mutex_` in the release
    // callback, and would block if it were held here.
    for (auto& served : served_) served->listener->Stop();
    served_.clear();
    if (!unix_path_.empty()) RemoveSocketFile(unix_path_);
    unix_path_.clear();
}

}  // namespace tavik::hub
