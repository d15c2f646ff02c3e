// The listeners: HTTP over TCP and over the owner-only Unix socket, both into ApiHandler, and
// the event streams (Server-Sent Events), each an adapter of the event hub. Each listener has an
// acceptor and workers of its own (listener.h), so no TCP client can starve the Unix socket.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "event_hub.h"
#include "listener.h"

namespace tavik::hub {

class EventStream;
class StreamWriter;

class HttpServer {
  public:
    // `max_connections`: what TCP clients may hold in all (the descriptors the hub may have
    // leave room for it); `stream_writes`: the event streams' budget of writes a second
    // (event_streams.h).
    HttpServer(ApiHandler& api, EventHub& events, std::size_t max_connections = 1024,
               int stream_writes = 500);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with `error` set when it cannot.
    bool ListenTcp(const std::string& host, int port, std::string* error);
    bool ListenUnix(const std::string& path, std::string* error);
    void Stop();

    // Event streams of each listener, and of one TCP client; a stream holds a worker.
    static constexpr std::size_t kMaxStreams = 128;
    static constexpr std::size_t kMaxStreamsPerClient = 8;
    // Workers for everything else, beside the streams'.
    static constexpr std::size_t kRequestWorkers = 16;

  private:
    struct Served {
        bool unix_socket = false;
        std::unique_ptr<RequestHandlers> handlers;
        std::unique_ptr<Listener> listener;
        std::size_t streams = 0;  // guarded by streams_mutex_
    };
    void Setup(Served& served);
    bool Start(std::unique_ptr<Served> served, int listening_socket, std::string* error);

    ApiHandler& api_;
    EventHub& events_;
    std::size_t max_connections_;
    std::unique_ptr<StreamWriter> writer_;
    std::vector<std::unique_ptr<Served>> served_;
    std::mutex streams_mutex_;
    std::set<EventStream*> streams_;
    std::map<std::string, std::size_t> streams_by_client_;
    bool stopping_ = false;
    std::string unix_path_;
};

// The listening sockets (http_sockets.cpp, over the platform's). A TCP port is never shared: a
// second hub on it is refused, whoever's it is. The Unix socket is bound at `path`, mode 0600,
// in a directory of the user's own. -1 with `error` set when it cannot be.
int ListenTcpSocket(const std::string& host, int port, std::string* error);
int ListenUnixSocket(const std::string& path, std::string* error);
void RemoveSocketFile(const std::string& path);
// Sends what the connected socket takes at once: the bytes sent, 0 when it takes none now, -1
// when the connection has failed or ended.
long SendWithoutWait(socket_t socket, const char* data, std::size_t size);

}  // namespace tavik::hub
