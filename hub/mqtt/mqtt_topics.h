// The hub's MQTT topics and payloads, and what a command message asks. No connection here: the
// adapter (mqtt_adapter.h) publishes what these build and carries out what they parse.
//
// Under BASE = <prefix>/<node>, for each card 0..3 (README, "MQTT"):
//   BASE/status                            online | offline (the last will)
//   BASE/card/C/present, status            ON | OFF; open, closed, no-board, no-server, taken
//   BASE/card/C/input/1..5                 ON | OFF
//   BASE/card/C/output/1..8, outputs       ON | OFF; 0..255
//   BASE/card/C/analog_input/1..2          0..255
//   BASE/card/C/analog_output/1..2         0..255
//   BASE/card/C/counter/1..2               0..65535
//   BASE/card/C/debounce/1..2              milliseconds
// and the commands: output/N/set, outputs/set, analog_output/N/set, debounce/N/set and
// counter_reset/N/set, whose payload is a request id that makes a repeated reset harmless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card_control.h"
#include "card_state.h"

namespace tavik::hub {

// How a state topic is published: a change of presence or status at once; a digital value
// (inputs, outputs, debounce) at QoS 1 and at most once per interval; an analog input or a
// counter at QoS 0, since the next value replaces a lost one, the analog input only when it
// moves by the deadband, the counter at its own slower pace.
enum class MqttPace { Now, Value, Analog, Counter };

struct MqttPublication {
    std::string topic;
    std::string payload;
    MqttPace pace = MqttPace::Now;
    int level = 0;  // an analog input's level, for the deadband
};

struct MqttCommand {
    CardRequest request;
    std::string reset_id;  // a counter reset's request id
};

inline constexpr std::size_t kMaxPayloadBytes = 64;

class MqttTopics {
  public:
    // An empty `discovery_prefix` means no discovery configs.
    MqttTopics(std::string prefix, std::string node, std::string discovery_prefix);

    const std::string& Base() const { return base_; }
    const std::string& Node() const { return node_; }
    std::string Availability() const;
    std::string CardTopic(int card, std::string_view leaf) const;
    // The command topics, as subscriptions.
    std::vector<std::string> Subscriptions() const;

    // The card's presence and status; with `with_io` its inputs, outputs, counters and
    // debounce times (those that are known) too.
    std::vector<MqttPublication> CardState(const tavik::hub::CardState& state, bool with_io) const;
    // Every I/O topic of a card, cleared when the card goes away for good.
    std::vector<std::string> CardIoTopics(int card) const;

    bool Discovery() const { return !discovery_prefix_.empty(); }
    // The Home Assistant discovery config of a card: one device config with its 21 components,
    // in the short keys Home Assistant reads.
    MqttPublication DiscoveryConfig(int card) const;
    // Where earlier versions kept one config per entity; cleared so that no entity is twice.
    std::vector<std::string> EntityConfigTopics(int card) const;

    // Reads a command; returns why it is refused, or nothing.
    std::optional<std::string> ParseCommand(std::string_view topic, std::string_view payload,
                                            MqttCommand* out) const;

  private:
    std::string prefix_;
    std::string node_;
    std::string discovery_prefix_;
    std::string base_;
};

// Text from the broker as it may be shown in a log line: at most `max` bytes, anything not
// printable ASCII as \xNN.
std::string Printable(std::string_view text, std::size_t max = kMaxPayloadBytes);

}  // namespace tavik::hub
