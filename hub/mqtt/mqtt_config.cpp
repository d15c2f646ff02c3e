#include "mqtt_config.h"

#include "mqtt_platform.h"
#include "numbers.h"
#include "parse.h"
#include "platform.h"

namespace tavik::hub {
namespace {

// Plain ASCII ranges, so the locale has no say; the bytes of a UTF-8 letter fall outside them and
// are refused.
bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// 0 must not pass as a port, since a BrokerAddress with port 0 means a Unix socket.
std::optional<int> Port(const std::string& text) {
    long long value = 0;
    if (!ParseDecimalInteger(text, 1, 65535, value)) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

// Matches by prefix, so a misspelt "--mqtt-foo" is claimed here too and gets the unknown-option
// text from ApplyMqttOption. The "--no-" form does not begin with "--mqtt" and has to be named.
bool IsMqttOption(const std::string& name) {
    return name.rfind("--mqtt", 0) == 0 || name == "--no-mqtt-discovery";
}

std::optional<std::string> ApplyMqttOption(const std::string& name,
                                           const std::function<std::optional<std::string>()>& value,
                                           bool has_inline_value, MqttOptions* o) {
    // Shared by the lambdas and branches below. value() is called only once a name has matched, so
    // a flag or an unknown name takes no value.
    std::optional<std::string> v;
    auto text = [&](std::string* out, const char* what) -> std::optional<std::string> {
        // An empty text is refused because an empty string in MqttOptions stands for an option
        // that was not given.
        if (!(v = value()) || v->empty()) return name + " needs " + what;
        *out = *v;
        return std::nullopt;
    };
    if (name == "--mqtt") return text(&o->url, "a broker URL");
    if (name == "--mqtt-node") {
        if (!(v = value()) || !ValidNodeName(*v))
            return name + " needs a name of letters, digits, '-' and '_' (at most 64)";
        o->node = *v;
        return std::nullopt;
    }
    if (name == "--mqtt-prefix") {
        if (!(v = value()) || !ValidTopicPrefix(*v))
            return name + " needs topic levels without '+', '#' or empty levels";
        o->prefix = *v;
        return std::nullopt;
    }
    if (name == "--mqtt-credentials") return text(&o->credentials, "a file");
    if (name == "--mqtt-ca") return text(&o->ca_file, "a file");
    if (name == "--mqtt-cert") return text(&o->cert_file, "a file");
    if (name == "--mqtt-key") return text(&o->key_file, "a file");
    if (name == "--mqtt-discovery-prefix") {
        if (!(v = value()) || !ValidTopicPrefix(*v))
            return name + " needs topic levels without '+', '#' or empty levels";
        o->discovery_prefix = *v;
        return std::nullopt;
    }
    if (name == "--no-mqtt-discovery") {
        // value() is not called for a flag, so a value attached to it has to be turned away here.
        if (has_inline_value) return name + " takes no value";
        o->discovery = false;
        return std::nullopt;
    }
    if (name == "--mqtt-forget-after") {
        std::optional<std::int64_t> ms;
        if (!(v = value()) || !(ms = ParseDurationMs(*v)))
            return name + " needs a duration such as 10m or 30s";
        o->forget_after_ms = *ms;
        return std::nullopt;
    }
    // The pace of publishing: bounded, so that no setting floods a broker or stalls a value.
    auto duration = [&](std::int64_t min_ms, std::int64_t max_ms,
                        std::int64_t* out) -> std::optional<std::string> {
        std::optional<std::int64_t> ms;
        // The order matters: the value is taken, then parsed, and *ms is read only once it is
        // known to be set.
        if (!(v = value()) || !(ms = ParseDurationMs(*v)) || *ms < min_ms || *ms > max_ms) {
            // The upper bound is shown in whole seconds: 3600 * 1000 reads as "10 ms to 3600 s".
            return name + " needs a duration from " + std::to_string(min_ms) + " ms to " +
                   std::to_string(max_ms / 1000) + " s, such as 250ms or 2s";
        }
        *out = *ms;
        return std::nullopt;
    };
    if (name == "--mqtt-interval") return duration(10, 3600 * 1000, &o->pacing.interval_ms);
    if (name == "--mqtt-counter-interval")
        return duration(10, 3600 * 1000, &o->pacing.counter_interval_ms);
    if (name == "--mqtt-reconnect-spread")
        return duration(100, 600 * 1000, &o->pacing.reconnect_spread_ms);
    if (name == "--mqtt-deadband") {
        long long steps = 0;
        if (!(v = value()) || !ParseDecimalInteger(*v, 1, 255, steps))
            return name + " needs analog steps 1..255 (1: every change)";
        o->pacing.deadband = static_cast<int>(steps);
        return std::nullopt;
    }
    return "unknown option " + name + " (see tavik-hub --help)";
}

std::optional<std::string> ParseBrokerUrl(const std::string& url, BrokerAddress* out) {
    BrokerAddress address;
    std::string rest;
    // Asked before any parsing, so that a scheme this platform cannot use is reported as such and
    // not as a mistake in the rest of the URL.
    for (const char* scheme : {"unix:", "mqtts://"}) {
        if (url.rfind(scheme, 0) != 0) continue;
        if (auto refused = mqtt_platform::SchemeRefused(scheme)) return refused;
    }
    if (url.rfind("unix:", 0) == 0) {
        rest = url.substr(5);
        if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
        if (rest.empty() || rest[0] != '/') return "a unix: broker URL needs an absolute path";
        // The port stays 0, which marks the host as a socket path.
        address.host = rest;
        *out = address;
        return std::nullopt;
    }
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        address.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address.port = 8883;
        address.tls = true;
    } else {
        return "the broker URL must start with mqtt://, mqtts:// or unix:";
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Has to come before the split at ':'. Otherwise "user:pw@lab" would become host "user" with
    // port "pw@lab" and be reported as a bad port.
    if (rest.find('@') != std::string::npos) {
        return "the broker URL must not carry credentials; give them in a file with "
               "--mqtt-credentials";
    }
    if (rest.find('/') != std::string::npos) return "the broker URL must not have a path";
    std::string port_text;
    // An IPv6 address has colons of its own, so it needs brackets: "[::1]:1884" gives host "::1"
    // and port text "1884". Without them the first colon would end the host.
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return "the broker URL has an unclosed '['";
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "the broker URL has text after ']'";
            port_text = after.substr(1);
            if (port_text.empty()) return "the broker URL's port must be 1..65535";
        }
    } else {
        const std::size_t colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            // Refused here because an empty port_text further down means that no port was given
            // and the scheme's default holds.
            if (port_text.empty()) return "the broker URL's port must be 1..65535";
        }
    }
    if (address.host.empty()) return "the broker URL has no host";
    if (!port_text.empty()) {
        const std::optional<int> port = Port(port_text);
        if (!port) return "the broker URL's port must be 1..65535";
        address.port = *port;
    }
    *out = address;
    return std::nullopt;
}

// With no '/' allowed, a node name is exactly one topic level.
bool ValidNodeName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!NameChar(c)) return false;
    }
    return true;
}

bool ValidTopicPrefix(const std::string& prefix) {
    // Brokers set topics that begin with '$' apart for their own use; a '$' further on is
    // harmless.
    if (prefix.empty() || prefix.size() > 128 || prefix[0] == '$') return false;
    // Counts the characters of the current level. A '/' that finds it at 0 means an empty level,
    // as in "/a" or "a//b"; the last return catches "a/".
    std::size_t level = 0;
    for (char c : prefix) {
        // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
        // characters.
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        if (c == '/') {
            if (level == 0) return false;
            level = 0;
        } else {
            ++level;
        }
    }
    return level > 0;
}

std::string DefaultNodeName() {
    std::string name = mqtt_platform::HostName();
    // The first label only: "lab.example.org" becomes "lab".
    name = name.substr(0, name.find('.'));
    // Replacing, cutting to 64 and falling back to "hub" make the result pass ValidNodeName
    // whatever the host is called. Replacement goes byte by byte, so a two-byte letter becomes
    // "__".
    for (char& c : name) {
        if (!NameChar(c)) c = '_';
    }
    if (name.size() > 64) name.resize(64);
    return name.empty() ? "hub" : name;
}

// An empty URL fails in ParseBrokerUrl, so call this only when MQTT was asked for.
std::optional<std::string> LoadMqttSettings(const MqttOptions& options, MqttSettings* out) {
    MqttSettings settings;
    if (auto error = ParseBrokerUrl(options.url, &settings.broker)) return error;
    settings.url = options.url;
    settings.node = options.node.empty() ? DefaultNodeName() : options.node;
    settings.prefix = options.prefix;
    // Left empty when discovery is off, which is how MqttSettings says so.
    if (options.discovery) settings.discovery_prefix = options.discovery_prefix;
    settings.forget_after_ms = options.forget_after_ms;
    settings.pacing = options.pacing;
    if (!options.credentials.empty()) {
        std::string content;
        std::string error;
        if (!ReadSecretFile(options.credentials, &content, &error)) return error;
        const std::size_t newline = content.find('\n');
        settings.username = content.substr(0, newline);
        if (newline != std::string::npos) {
            // A newline at the very end is fine: substr at the string's size gives an empty
            // password.
            settings.password = content.substr(newline + 1);
            settings.password = settings.password.substr(0, settings.password.find('\n'));
        }
        // Files with CRLF line ends work too: "hub\r\npw\r\n" gives "hub" and "pw".
        for (std::string* line : {&settings.username, &settings.password}) {
            if (!line->empty() && line->back() == '\r') line->pop_back();
        }
        if (settings.username.empty()) {
            return options.credentials +
                   " must hold the user name on its first line and the password on the second";
        }
        settings.credentials_file = options.credentials;
    }
    const bool tls_files =
        !options.ca_file.empty() || !options.cert_file.empty() || !options.key_file.empty();
    // An error rather than silence: files given for a plain connection would go unused while the
    // user expects TLS.
    if (tls_files && !settings.broker.tls) {
        return "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker URL";
    }
    // True when exactly one of the two is given. The key check below relies on this, as it runs
    // only when a certificate is set.
    if (options.cert_file.empty() != options.key_file.empty()) {
        return "--mqtt-cert and --mqtt-key go together";
    }
    if (!options.ca_file.empty()) {
        if (auto error = mqtt_platform::CheckFile(options.ca_file, false)) return error;
    }
    if (!options.cert_file.empty()) {
        if (auto error = mqtt_platform::CheckFile(options.cert_file, false)) return error;
        if (auto error = mqtt_platform::CheckFile(options.key_file, true)) return error;
    }
    settings.ca_file = options.ca_file;
    settings.cert_file = options.cert_file;
    settings.key_file = options.key_file;
    *out = std::move(settings);
    return std::nullopt;
}

}  // namespace tavik::hub
