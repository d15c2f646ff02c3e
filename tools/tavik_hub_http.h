// HTTP/1.1 to the hub, shared by the platform files: each of them gives the connection (the
// owner's socket, or TCP once the peer proved it is the hub), this part the requests and answers.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tavik_hub.h"

namespace tavik::hubclient {

// The hub answers a request once the change has reached the board; its own bound is 10 s.
constexpr int kAnswerMs = 15000;

// One connection to the hub; one implementation per platform file.
class Connection {
  public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects; on TCP, sends nothing secret before the peer proved it is the hub.
    bool Connect(std::string* error);
    bool Send(const std::string& data, std::string* error);
    // Reads what comes within `timeout_ms` into the buffer; false at the end or on a timeout,
    // with `error` set to kNoAnswerInTime on the timeout.
    bool Fill(int timeout_ms, std::string* error);
    // The header lines every request carries: Host, and on TCP the token.
    std::string Headers() const;

    std::string& buffer() { return buffer_; }

    // The platform's part, for its file's own functions.
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
    std::string buffer_;
};

inline constexpr const char* kNoAnswerInTime = "the hub did not answer in time";

struct Head {
    int status = 0;
    bool chunked = false;
    long long length = -1;
};

bool ReadHead(Connection& connection, Head* head, int timeout_ms, std::string* error);
// Takes the next piece of the body into `out`; false when the body has ended (`finished`) or
// on an error.
bool NextBody(Connection& connection, const Head& head, std::string* out, bool* finished,
              int timeout_ms, std::string* error);
// The whole body of an answer whose head was read.
bool ReadBody(Connection& connection, const Head& head, std::string* out, std::string* error);

// One request on a connection of its own; `reply` is the answer's JSON, false with `error` set
// when the hub refused (or did not answer).
bool Call(const std::string& method, const std::string& path, const std::string& body, int* status,
          nlohmann::json* reply, std::string* error);

}  // namespace tavik::hubclient
