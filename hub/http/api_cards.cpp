// What the cards are asked: the paths under /api/cards/N, their bodies and outcomes.
#include "api.h"
#include "api_parts.h"
#include "card_commands.h"

namespace tavik::hub {
namespace {

// The integer at `key` of a JSON object within [min, max].
std::optional<std::int64_t> IntegerField(const nlohmann::json& body, const char* key,
                                         std::int64_t min, std::int64_t max, std::string* error) {
    // On failure the result is empty and *error holds the text for the client; on success *error
    // is left alone.
    const auto found = body.find(key);
    if (found == body.end()) {
        *error = std::string("missing \"") + key + "\"";
        return std::nullopt;
    }
    std::int64_t value = 0;
    // The parser stores non-negative integers as unsigned, so this is the usual branch. The bound
    // is compared before the cast because 18446744073709551615 would otherwise turn into -1. For
    // that comparison max must not be negative.
    if (found->is_number_unsigned()) {
        const std::uint64_t u = found->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) {
            *error = std::string("\"") + key + "\" must be " + std::to_string(min) + ".." +
                     std::to_string(max);
            return std::nullopt;
        }
        // No larger than max here, so the cast keeps the value.
        value = static_cast<std::int64_t>(u);
    } else if (found->is_number_integer()) {
        // Negative numbers arrive here and meet the range check below. A number written as 1.0 is
        // a float and is refused as not an integer.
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

}  // namespace

using namespace api_parts;

ApiResponse ApiHandler::CardPost(const ApiRequest& request, int card,
                                 const std::vector<std::string>& rest) {
    using Kind = CardRequest::Kind;
    // The checks run in a fixed order: path, method, channel, size, content type, JSON, then the
    // fields. The call is handed to control_ only on the last line, so a refused request never
    // reaches a card.
    CardRequest call;
    call.card = card;
    // What the path names, and the command of the table it is.
    enum class Body { Empty, Value, OnOff, Values, Millis } body_kind = Body::Empty;
    // Stays null for open and close, which take neither channel nor value. Each route that sets a
    // body_kind other than Empty also sets the command, and the switch below relies on that when
    // it reads value_max.
    const CardCommand* command = nullptr;
    std::string channel_text;
    if (rest.size() == 1 && rest[0] == "open") {
        call.kind = Kind::Open;
    } else if (rest.size() == 1 && rest[0] == "close") {
        call.kind = Kind::Close;
    } else if (rest.size() == 1 && rest[0] == "digital") {
        call.kind = Kind::Digital;
        body_kind = Body::Value;
        command = &kOutputsCommand;
    } else if (rest.size() == 2 && rest[0] == "digital") {
        call.kind = Kind::DigitalChannel;
        body_kind = Body::OnOff;
        command = &kOutputCommand;
        channel_text = rest[1];
    } else if (rest.size() == 1 && rest[0] == "analog") {
        call.kind = Kind::Analog;
        body_kind = Body::Values;
        command = &kLevelsCommand;
    } else if (rest.size() == 2 && rest[0] == "analog") {
        call.kind = Kind::AnalogChannel;
        body_kind = Body::Value;
        command = &kLevelCommand;
        channel_text = rest[1];
    } else if (rest.size() == 3 && rest[0] == "counters" && rest[2] == "reset") {
        // body_kind stays Empty: the path already says everything, but the client must still send
        // a JSON object, such as {}.
        call.kind = Kind::ResetCounter;
        command = &kResetCommand;
        channel_text = rest[1];
    } else if (rest.size() == 3 && rest[0] == "counters" && rest[2] == "debounce") {
        call.kind = Kind::Debounce;
        body_kind = Body::Millis;
        command = &kDebounceCommand;
        channel_text = rest[1];
    } else {
        return Error(404, "no such API path");
    }
    // Tested after the path, so GET on an unknown path gives 404 and on a known one 405.
    if (request.method != "POST") {
        ApiResponse response = Error(405, "use POST with a JSON body here");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    // A channel_max of 0 marks a command without a channel, for which channel_text is not read.
    if (command != nullptr && command->channel_max > 0) {
        const std::optional<int> channel = SmallNumber(channel_text);
        if (!channel || !ChannelInRange(*command, *channel))
            return Error(400, ChannelMessage(*command));
        call.channel = *channel;
    }
    // Both sizes count, since the announced length may exceed what was read. A body cut short then
    // gets 413 instead of a misleading JSON error.
    if (request.content_length > config_.max_body_bytes ||
        request.body.size() > config_.max_body_bytes) {
        return Error(
            413, "the body is larger than " + std::to_string(config_.max_body_bytes) + " bytes");
    }
    // Parameters may follow a semicolon: "application/json; charset=utf-8" passes,
    // "application/jsonp" does not.
    const std::string type = Lower(Header(request, "content-type"));
    if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        return Error(415, "the body must be JSON (Content-Type: application/json)");
    }
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    // An empty body counts as bad JSON too.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return Error(400, "the body is not valid JSON");
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
    std::string error;
    switch (body_kind) {
        case Body::Empty:
            break;
        case Body::Value: {
            const auto value = IntegerField(body, "value", 0, command->value_max, &error);
            if (!value) return Error(400, error);
            call.value = static_cast<int>(*value);
            break;
        }
        case Body::OnOff: {
            const auto found = body.find("on");
            // Only a JSON boolean will do; 1 and "true" are refused.
            if (found == body.end() || !found->is_boolean()) {
                return Error(400, "\"on\" must be true or false");
            }
            call.on = found->get<bool>();
            break;
        }
        case Body::Values: {
            const auto found = body.find("values");
            if (found == body.end() || !found->is_array() || found->size() != 2) {
                return Error(400, "\"values\" must be two of " + ValueRange(*command));
            }
            for (int i = 0; i < 2; ++i) {
                // Each element is wrapped in an object so that IntegerField can check it: [10, 20]
                // is read as {"value": 10}, then {"value": 20}. The first goes to call.value and
                // the second to call.value2. IntegerField's own message would name "value", so it
                // is replaced by one about the pair.
                const nlohmann::json item = {{"value", (*found)[static_cast<std::size_t>(i)]}};
                const auto level = IntegerField(item, "value", 0, command->value_max, &error);
                if (!level) return Error(400, "\"values\" must be two of " + ValueRange(*command));
                (i == 0 ? call.value : call.value2) = static_cast<int>(*level);
            }
            break;
        }
        case Body::Millis: {
            const auto ms = IntegerField(body, "ms", 0, command->value_max, &error);
            if (!ms) return Error(400, error);
            // The debounce time travels in the same field as an output value; call.kind tells them
            // apart.
            call.value = static_cast<int>(*ms);
            break;
        }
    }
    return Result(control_.Call(call, config_.call_timeout));
}

ApiResponse ApiHandler::Result(const RequestResult& result) {
    using Outcome = RequestResult::Outcome;
    // Done answers with the card's state, and a card that is not open gives 409. The three 503
    // texts promise that nothing was done, so CardControl may report those outcomes only for calls
    // it did not carry out.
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
    // Reached only by an outcome that has no case above, so a new one needs its own case.
    return Error(500, "unexpected outcome");
}

}  // namespace tavik::hub
