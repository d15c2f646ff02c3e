// The hub's settings: command-line options, and the same options as "name = value" lines in a
// configuration file (read first, so the command line wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt_config.h"

namespace tavik::hub {

// "1h:10s,1d:1m": (age, interval) pairs, ages and intervals growing; "off": none. Nothing when
// the text is not such a list.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ParseDownsample(
    const std::string& text);

struct Options {
    std::string listen = "127.0.0.1";
    int port = 8470;
    std::vector<std::string> allow_hosts;
    std::string token_file;    // empty: the default place
    bool group_token = false;  // the token file may be read by the hub's group (0640)
    std::string socket;        // empty: $XDG_RUNTIME_DIR/tavik-hub.sock
    bool no_socket = false;
    int poll_hz = 50;
    bool auto_open = true;
    std::string history;  // empty: $XDG_DATA_HOME/tavik/history.sqlite
    bool no_history = false;
    std::string state;           // empty: $XDG_STATE_HOME/tavik/hub-state.json
    bool start_all_off = false;  // the outputs set before a restart are not applied again
    std::int64_t history_max_age_ms = 30LL * 24 * 3600 * 1000;
    std::int64_t history_max_bytes = 256LL * 1024 * 1024;
    // (age, interval) pairs of --history-downsample; none given: the recorder's defaults.
    std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> history_downsample;
    double rate_limit = 100;
    // Writes a second to all event streams together (event_streams.h); 0: no budget.
    int stream_writes = 500;
    MqttOptions mqtt;
    std::string config;  // empty: $XDG_CONFIG_HOME/tavik/hub.conf when it exists
    bool help = false;
    bool version = false;
};

// Parses the command line (argv[0] excluded). The configuration file it names, or the default
// one, is read first. Returns an error text, or nothing.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Options* options);

bool IsLoopback(const std::string& host);

extern const char kHubHelp[];

}  // namespace tavik::hub
