/*
 * Builds the topics and payloads the hub publishes for its cards, and turns an incoming command
 * topic and payload into an MqttCommand. All its topics but the discovery ones hang below the base
 * topic that the constructor joins once; the methods change no state. On the way out, CardState
 * lists a card's values, and DiscoveryConfig describes these topics to Home Assistant from one
 * table of entities. On the way in, ParseCommand cuts the topic at its slashes, checks card,
 * channel and payload, and fills its result only when nothing was refused.
 */
#include "mqtt_topics.h"

#include <nlohmann/json.hpp>

#include "card_commands.h"
#include "numbers.h"
#include "saved_state.h"

namespace tavik::hub {
namespace {

// ParseCommand takes the same two words for output/N/set, so a published state can be sent back as
// a command.
const char* OnOff(bool on) {
    return on ? "ON" : "OFF";
}

// A number of decimal digits only, no sign, no spaces, at most `max`.
std::optional<int> Number(std::string_view text, int max) {
    long long value = 0;
    if (!ParseDigits(text, 0, max, value)) return std::nullopt;
    // The value lies in 0..max here and max is an int, so the cast loses nothing.
    return static_cast<int>(value);
}

// One digit from 1 to `max`: a channel or counter number in a topic.
std::optional<int> Channel(std::string_view text, int max) {
    // The size test comes first, as text[0] needs a character. With max 8, "8" gives 8, while "0",
    // "9", "08" and an empty text give nothing. One digit also means that max can be 9 at most.
    if (text.size() != 1 || text[0] < '1' || text[0] > '0' + max) return std::nullopt;
    return text[0] - '0';
}

// Cuts at every slash and keeps empty parts: "2/output/3/set" gives four parts, "2//set" gives
// "2", "" and "set". There is at least one part, even for an empty text, so back() on the result
// is valid. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = text.find('/');
        parts.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        text.remove_prefix(slash + 1);
    }
}

}  // namespace

// base_ is built from the members, since the parameters have been moved from by then. That works
// because the class declares base_ after prefix_ and node_; members are initialized in the order
// of their declaration.
MqttTopics::MqttTopics(std::string prefix, std::string node, std::string discovery_prefix)
    : prefix_(std::move(prefix)),
      node_(std::move(node)),
      discovery_prefix_(std::move(discovery_prefix)),
      base_(prefix_ + "/" + node_) {}

std::string MqttTopics::Availability() const {
    return base_ + "/status";
}

// An empty leaf gives the card's own topic without a trailing slash, which in MQTT would be a
// different topic.
std::string MqttTopics::CardTopic(int card, std::string_view leaf) const {
    std::string topic = base_ + "/card/" + std::to_string(card);
    if (!leaf.empty()) {
        topic += '/';
        topic += leaf;
    }
    return topic;
}

// A + stands for exactly one topic level, so the first filter catches card/2/output/3/set and the
// second card/2/outputs/set. They also let through names that are no command, such as
// card/2/foo/1/set, which ParseCommand refuses. The state topics do not end in /set, so these
// filters do not bring them back.
std::vector<std::string> MqttTopics::Subscriptions() const {
    // output/N/set, analog_output/N/set, debounce/N/set and counter_reset/N/set; outputs/set.
    return {base_ + "/card/+/+/+/set", base_ + "/card/+/outputs/set"};
}

// Inside the class the plain name CardState means this method, so the struct has to be written
// with its namespace.
std::vector<MqttPublication> MqttTopics::CardState(const tavik::hub::CardState& state,
                                                   bool with_io) const {
    const int card = state.card;
    std::vector<MqttPublication> out;
    // No pace is given for these two, so they take the struct's default, MqttPace::Now.
    out.push_back({CardTopic(card, "present"), OnOff(state.present)});
    out.push_back({CardTopic(card, "status"), StatusName(state.status)});
    if (!with_io) return out;
    using Pace = MqttPace;
    // Bit i is line i + 1, here and for the outputs: an output byte of 5 (binary 101) makes
    // output/1 and output/3 ON, the others OFF, and "outputs" is sent as 5.
    for (int i = 0; i < 5; ++i) {
        out.push_back({CardTopic(card, "input/" + std::to_string(i + 1)),
                       OnOff(((state.inputs.digital >> i) & 1) != 0), Pace::Value});
    }
    for (int i = 0; i < 8; ++i) {
        out.push_back({CardTopic(card, "output/" + std::to_string(i + 1)),
                       OnOff(((state.outputs.digital >> i) & 1) != 0), Pace::Value});
    }
    out.push_back({CardTopic(card, "outputs"), std::to_string(state.outputs.digital), Pace::Value});
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 1);
        // The reading goes out twice, as payload text and as the number the deadband is compared
        // with.
        out.push_back({CardTopic(card, "analog_input/" + n), std::to_string(state.inputs.analog[i]),
                       Pace::Analog, state.inputs.analog[i]});
        out.push_back({CardTopic(card, "analog_output/" + n),
                       std::to_string(state.outputs.analog[i]), Pace::Value});
        out.push_back({CardTopic(card, "counter/" + n), std::to_string(state.inputs.counters[i]),
                       Pace::Counter});
        if (state.debounce_ms[i])
            out.push_back({CardTopic(card, "debounce/" + n), std::to_string(*state.debounce_ms[i]),
                           Pace::Value});
    }
    return out;
}

// Takes the list from CardState itself, so a topic added there is also cleared here. The values do
// not matter, only the topics.
std::vector<std::string> MqttTopics::CardIoTopics(int card) const {
    tavik::hub::CardState all;
    all.card = card;
    // Zeros make both debounce times known; left unset, CardState would skip their topics and they
    // would never be cleared.
    all.debounce_ms = {0, 0};
    std::vector<std::string> topics;
    for (const MqttPublication& publication : CardState(all, true)) {
        if (publication.topic != CardTopic(card, "present") &&
            publication.topic != CardTopic(card, "status")) {
            topics.push_back(publication.topic);
        }
    }
    return topics;
}

namespace {

// The 21 entities of a card: component, what and number (its id and topics), and name.
struct Entity {
    const char* component;
    // With the number this forms the id ("output3") and the topic leaf ("output/3"), so it must
    // match the names CardState publishes and ParseCommand reads.
    const char* what;
    int number;
    const char* name;
};

constexpr Entity kEntities[] = {
    {"binary_sensor", "input", 1, "Input"},
    {"binary_sensor", "input", 2, "Input"},
    {"binary_sensor", "input", 3, "Input"},
    {"binary_sensor", "input", 4, "Input"},
    {"binary_sensor", "input", 5, "Input"},
    {"switch", "output", 1, "Output"},
    {"switch", "output", 2, "Output"},
    {"switch", "output", 3, "Output"},
    {"switch", "output", 4, "Output"},
    {"switch", "output", 5, "Output"},
    {"switch", "output", 6, "Output"},
    {"switch", "output", 7, "Output"},
    {"switch", "output", 8, "Output"},
    {"sensor", "analog_input", 1, "Analog input"},
    {"sensor", "analog_input", 2, "Analog input"},
    {"sensor", "counter", 1, "Counter"},
    {"sensor", "counter", 2, "Counter"},
    {"number", "analog_output", 1, "Analog output"},
    {"number", "analog_output", 2, "Analog output"},
    {"button", "counter_reset", 1, "Reset counter"},
    {"button", "counter_reset", 2, "Reset counter"},
};

}  // namespace

// Home Assistant's device discovery: one retained config per card that names the device once
// and holds its components, with the abbreviated keys Home Assistant documents (stat_t for
// state_topic and so on) and its defaults left out (ON/OFF payloads, retain false, step 1).
// Topics are written in full: a base topic ("~") pays only with several topics per component,
// and the availability shared by every component is said once for the device.
MqttPublication MqttTopics::DiscoveryConfig(int card) const {
    // With discovery off the topic is empty, so a caller has to check before publishing.
    if (!Discovery()) return {};
    const std::string device_id = "tavik_" + node_ + "_card" + std::to_string(card);
    nlohmann::json components = nlohmann::json::object();
    for (const Entity& entity : kEntities) {
        const std::string id = std::string(entity.what) + std::to_string(entity.number);
        const std::string topic =
            CardTopic(card, std::string(entity.what) + "/" + std::to_string(entity.number));
        // A std::string makes the comparisons below compare text; on the const char* they would
        // compare addresses.
        const std::string component(entity.component);
        nlohmann::json c = {
            {"p", component},
            {"name", std::string(entity.name) + " " + std::to_string(entity.number)},
            {"uniq_id", device_id + "_" + id}};
        // A button has no state to show, and CardState publishes no counter_reset topic.
        if (component != "button") c["stat_t"] = topic;
        if (component == "switch" || component == "number" || component == "button") {
            c["cmd_t"] = topic + "/set";
            c["qos"] = 1;  // commands go at QoS 1
        }
        // total_increasing tells Home Assistant that a falling value is a new start, so a counter
        // reset does not count as negative use. An analog level may go either way and is a plain
        // measurement.
        if (component == "sensor")
            c["stat_cla"] =
                std::string(entity.what) == "counter" ? "total_increasing" : "measurement";
        if (component == "number") {
            // Renders the number without a decimal point, as ParseCommand takes digits only:
            // "128.0" would be refused.
            c["cmd_tpl"] = "{{ value | int }}";
            c["min"] = 0;
            c["max"] = 255;
            c["mode"] = "slider";
        }
        if (component == "button") {
            // Each press sends a new request id, so that a press delivered twice resets once.
            c["cmd_t"] = CardTopic(card, "counter_reset/" + std::to_string(entity.number) + "/set");
            // The timestamp is digits and a dot, all within the characters allowed for a request
            // id.
            c["cmd_tpl"] = "{{ now().timestamp() }}";
        }
        components[id] = std::move(c);
    }
    const nlohmann::json config = {
        {"dev",
         {{"ids", {device_id}},
          {"name", "Tavik card " + std::to_string(card) + " on " + node_},
          {"mf", "Tavik"},
          {"mdl", "USB I/O board"}}},
        {"o", {{"name", "tavik-hub"}}},
        // Both the hub and the board must be there for an entity to be available.
        {"avty",
         {{{"t", Availability()}},
          {{"t", CardTopic(card, "present")}, {"pl_avail", "ON"}, {"pl_not_avail", "OFF"}}}},
        {"avty_mode", "all"},
        {"cmps", std::move(components)},
    };
    // For node "pc", card 0 and prefix "homeassistant" the topic is
    // homeassistant/device/tavik_pc_card0/config. dump() throws on text that is not valid UTF-8,
    // and the node name is part of the config.
    return {discovery_prefix_ + "/device/" + device_id + "/config", config.dump()};
}

std::vector<std::string> MqttTopics::EntityConfigTopics(int card) const {
    std::vector<std::string> topics;
    if (!Discovery()) return topics;
    for (const Entity& entity : kEntities) {
        // For example homeassistant/switch/tavik_pc/card0_output3/config. The table gives one such
        // topic for each entity, and changing an entry changes which topics get cleared.
        topics.push_back(discovery_prefix_ + "/" + entity.component + "/tavik_" + node_ + "/card" +
                         std::to_string(card) + "_" + entity.what + std::to_string(entity.number) +
                         "/config");
    }
    return topics;
}

// The topic is checked before the payload, and *out stays untouched on a refusal.
std::optional<std::string> MqttTopics::ParseCommand(std::string_view topic,
                                                    std::string_view payload,
                                                    MqttCommand* out) const {
    const std::string cards = base_ + "/card/";
    if (topic.substr(0, cards.size()) != cards) return "not a command topic of this hub";
    const std::vector<std::string_view> parts = Split(topic.substr(cards.size()));
    // Three parts are the least a command has ("2/outputs/set"), which makes parts[1] and parts[2]
    // valid below.
    if (parts.size() < 3 || parts.back() != "set") return "not a command topic";
    if (parts[0].size() != 1 || parts[0][0] < '0' || parts[0][0] >= '0' + kCardCount)
        return "the card must be 0..3";
    if (payload.size() > kMaxPayloadBytes) return "the payload is too long";
    MqttCommand command;
    CardRequest& request = command.request;
    request.card = parts[0][0] - '0';
    using Kind = CardRequest::Kind;
    const std::string_view what = parts[1];
    // The value of `command` in the payload, or why not.
    std::optional<std::string> refused;
    auto value_of = [&](const CardCommand& command) {
        const std::optional<int> value = Number(payload, command.value_max);
        // The 0 returned along with a refusal is only a filler; `refused` must be checked before
        // the request is used.
        if (!value) refused = "the payload must be " + ValueRange(command);
        return value.value_or(0);
    };
    auto channel_of = [&](const CardCommand& command) {
        const std::optional<int> channel = Channel(parts[2], command.channel_max);
        if (!channel) refused = ChannelMessage(command);
        return channel.value_or(0);
    };
    if (parts.size() == 3 && what == "outputs") {
        request.kind = Kind::Digital;
        request.value = value_of(kOutputsCommand);
    } else if (parts.size() != 4) {
        // Everything below has four parts, so parts[2] is the channel and not the final "set".
        return "not a command topic";
    } else if (what == "output") {
        request.kind = Kind::DigitalChannel;
        request.channel = channel_of(kOutputCommand);
        if (refused) return refused;
        if (payload == "ON" || payload == "1")
            request.on = true;
        else if (payload == "OFF" || payload == "0")
            request.on = false;
        else
            return "the payload must be ON or OFF";
    } else if (what == "analog_output") {
        request.kind = Kind::AnalogChannel;
        request.channel = channel_of(kLevelCommand);
        // Skipped after a bad channel, so that its message is not replaced by one about the
        // payload.
        if (!refused) request.value = value_of(kLevelCommand);
    } else if (what == "debounce") {
        request.kind = Kind::Debounce;
        request.channel = channel_of(kDebounceCommand);
        if (!refused) request.value = value_of(kDebounceCommand);
    } else if (what == "counter_reset") {
        request.kind = Kind::ResetCounter;
        request.channel = channel_of(kResetCommand);
        if (refused) return refused;
        if (!ValidResetId(payload))
            return "the payload must be a request id: 1..64 of A-Z a-z 0-9 . _ : + -";
        command.reset_id = std::string(payload);
    } else {
        return "not a command topic";
    }
    // Catches what the lambdas refused in the branches that did not return by themselves.
    if (refused) return refused;
    *out = std::move(command);
    return std::nullopt;
}

// `max` counts bytes of the input, not of the result: an escaped byte takes four characters, so 64
// bytes can become 256, plus the dots that mark a cut.
std::string Printable(std::string_view text, std::size_t max) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        // Unsigned, because a byte from 0x80 up could be negative as a char and would then index
        // kHex out of range.
        const auto c = static_cast<unsigned char>(text[i]);
        // Backslash and quote are escaped too, so a literal \x0a in the input (shown as \x5cx0a)
        // cannot be taken for an escaped newline, and the text cannot end a quoted string.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace tavik::hub
