// The hub's MQTT settings: the broker, this hub's node name and topics, credentials and TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavik::hub {

// How often state goes out: per topic at most one message per interval (the latest value wins),
// counters at a slower pace, analog inputs only when they move by the deadband; and over how
// long the first reconnect after a lost connection is spread.
struct MqttPacing {
    std::int64_t interval_ms = 250;
    std::int64_t counter_interval_ms = 1000;
    int deadband = 3;  // absorbs a jitter of one step either way
    std::int64_t reconnect_spread_ms = 15000;
};

struct MqttOptions {
    std::string url;   // empty: no MQTT
    std::string node;  // empty: the host name
    std::string prefix = "tavik";
    std::string credentials;  // user name on the first line, password on the second
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::string discovery_prefix = "homeassistant";
    bool discovery = true;
    std::int64_t forget_after_ms = 10 * 60 * 1000;
    MqttPacing pacing;
};

// Whether `name` ("--mqtt-…") is one of the options above.
bool IsMqttOption(const std::string& name);
// Applies one MQTT option; `value` takes the option's value. Returns an error text, or nothing.
std::optional<std::string> ApplyMqttOption(const std::string& name,
                                           const std::function<std::optional<std::string>()>& value,
                                           bool has_inline_value, MqttOptions* options);

// Where and how to reach the broker, from the URL.
struct BrokerAddress {
    std::string host;  // the host, or the socket's path when port is 0
    int port = 0;      // 0: a Unix socket
    bool tls = false;
};

// mqtt://HOST[:PORT] (1883), mqtts://HOST[:PORT] (8883, TLS), unix:PATH. Returns an error text.
std::optional<std::string> ParseBrokerUrl(const std::string& url, BrokerAddress* out);

// A node name or topic prefix that is safe in a topic: no wildcards, no empty level.
bool ValidNodeName(const std::string& name);
bool ValidTopicPrefix(const std::string& prefix);

// The host name as a node name (characters other than letters, digits, '-' and '_' become '_').
std::string DefaultNodeName();

// What the broker connection needs, checked: the URL parsed, the node named, the credentials
// read from their owner-only file, the TLS files present and the key owner-only.
struct MqttSettings {
    std::string url;
    BrokerAddress broker;
    std::string node;
    std::string prefix;
    std::string discovery_prefix;  // empty: no discovery
    std::string username;          // empty: none
    std::string password;
    std::string credentials_file;  // for messages
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::int64_t forget_after_ms = 0;
    MqttPacing pacing;
};
std::optional<std::string> LoadMqttSettings(const MqttOptions& options, MqttSettings* out);

}  // namespace tavik::hub
