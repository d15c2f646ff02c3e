// Who may ask: the access token on every TCP request, the Host and Origin rules and the rate
// limit.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api.h"
#include "api_parts.h"
#include "keyed_hash.h"

namespace tavik::hub {

using namespace api_parts;

bool ApiHandler::SameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0 && !a.empty();
}

bool ApiHandler::HostAllowed(std::string_view host_header) const {
    const std::string host = Lower(host_header);
    if (host.empty()) return false;
    // Split off the port; an IPv6 literal keeps its brackets.
    std::string name = host;
    std::string port;
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    const std::string own_port = std::to_string(config_.port);
    if (port.empty() ? config_.port != 80 : port != own_port) return false;
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    if (name == Lower(config_.listen_host)) return true;
    for (const std::string& allowed : config_.allowed_hosts) {
        if (name == Lower(allowed)) return true;
    }
    // Listening on every address: any address literal will do, since a rebinding attack needs
    // a name; names must be allowed one by one.
    const bool any = config_.listen_host == "0.0.0.0" || config_.listen_host == "::" ||
                     config_.listen_host == "[::]";
    if (!any) return false;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
    return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos &&
           std::count(name.begin(), name.end(), '.') == 3;
}

bool ApiHandler::RateAllowed(bool unix_socket) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(rate_mutex_);
    const double burst = config_.rate_per_second * 2;
    Bucket& bucket = unix_socket ? unix_bucket_ : tcp_bucket_;
    if (bucket.tokens < 0) {
        bucket = Bucket{burst, now};
    } else {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * config_.rate_per_second);
        bucket.last = now;
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

// Cookies are kept per host, not per port: each hub's has a name of its own.
std::string ApiHandler::CookieName() const {
    return "tavik_token_" + std::to_string(config_.port);
}

std::optional<ApiResponse> ApiHandler::Admit(const ApiRequest& request) {
    // Browsers cannot reach the Unix socket, so no page can rebind a name to it; only its owner
    // can reach it at all.
    if (!request.unix_socket && !HostAllowed(Header(request, "host"))) {
        return Error(403, "the Host header does not name this hub");
    }
    // Asked before the token is sent (Proof): open to all, and kept out of the owner's share.
    if (request.path == "/api/hub/proof") return std::nullopt;
    if (config_.token_required && !request.unix_socket) {
        if (request.path == "/" && Param(request, "token")) {
            if (!SameSecret(*Param(request, "token"), config_.token)) {
                return Error(401, "wrong access token");
            }
            ApiResponse response;
            response.status = 303;
            response.content_type = "text/plain";
            response.body = "see /\n";
            response.headers.emplace_back("Location", "/");
            response.headers.emplace_back("Set-Cookie", CookieName() + "=" + config_.token +
                                                            "; Path=/; HttpOnly; SameSite=Strict");
            return response;
        }
        std::string_view given;
        const std::string_view authorization = Header(request, "authorization");
        if (authorization.rfind("Bearer ", 0) == 0) {
            given = authorization.substr(7);
        } else {
            const std::string cookie = CookieName() + "=";
            const std::string_view cookies = Header(request, "cookie");
            std::size_t pos = 0;
            while (pos < cookies.size()) {
                std::size_t end = cookies.find(';', pos);
                if (end == std::string_view::npos) end = cookies.size();
                std::string_view item = cookies.substr(pos, end - pos);
                while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                if (item.rfind(cookie, 0) == 0) given = item.substr(cookie.size());
                pos = end + 1;
            }
        }
        if (given.empty()) {
            if (request.path != "/") return Error(401, "an access token is needed");
            // Someone opened the panel's address by hand.
            ApiResponse response;
            response.status = 401;
            response.content_type = "text/html; charset=utf-8";
            response.body =
                "<!doctype html><title>Tavik hub</title><p>This hub needs its access token. "
                "Open the panel with the command <code>tavik panel</code>, or with the link "
                "<code>/?token=TOKEN</code> (the token is in the hub's token file).</p>\n";
            return response;
        }
        if (!SameSecret(given, config_.token)) return Error(401, "wrong access token");
    }
    // Counted once the token is known good, so that no stranger can use up the owner's share.
    if (!RateAllowed(request.unix_socket)) return Error(429, "too many requests; slow down");
    if (request.method != "GET" && request.method != "HEAD") {
        // A state change from a page of another origin is refused, whatever it is.
        const std::string_view origin = Header(request, "origin");
        if (!origin.empty() && Lower(origin) != "http://" + Lower(Header(request, "host"))) {
            return Error(403, "cross-origin requests are refused");
        }
    }
    return std::nullopt;
}

// The tavik command on a system without the owner's socket holds the token from the hub's file,
// and sends it only to a peer that shows it knows it too: a program that took the port after the
// hub ended cannot. The port is in what is signed, so that such a program cannot pass on the
// question to a hub on another port.
ApiResponse ApiHandler::Proof(const ApiRequest& request) const {
    const std::optional<std::string_view> nonce = Param(request, "nonce");
    if (!nonce || nonce->size() < 32 || nonce->size() > 128 ||
        nonce->find_first_not_of("0123456789abcdef") != std::string::npos)
        return Error(400, "nonce: 32 to 128 lowercase hexadecimal digits");
    const std::string proof = HmacSha256Hex(config_.token, HubProofMessage(config_.port, *nonce));
    if (proof.empty()) return Error(500, "the system's cryptography failed");
    ApiResponse response;
    response.body = nlohmann::json{{"proof", proof}}.dump();
    return response;
}

ApiResponse ApiHandler::Handle(const ApiRequest& request) {
    if (std::optional<ApiResponse> refusal = Admit(request)) return *refusal;
    return Serve(request);
}

ApiResponse ApiHandler::Serve(const ApiRequest& request) {
    // Behind the same checks as the API: a scraper sends the token as a bearer token.
    if (request.path == "/metrics") return MetricsPage(request);
    const bool api = request.path.rfind("/api/", 0) == 0 || request.path == "/api";
    if (!api) return Static(request);
    return Route(request);
}

}  // namespace tavik::hub
