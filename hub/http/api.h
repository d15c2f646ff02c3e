// The HTTP API of hub/API.md as a plain function of a request, with no socket in it, so that
// the fuzzer and the listeners (TCP and the Unix socket) share one code path. Access checks
// (token, Host, Origin, method, type, size, rate) come first; an error changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
    std::string client;              // the peer, for the rate limit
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
    bool token_required = false;
    std::string token;
    std::vector<std::string> allowed_hosts;  // more names the Host header may carry
    std::size_t max_body_bytes = 16 * 1024;
    double rate_per_second = 100;  // per client, with a burst of twice that
    std::chrono::milliseconds call_timeout{10000};
};

class ApiHandler {
  public:
    ApiHandler(ApiConfig config, CardControl& control, EventHub& events, History* history,
               std::function<std::vector<BoardInfo>()> boards, const StaticFiles& files);

    ApiResponse Handle(const ApiRequest& request);

    const ApiConfig& config() const { return config_; }

    // Byte-wise comparison whose time does not depend on where the texts differ.
    static bool SameSecret(std::string_view a, std::string_view b);
    static ApiResponse Error(int status, std::string message);

  private:
    ApiResponse CheckAccess(const ApiRequest& request, bool* ok);
    bool HostAllowed(std::string_view host) const;
    bool RateAllowed(const std::string& client);
    ApiResponse Route(const ApiRequest& request);
    ApiResponse Static(const ApiRequest& request);
    ApiResponse MetricsPage(const ApiRequest& request);
    ApiResponse CardPost(const ApiRequest& request, int card, const std::vector<std::string>& rest);
    ApiResponse History(const ApiRequest& request);
    ApiResponse Boards();
    ApiResponse Result(const RequestResult& result);

    ApiConfig config_;
    CardControl& control_;
    EventHub& events_;
    tavik::hub::History* history_;
    std::function<std::vector<BoardInfo>()> boards_;
    const StaticFiles& files_;

    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex rate_mutex_;
    std::map<std::string, Bucket> buckets_;
};

}  // namespace tavik::hub
