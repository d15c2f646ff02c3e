// One listening socket served within bounds on everything a client can hold: connections per
// client and in all, the size, line count and time of a request's head, the time of its body.
// A connection takes a worker thread only while one of its requests is answered; until its head
// is complete (a new or an idle kept-alive connection) it costs a descriptor and a small buffer,
// so slow or idle clients starve nobody. Each listener has its own acceptor and workers, so the
// owner's Unix socket is served apart from TCP. The same on every platform (listener.cpp) but
// for the sockets and the poller (listener_io.h, one file per platform).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tavik::hub {

struct ListenerLimits {
    std::size_t max_connections = 1024;  // in all; the oldest waiting one makes room
    std::size_t max_per_client = 32;     // from one address; the oldest waiting one makes room
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_head_lines = 100;               // the request line and the headers
    std::chrono::milliseconds head_timeout{10000};  // from connect, or from the last answer
    std::chrono::milliseconds body_timeout{10000};  // from the end of the head
    std::chrono::milliseconds write_timeout{5000};  // each write of an answer
    std::size_t max_requests_per_connection = 1000;
    std::size_t workers = 16;
};

// The request handlers: an httplib server that is never started itself; a Listener hands it
// requests one at a time.
class RequestHandlers : public httplib::Server {
  public:
    using httplib::Server::process_request;
    // httplib ends streamed answers (events, history) once its server socket is gone, so it is
    // told the listener's while that serves.
    void Serving(int listening_socket) { svr_sock_ = listening_socket; }
};

class Listener {
  public:
    // `name` goes into the log ("tcp", "unix").
    Listener(RequestHandlers& handlers, ListenerLimits limits, std::string name);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes over a bound, listening socket (closed at Stop) and serves it on threads of its own.
    bool Start(int listening_socket, std::string* error);
    // Ends every connection (answers in progress are cut) and joins the threads.
    void Stop();

    // Called by a handler: the connection closes after this answer (its body was not read).
    static void CloseAfterThisAnswer();
    // Called by a handler: the socket of the connection it answers. A streamed answer may hand
    // it to another thread to write, as long as this one neither writes nor returns meanwhile.
    static socket_t AnsweringSocket();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::hub
