// The HTTP API of hub/API.md as a plain function of a request, with no socket in it, so that
// the fuzzer and the listeners (TCP and the Unix socket) share one code path. Access checks
// (token, Host, Origin, rate) come first, then the method, type and size; an error changes
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "card_control.h"
#include "event_hub.h"
#include "history.h"
#include "presence.h"
#include "web_assets.h"

namespace tavik::hub {

struct ApiRequest {
    std::string method;
    std::string path;                                 // without the query
    std::multimap<std::string, std::string> params;   // the query, decoded
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::size_t content_length = 0;  // as announced; may exceed what was read
    bool unix_socket = false;        // came through the owner-only socket
    std::string client;              // the peer, for the log
};

struct ApiResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // GET /api/events: the listener streams the events of the hub after the checks passed.
    bool event_stream = false;
    // A body too large to build at once (history): called with a writer until it answers false
    // or everything is written; the writer answers false when the client has gone.
    std::function<void(const std::function<bool(std::string_view)>& write)> producer;
};

struct ApiConfig {
    std::string listen_host = "127.0.0.1";
    int port = 8470;
    // Every request over TCP needs the token, loopback included (the fuzzer turns it off to
    // reach the routes); the Unix socket never does.
    bool token_required = true;
    std::string token;
    std::string url;  // the panel's address, told over the Unix socket with the token
    std::vector<std::string> allowed_hosts;  // more names the Host header may carry
    std::size_t max_body_bytes = 16 * 1024;
    double rate_per_second = 100;  // over TCP, and apart over the socket; bursts of twice that
    int max_exports = 2;           // history answers being made at once
    std::chrono::milliseconds call_timeout{10000};
};

class ApiHandler {
  public:
    ApiHandler(ApiConfig config, CardControl& control, EventHub& events, History* history,
               std::function<std::vector<BoardInfo>()> boards, const StaticFiles& files);

    // Admit, then Serve.
    ApiResponse Handle(const ApiRequest& request);
    // Who asks: the answer when the request is turned away (or answered at once: the panel's
    // link with the token), nothing when it may go on. Reads no body.
    std::optional<ApiResponse> Admit(const ApiRequest& request);
    // The answer to an admitted request.
    ApiResponse Serve(const ApiRequest& request);

    const ApiConfig& config() const { return config_; }

    // Byte-wise comparison whose time does not depend on where the texts differ.
    static bool SameSecret(std::string_view a, std::string_view b);
    static ApiResponse Error(int status, std::string message);

  private:
    bool HostAllowed(std::string_view host) const;
    bool RateAllowed(bool unix_socket);
    std::string CookieName() const;
    ApiResponse Route(const ApiRequest& request);
    ApiResponse Static(const ApiRequest& request);
    ApiResponse MetricsPage(const ApiRequest& request);
    ApiResponse CardPost(const ApiRequest& request, int card, const std::vector<std::string>& rest);
    ApiResponse History(const ApiRequest& request);
    ApiResponse Boards();
    ApiResponse Proof(const ApiRequest& request) const;
    ApiResponse Result(const RequestResult& result);

    ApiConfig config_;
    CardControl& control_;
    EventHub& events_;
    tavik::hub::History* history_;
    std::function<std::vector<BoardInfo>()> boards_;
    const StaticFiles& files_;

    // One allowance for everyone over TCP (all of them hold the owner's token) and one for
    // the socket, so that no client gets more by coming from many addresses.
    struct Bucket {
        double tokens = -1;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex rate_mutex_;
    Bucket tcp_bucket_;
    Bucket unix_bucket_;
    std::shared_ptr<std::atomic<int>> exports_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tavik::hub
