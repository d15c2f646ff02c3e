/*
 * Turns one HTTP request into one response: JSON about cards, boards and history, or a file of the
 * web panel. Handle checks the rate, the Host header, the token and the origin, in that order,
 * before it passes the request to Static or Route. Route answers reads from the event hub and the
 * history, and CardPost turns a POST into a call on the card control, whose outcome Result maps to
 * a status. Long history answers are not built in memory: the response carries a producer that
 * writes them page by page. The rate table is shared between requests under its own mutex.
 */
#include "api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace tavik::hub {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 may have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A missing header and an empty one both give an empty view. The view points into the request and
// is valid only as long as that is.
std::string_view Header(const ApiRequest& request, std::string_view name) {
    const auto found = request.headers.find(std::string(name));
    return found == request.headers.end() ? std::string_view{} : std::string_view(found->second);
}

// Unlike Header, this tells a missing parameter from an empty one: "?token=" gives an empty text,
// not nullopt.
std::optional<std::string_view> Param(const ApiRequest& request, std::string_view name) {
    const auto found = request.params.find(std::string(name));
    if (found == request.params.end()) return std::nullopt;
    return std::string_view(found->second);
}

// Empty segments are dropped, so "/api//cards/" gives the same two parts as "/api/cards".
std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == '/') {
            ++pos;
            continue;
        }
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        parts.emplace_back(path.substr(pos, end - pos));
        pos = end;
    }
    return parts;
}

// A small decimal number, digits only.
std::optional<int> SmallNumber(std::string_view text) {
    // At most six digits, so the value stays at or below 999999 and cannot overflow an int.
    // Leading zeros are accepted: "002" is 2.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The integer at `key` of a JSON object within [min, max].
std::optional<std::int64_t> IntegerField(const nlohmann::json& body, const char* key,
                                         std::int64_t min, std::int64_t max, std::string* error) {
    const auto found = body.find(key);
    if (found == body.end()) {
        *error = std::string("missing \"") + key + "\"";
        return std::nullopt;
    }
    std::int64_t value = 0;
    // The parser stores non-negative integers as unsigned. They are compared with `max` before the
    // cast, since a value above the signed range would turn negative in it. The comparison needs a
    // `max` that is not negative itself.
    if (found->is_number_unsigned()) {
        const std::uint64_t u = found->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) {
            *error = std::string("\"") + key + "\" must be " + std::to_string(min) + ".." +
                     std::to_string(max);
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(u);
    } else if (found->is_number_integer()) {
        // Negative integers arrive here and meet the range test below. A number with a fraction
        // part, even 5.0, is no integer to the parser and is refused.
        value = found->get<std::int64_t>();
    } else {
        *error = std::string("\"") + key + "\" must be an integer";
        return std::nullopt;
    }
    if (value < min || value > max) {
        *error = std::string("\"") + key + "\" must be " + std::to_string(min) + ".." +
                 std::to_string(max);
        return std::nullopt;
    }
    return value;
}

void AppendNumber(std::string& out, int value) {
    // The longest int, "-2147483648", takes 11 characters, so to_chars cannot run out of room and
    // its error code need not be looked at.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void AppendCsvLine(std::string& out, const Sample& s, TimeFormatter& times) {
    out += times.Format(s.time_ms);
    // The order must match the columns of kCsvHeader after "time"; a new field has to be added at
    // the same place in both.
    const int values[] = {
        s.card,        s.digital_inputs,  s.analog[0],         s.analog[1],        s.counters[0],
        s.counters[1], s.digital_outputs, s.analog_outputs[0], s.analog_outputs[1]};
    for (int value : values) {
        out += ',';
        AppendNumber(out, value);
    }
    out += '\n';
}

// The JSON is put together by hand, without escaping, since it holds only numbers and the
// formatted time. `with_card` is false when the whole answer is for one card, which its head
// already names.
void AppendJsonSample(std::string& out, const Sample& s, bool with_card, TimeFormatter& times) {
    out += '{';
    if (with_card) {
        out += "\"card\":";
        AppendNumber(out, s.card);
        out += ',';
    }
    out += "\"time\":\"";
    out += times.Format(s.time_ms);
    out += "\",\"digital_inputs\":";
    AppendNumber(out, s.digital_inputs);
    out += ",\"analog\":[";
    AppendNumber(out, s.analog[0]);
    out += ',';
    AppendNumber(out, s.analog[1]);
    out += "],\"counters\":[";
    AppendNumber(out, s.counters[0]);
    out += ',';
    AppendNumber(out, s.counters[1]);
    out += "],\"digital_outputs\":";
    AppendNumber(out, s.digital_outputs);
    out += ",\"analog_outputs\":[";
    AppendNumber(out, s.analog_outputs[0]);
    out += ',';
    AppendNumber(out, s.analog_outputs[1]);
    out += "]}";
}

constexpr char kCsvHeader[] =
    "time,card,digital_inputs,analog1,analog2,counter1,counter2,digital_outputs,analog_out1,"
    "analog_out2\n";

}  // namespace

// The control, the event hub and the files are kept by reference and the history by pointer, so
// they must outlive the handler. A null `history` means that history is off; an empty `boards`
// function gives an empty board list.
ApiHandler::ApiHandler(ApiConfig config, CardControl& control, EventHub& events,
                       tavik::hub::History* history, std::function<std::vector<BoardInfo>()> boards,
                       const StaticFiles& files)
    : config_(std::move(config)),
      control_(control),
      events_(events),
      history_(history),
      boards_(std::move(boards)),
      files_(files) {}

bool ApiHandler::SameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const std::size_t n = std::max(a.size(), b.size());
    // A difference in length counts by itself: the shorter text is padded with zero bytes below,
    // which alone would make "ab" equal to "ab" followed by a zero byte.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    // Two empty texts do not match, so an empty configured token lets nobody in.
    return diff == 0 && !a.empty();
}

ApiResponse ApiHandler::Error(int status, std::string message) {
    ApiResponse response;
    response.status = status;
    // The text may quote the request, which need not be UTF-8.
    response.body = nlohmann::json{{"error", std::move(message)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

bool ApiHandler::HostAllowed(std::string_view host_header) const {
    const std::string host = Lower(host_header);
    if (host.empty()) return false;
    // Split off the port; an IPv6 literal keeps its brackets.
    std::string name = host;
    std::string port;
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    // A colon counts as the port separator only after the bracket. "[::1]:8080" splits into
    // "[::1]" and "8080", while "[::1]" stays whole although it contains colons.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    const std::string own_port = std::to_string(config_.port);
    // A Host without a port means port 80, so it fits only a hub that listens there. Otherwise the
    // port must be the hub's own, compared as text: on port 8080, "localhost" is refused and
    // "localhost:8080" goes on to the name tests.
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

// A token bucket for each client: a request costs one token, and tokens come back with the time
// that has passed. At a rate of 10 a second a new client may send 20 requests at once, and half a
// second of quiet then returns 5 tokens. The burst must be at least 1, hence the rate at least
// 0.5, for any request to pass.
bool ApiHandler::RateAllowed(const std::string& client) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(rate_mutex_);
    const double burst = config_.rate_per_second * 2;
    auto [it, inserted] = buckets_.try_emplace(client, Bucket{burst, now});
    Bucket& bucket = it->second;
    if (!inserted) {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        // The cap keeps a long pause from saving up more than one burst.
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * config_.rate_per_second);
        bucket.last = now;
    }
    // Clients that went quiet are forgotten, so the table stays small.
    if (buckets_.size() > 1024) {
        // Forgetting costs a client nothing: an empty bucket is full again after 2 seconds, well
        // before the 10 seconds asked for here. The bucket in use carries the time `now`, so the
        // sweep cannot remove it while `bucket` still refers to it.
        std::erase_if(buckets_, [&](const auto& entry) {
            return now - entry.second.last > std::chrono::seconds(10);
        });
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

ApiResponse ApiHandler::Handle(const ApiRequest& request) {
    // The rate comes first, so refused requests use up tokens too, and guesses at the access token
    // are slowed like other traffic.
    if (!RateAllowed(request.client)) return Error(429, "too many requests; slow down");
    // Browsers cannot reach the Unix socket, so no page can rebind a name to it.
    if (!request.unix_socket && !HostAllowed(Header(request, "host"))) {
        return Error(403, "the Host header does not name this hub");
    }
    // The raw path is tested, before SplitPath merges slashes: "/api" and "/api/cards" are API
    // paths, while "/apix" and "//api/cards" go to Static.
    const bool api = request.path.rfind("/api/", 0) == 0 || request.path == "/api";
    if (config_.token_required && !request.unix_socket) {
        // Opening "/?token=..." trades the token for a cookie. The redirect to "/" then loads the
        // page under an address without the token, and HttpOnly keeps the cookie from page
        // scripts.
        if (request.path == "/" && Param(request, "token")) {
            if (!SameSecret(*Param(request, "token"), config_.token)) {
                return Error(401, "wrong access token");
            }
            ApiResponse response;
            response.status = 303;
            response.content_type = "text/plain";
            response.body = "see /\n";
            response.headers.emplace_back("Location", "/");
            response.headers.emplace_back("Set-Cookie", "tavik_token=" + config_.token +
                                                            "; Path=/; HttpOnly; SameSite=Strict");
            return response;
        }
        // Only API paths need the token; the files of the web panel are served without it.
        if (api) {
            std::string_view given;
            const std::string_view authorization = Header(request, "authorization");
            // A Bearer header takes precedence, and the cookies are then not looked at. Another
            // scheme, such as Basic, falls through to the cookies.
            if (authorization.rfind("Bearer ", 0) == 0) {
                given = authorization.substr(7);
            } else {
                const std::string_view cookies = Header(request, "cookie");
                std::size_t pos = 0;
                while (pos < cookies.size()) {
                    // Walks the cookie list item by item. For "a=1; tavik_token=xyz" the second
                    // item starts with a space, which is trimmed; the 12 characters of
                    // "tavik_token=" are then cut off and "xyz" is left. If the name occurs twice,
                    // the last one counts.
                    std::size_t end = cookies.find(';', pos);
                    if (end == std::string_view::npos) end = cookies.size();
                    std::string_view item = cookies.substr(pos, end - pos);
                    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                    if (item.rfind("tavik_token=", 0) == 0) given = item.substr(12);
                    pos = end + 1;
                }
            }
            if (given.empty()) return Error(401, "an access token is needed");
            if (!SameSecret(given, config_.token)) return Error(401, "wrong access token");
        }
    }
    if (request.method != "GET" && request.method != "HEAD") {
        // A state change from a page of another origin is refused, whatever it is.
        const std::string_view origin = Header(request, "origin");
        if (!origin.empty() && Lower(origin) != "http://" + Lower(Header(request, "host"))) {
            return Error(403, "cross-origin requests are refused");
        }
    }
    if (!api) return Static(request);
    return Route(request);
}

ApiResponse ApiHandler::Static(const ApiRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        ApiResponse response = Error(405, "only GET is allowed here");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    std::string_view name = request.path;
    if (name == "/") name = "/index.html";
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // The name is only a key into the table of files and is not opened as a path, so ".." has no
    // special meaning.
    const auto found = files_.find(name);
    if (found == files_.end()) {
        if (request.path == "/") return Error(404, "the web panel is not built into this hub");
        return Error(404, "no such page");
    }
    ApiResponse response;
    response.content_type = std::string(found->second.content_type);
    response.body = std::string(found->second.data);
    return response;
}

ApiResponse ApiHandler::Route(const ApiRequest& request) {
    const std::vector<std::string> parts = SplitPath(request.path);  // parts[0] == "api"
    const std::string& method = request.method;
    // HTTP requires a 405 answer to list the permitted methods in Allow, so the text and the
    // header are made together.
    auto wrong_method = [](const char* allowed) {
        ApiResponse response = Error(405, std::string("use ") + allowed + " here");
        response.headers.emplace_back("Allow", allowed);
        return response;
    };
    if (parts.size() == 2 && parts[1] == "cards") {
        if (method != "GET") return wrong_method("GET");
        nlohmann::json cards = nlohmann::json::array();
        for (const CardState& state : events_.States()) cards.push_back(ToJson(state));
        ApiResponse response;
        response.body = nlohmann::json{{"cards", cards}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        return response;
    }
    if (parts.size() >= 3 && parts[1] == "cards") {
        // For "/api/cards/2/digital/5" the card is 2, and CardPost receives the remaining parts
        // "digital" and "5". SmallNumber admits no sign, so only the upper bound needs a test
        // here.
        const std::optional<int> card = SmallNumber(parts[2]);
        if (!card || *card >= kCardCount)
            return Error(404, "no card " + parts[2] + " (cards are 0..3)");
        if (parts.size() == 3) {
            if (method != "GET") return wrong_method("GET");
            ApiResponse response;
            response.body = ToJson(events_.State(*card))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return response;
        }
        return CardPost(request, *card, std::vector<std::string>(parts.begin() + 3, parts.end()));
    }
    if (parts.size() == 2 && parts[1] == "events") {
        if (method != "GET") return wrong_method("GET");
        ApiResponse response;
        // Only the flag and the type are set; the body stays empty, and the events are not written
        // here.
        response.event_stream = true;
        response.content_type = "text/event-stream";
        return response;
    }
    if (parts.size() == 2 && parts[1] == "history") {
        if (method != "GET") return wrong_method("GET");
        return History(request);
    }
    if (parts.size() == 2 && parts[1] == "boards") {
        if (method != "GET") return wrong_method("GET");
        return Boards();
    }
    if (parts.size() == 2 && parts[1] == "hub") {
        if (method != "GET") return wrong_method("GET");
        // "recording" is true only with a history that reports no problem; "problem" is present
        // only when it is false.
        nlohmann::json history = {
            {"recording", history_ != nullptr && history_->Problem().empty()}};
        if (history_ == nullptr)
            history["problem"] = "history is off";
        else if (!history_->Problem().empty())
            history["problem"] = history_->Problem();
        ApiResponse response;
        response.body =
            nlohmann::json{{"history", history}, {"token_required", config_.token_required}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
        return response;
    }
    return Error(404, "no such API path");
}

// The path is matched first, and fixes the kind of call, the shape of the body and the highest
// channel. The checks that follow run from cheap to dear, and the body is parsed only after its
// size and type have passed. A POST to "digital/5" with {"on":true} becomes a DigitalChannel call
// with channel 5 and `on` set.
ApiResponse ApiHandler::CardPost(const ApiRequest& request, int card,
                                 const std::vector<std::string>& rest) {
    using Kind = CardRequest::Kind;
    CardRequest call;
    call.card = card;
    // What the path names, and the channel bounds it takes.
    enum class Body { Empty, Value, OnOff, Values, Millis } body_kind = Body::Empty;
    int channel_max = 0;
    std::string channel_text;
    if (rest.size() == 1 && rest[0] == "open") {
        call.kind = Kind::Open;
    } else if (rest.size() == 1 && rest[0] == "close") {
        call.kind = Kind::Close;
    } else if (rest.size() == 1 && rest[0] == "digital") {
        call.kind = Kind::Digital;
        body_kind = Body::Value;
    } else if (rest.size() == 2 && rest[0] == "digital") {
        call.kind = Kind::DigitalChannel;
        body_kind = Body::OnOff;
        channel_max = 8;
        channel_text = rest[1];
    } else if (rest.size() == 1 && rest[0] == "analog") {
        call.kind = Kind::Analog;
        body_kind = Body::Values;
    } else if (rest.size() == 2 && rest[0] == "analog") {
        call.kind = Kind::AnalogChannel;
        body_kind = Body::Value;
        channel_max = 2;
        channel_text = rest[1];
    } else if (rest.size() == 3 && rest[0] == "counters" && rest[2] == "reset") {
        call.kind = Kind::ResetCounter;
        channel_max = 2;
        channel_text = rest[1];
    } else if (rest.size() == 3 && rest[0] == "counters" && rest[2] == "debounce") {
        call.kind = Kind::Debounce;
        body_kind = Body::Millis;
        channel_max = 2;
        channel_text = rest[1];
    } else {
        return Error(404, "no such API path");
    }
    if (request.method != "POST") {
        ApiResponse response = Error(405, "use POST with a JSON body here");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    // Zero marks a path without a channel. Channels count from 1, whereas cards count from 0.
    if (channel_max > 0) {
        const std::optional<int> channel = SmallNumber(channel_text);
        if (!channel || *channel < 1 || *channel > channel_max) {
            return Error(400, "channel must be 1.." + std::to_string(channel_max));
        }
        call.channel = *channel;
    }
    // Both the declared length and the bytes at hand are held to the limit, so an understated
    // length does not get a larger body through.
    if (request.content_length > config_.max_body_bytes ||
        request.body.size() > config_.max_body_bytes) {
        return Error(
            413, "the body is larger than " + std::to_string(config_.max_body_bytes) + " bytes");
    }
    const std::string type = Lower(Header(request, "content-type"));
    // Parameters such as "; charset=utf-8" are accepted after the type. A browser page of another
    // origin cannot send this type without a preflight request, unlike the form types.
    if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        return Error(415, "the body must be JSON (Content-Type: application/json)");
    }
    // Exceptions are turned off, so bad input gives a discarded value. Empty text counts as bad
    // input: "open", "close" and "reset" need at least "{}" although no field is read from it.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return Error(400, "the body is not valid JSON");
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
    std::string error;
    switch (body_kind) {
        case Body::Empty:
            break;
        case Body::Value: {
            const auto value = IntegerField(body, "value", 0, 255, &error);
            if (!value) return Error(400, error);
            call.value = static_cast<int>(*value);
            break;
        }
        case Body::OnOff: {
            const auto found = body.find("on");
            if (found == body.end() || !found->is_boolean()) {
                return Error(400, "\"on\" must be true or false");
            }
            call.on = found->get<bool>();
            break;
        }
        case Body::Values: {
            const auto found = body.find("values");
            if (found == body.end() || !found->is_array() || found->size() != 2) {
                return Error(400, "\"values\" must be two levels 0..255");
            }
            for (int i = 0; i < 2; ++i) {
                // Each level is wrapped in an object so that IntegerField can check it. Its
                // message would speak of "value", a key the client did not send, and is therefore
                // replaced.
                const nlohmann::json item = {{"value", (*found)[static_cast<std::size_t>(i)]}};
                const auto level = IntegerField(item, "value", 0, 255, &error);
                if (!level) return Error(400, "\"values\" must be two levels 0..255");
                (i == 0 ? call.value : call.value2) = static_cast<int>(*level);
            }
            break;
        }
        case Body::Millis: {
            // The upper bound is the largest 32-bit int, so the cast below keeps the value.
            const auto ms = IntegerField(body, "ms", 0, 2147483647, &error);
            if (!ms) return Error(400, error);
            call.value = static_cast<int>(*ms);
            break;
        }
    }
    return Result(control_.Call(call, config_.call_timeout));
}

// Only Done carries the card's state back. A card that is not open is a conflict with its present
// state, 409; the outcomes in which the hub could not serve the call in time are 503.
ApiResponse ApiHandler::Result(const RequestResult& result) {
    using Outcome = RequestResult::Outcome;
    switch (result.outcome) {
        case Outcome::Done: {
            ApiResponse response;
            response.body =
                ToJson(result.state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return response;
        }
        case Outcome::NotOpen:
            return Error(409, "card " + std::to_string(result.state.card) + " is not open (" +
                                  StatusName(result.state.status) + ")");
        case Outcome::TimedOut:
            return Error(503, "the library thread did not answer in time; nothing was done");
        case Outcome::Busy:
            return Error(503, "too many requests are waiting for the cards; nothing was done");
        case Outcome::Stopped:
            return Error(503, "the hub is stopping; nothing was done");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when an outcome is added without a case.
    return Error(500, "unexpected outcome");
}

ApiResponse ApiHandler::History(const ApiRequest& request) {
    std::optional<int> card;
    if (const auto text = Param(request, "card")) {
        card = SmallNumber(*text);
        if (!card || *card >= kCardCount) return Error(404, "no card " + std::string(*text));
    }
    const std::int64_t now = NowMillis();
    // Without parameters the range is the last hour. The defaults are set before `to` is read, so
    // a `to` more than an hour back needs a `from` as well; otherwise the range is refused as
    // reversed.
    std::int64_t from = now - 3600 * 1000;
    std::int64_t to = now;
    if (const auto text = Param(request, "from")) {
        const auto parsed = ParseTime(*text);
        if (!parsed) return Error(400, "\"from\" must be an ISO 8601 time or milliseconds");
        from = *parsed;
    }
    if (const auto text = Param(request, "to")) {
        const auto parsed = ParseTime(*text);
        if (!parsed) return Error(400, "\"to\" must be an ISO 8601 time or milliseconds");
        to = *parsed;
    }
    if (from > to) return Error(400, "\"from\" is after \"to\"");
    std::string format = "json";
    if (const auto text = Param(request, "format")) format = std::string(*text);
    if (format != "json" && format != "csv") return Error(400, "\"format\" must be json or csv");
    // Tested after the parameters, so a malformed request gets its 400 or 404 even while history
    // is off.
    if (history_ == nullptr) return Error(503, "history is off");
    if (const std::string problem = history_->Problem(); !problem.empty()) {
        return Error(503, "history is not available: " + problem);
    }
    ApiResponse response;
    // The type is written in full because inside this class `History` names the method. The local
    // copy lets the producers capture the pointer instead of `this`.
    tavik::hub::History* history = history_;
    if (format == "csv") {
        response.content_type = "text/csv";
        response.headers.emplace_back("Content-Disposition",
                                      "attachment; filename=\"tavik-history.csv\"");
        // The producer may run after this method has returned, so it captures copies and nothing
        // of the request. The history object must still exist then.
        response.producer = [history, card, from, to](const auto& write) {
            if (!write(kCsvHeader)) return;
            std::string chunk;
            TimeFormatter times;
            // One string is reused for every page, so memory grows with the page and not with the
            // range asked for. The answer of `write` is handed back to Query.
            history->Query(card, from, to, [&](const std::vector<Sample>& page) {
                chunk.clear();
                for (const Sample& sample : page) AppendCsvLine(chunk, sample, times);
                return write(chunk);
            });
        };
    } else {
        response.producer = [history, card, from, to](const auto& write) {
            std::string head =
                "{\"card\":" + (card ? std::to_string(*card) : "null") + ",\"samples\":[";
            if (!write(head)) return;
            // Kept outside the page callback, because the comma is also needed between the last
            // sample of one page and the first of the next.
            bool first = true;
            std::string chunk;
            TimeFormatter times;
            const bool ok = history->Query(card, from, to, [&](const std::vector<Sample>& page) {
                chunk.clear();
                for (const Sample& sample : page) {
                    if (!first) chunk += ',';
                    first = false;
                    AppendJsonSample(chunk, sample, !card, times);
                }
                return write(chunk);
            });
            // By now the start of the answer has been written, so a failure can no longer change
            // the status. It is told in an "error" field instead, and both endings close the JSON
            // properly.
            write(ok ? "]}" : "],\"error\":\"the history could not be read to the end\"}");
        };
    }
    return response;
}

ApiResponse ApiHandler::Boards() {
    // The states are taken once, so all boards are judged by the same snapshot.
    const std::array<CardState, kCardCount> states = events_.States();
    nlohmann::json boards = nlohmann::json::array();
    for (const BoardInfo& board : boards_ ? boards_() : std::vector<BoardInfo>{}) {
        // The card number is used as an index without a test, so the `boards` function must give
        // numbers from 0 to below kCardCount.
        const CardStatus status = states[board.card].status;
        boards.push_back({{"card", board.card},
                          {"vendor_id", board.vendor_id},
                          {"product_id", board.product_id},
                          {"where", board.where},
                          {"served", status == CardStatus::Open || status == CardStatus::NoBoard}});
    }
    ApiResponse response;
    response.body = nlohmann::json{{"boards", boards}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

}  // namespace tavik::hub
