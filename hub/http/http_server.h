// The listeners: HTTP over TCP and over the owner-only Unix socket, both into ApiHandler, and
// the event streams (Server-Sent Events), each an adapter of the event hub.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "event_hub.h"

namespace httplib {
class Server;
}

namespace tavik::hub {

class EventStream;

class HttpServer {
  public:
    HttpServer(ApiHandler& api, EventHub& events);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with `error` set when it cannot.
    bool ListenTcp(const std::string& host, int port, std::string* error);
    bool ListenUnix(const std::string& path, std::string* error);
    void Stop();

    static constexpr int kWorkers = 48;
    static constexpr std::size_t kMaxStreams = 32;

  private:
    void Setup(httplib::Server& server, bool unix_socket);
    bool Serve(std::unique_ptr<httplib::Server> server);

    ApiHandler& api_;
    EventHub& events_;
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    std::mutex streams_mutex_;
    std::set<EventStream*> streams_;
    bool stopping_ = false;
    std::string unix_path_;
};

// The Unix-socket listener of this platform (http_unix_linux.cpp): an httplib server bound to
// `path`, mode 0600, in a directory of the user's own. Null with `error` set when it cannot be.
std::unique_ptr<httplib::Server> MakeUnixSocketServer(const std::string& path, std::string* error);
void RemoveSocketFile(const std::string& path);

}  // namespace tavik::hub
