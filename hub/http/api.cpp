/*
 * Builds the answers to admitted requests. Serve sends "/metrics" to MetricsPage, "/api" paths to
 * Route and the rest to Static; Route then picks a branch by the number of path parts and their
 * text. Card state is read from the EventHub, while commands go on to CardPost and time ranges to
 * History. The token is not checked in any of these, so Admit has to run first. Refusals go
 * through Error, which gives them one JSON shape.
 */
#include "api.h"

#include <array>
#include <cctype>

#include "api_parts.h"
#include "metrics.h"
#include "numbers.h"

namespace tavik::hub {
namespace api_parts {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name must be given in lower case, as the keys are. A missing header and an empty one look
// the same to the caller. The view points into the request and must not outlive it.
std::string_view Header(const ApiRequest& request, std::string_view name) {
    const auto found = request.headers.find(std::string(name));
    return found == request.headers.end() ? std::string_view{} : std::string_view(found->second);
}

// Unlike Header, this tells a missing parameter (nullopt) from one given without a value (empty
// text). The view lives as long as the request.
std::optional<std::string_view> Param(const ApiRequest& request, std::string_view name) {
    const auto found = request.params.find(std::string(name));
    if (found == request.params.end()) return std::nullopt;
    return std::string_view(found->second);
}

// The upper bound keeps the value well inside an int, so the cast loses nothing. Callers still
// have to compare a card number with kCardCount.
std::optional<int> SmallNumber(std::string_view text) {
    long long value = 0;
    if (!ParseDigits(text, 0, 999999, value)) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace api_parts

namespace {

// Runs of slashes count as one and empty parts are dropped: "/api//cards/2/" gives "api", "cards",
// "2". Route therefore treats doubled and trailing slashes like the plain path.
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

}  // namespace

using namespace api_parts;

// The handler keeps references to control, events and files and a bare pointer to the history, so
// all of them must outlive it. A null history means that history is off; boards may be an empty
// function.
ApiHandler::ApiHandler(ApiConfig config, CardControl& control, EventHub& events,
                       tavik::hub::History* history, std::function<std::vector<BoardInfo>()> boards,
                       const StaticFiles& files)
    : config_(std::move(config)),
      control_(control),
      events_(events),
      history_(history),
      boards_(std::move(boards)),
      files_(files) {}

ApiResponse ApiHandler::Error(int status, std::string message) {
    ApiResponse response;
    response.status = status;
    // The text may quote the request, which need not be UTF-8.
    response.body = nlohmann::json{{"error", std::move(message)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

ApiResponse ApiHandler::MetricsPage(const ApiRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        ApiResponse response = Error(405, "only GET is allowed here");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    ApiResponse response;
    response.content_type = kMetricsContentType;
    response.body = HubMetrics().Render();
    return response;
}

ApiResponse ApiHandler::Static(const ApiRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        ApiResponse response = Error(405, "only GET is allowed here");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    std::string_view name = request.path;
    // The keys of files_ have no leading slash: "/" becomes "/index.html" and then "index.html".
    // The name is only looked up in that table, not opened as a path on disk.
    if (name == "/") name = "/index.html";
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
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
    // HEAD is refused along with the other methods on the GET routes below, unlike in Static and
    // MetricsPage.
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
        // By default dump throws on text that is not valid UTF-8; the replace handler puts a
        // substitute character there, so one bad string cannot cost the whole answer.
        response.body = nlohmann::json{{"cards", cards}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        return response;
    }
    if (parts.size() >= 3 && parts[1] == "cards") {
        // Both tests are needed before the number is used: SmallNumber refuses text that is no
        // number, and the comparison refuses numbers past the last card.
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
        // What follows the card number is passed on as it is: "/api/cards/2/a/b" gives card 2 and
        // {"a", "b"}. The method has not been checked at this point.
        return CardPost(request, *card, std::vector<std::string>(parts.begin() + 3, parts.end()));
    }
    if (parts.size() == 2 && parts[1] == "events") {
        if (method != "GET") return wrong_method("GET");
        ApiResponse response;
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
    // Admit lets the exact path "/api/hub/proof" through without a token. Another spelling with
    // the same parts, such as a trailing slash, also arrives here but has passed the token check
    // first.
    if (parts.size() == 3 && parts[1] == "hub" && parts[2] == "proof") {
        if (method != "GET") return wrong_method("GET");
        return Proof(request);
    }
    if (parts.size() == 2 && parts[1] == "hub") {
        if (method != "GET") return wrong_method("GET");
        // "recording" is true only when there is a history and it reports no problem; otherwise
        // "problem" says why.
        nlohmann::json history = {
            {"recording", history_ != nullptr && history_->Problem().empty()}};
        if (history_ == nullptr)
            history["problem"] = "history is off";
        else if (!history_->Problem().empty())
            history["problem"] = history_->Problem();
        nlohmann::json hub = {{"history", history}, {"token_required", config_.token_required}};
        // Only the owner reaches the socket: there the hub tells where its panel is and the
        // token that opens it (tavik panel).
        if (request.unix_socket && !config_.url.empty()) {
            hub["url"] = config_.url;
            hub["token"] = config_.token;
        }
        ApiResponse response;
        response.body = hub.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return response;
    }
    return Error(404, "no such API path");
}

ApiResponse ApiHandler::Boards() {
    const std::array<CardState, kCardCount> states = events_.States();
    nlohmann::json boards = nlohmann::json::array();
    // Calling an empty std::function would throw, so a handler without a board source answers with
    // an empty list.
    for (const BoardInfo& board : boards_ ? boards_() : std::vector<BoardInfo>{}) {
        // The card number indexes the array directly, so boards_ must report numbers below
        // kCardCount. "served" below follows from the card's status, not from the board itself.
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
