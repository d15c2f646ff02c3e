/*
 * Turns the configuration file and the command line into an Options object and holds the help text
 * that describes them. ParseOptions first looks for --config, then ReadConfig rewrites the file's
 * lines as "--name=value" arguments, so that one function, Apply, handles both sources. Apply runs
 * on the file first and on the command line second, so a single value given in both ends up as the
 * command line has it. Errors come back as text and success as nullopt; after an error the Options
 * may be partly filled and should not be used.
 */
#include "options.h"

#include <fstream>

#include "numbers.h"
#include "parse.h"
#include "platform.h"

namespace tavik::hub {

// The defaults and ranges named here are plain text. Apply holds the ranges again in its checks
// and sets nothing for an option that is not given, so a change there has to be repeated here by
// hand. The raw string ends at the first closing parenthesis followed by a double quote, so the
// text must not contain that pair.
const char kHubHelp[] = R"(NAME
    tavik-hub - serve Tavik USB I/O boards to the web panel, the tavik command and others

SYNOPSIS
    tavik-hub [OPTION...]

DESCRIPTION
    tavik-hub keeps the cards open through libTavikD, polls their inputs, applies
    output requests in order, records every change in a history database, and
    serves an HTTP API with a live event stream and a web panel, on loopback by
    default and on an owner-only Unix socket for the tavik command. Boards are
    found through the HID layer (real ones on hidraw, and virtual boards).

OPTIONS
    -l, --listen ADDRESS     address to listen on (default 127.0.0.1); every
                             request over TCP needs the access token
    -p, --port PORT          TCP port (default 8470)
        --allow-host NAME    another host name the Host header may carry (for a
                             name under which the hub is reached; repeatable)
        --token-file FILE    the access token, in a file only its owner may read;
                             generated there when missing (default
                             $XDG_CONFIG_HOME/tavik/hub-token)
        --group-token        the token file may be read by the hub's group too
                             (mode 0640; a new one is made so): the members of
                             the group reach the hub over TCP with it
        --socket PATH        the Unix socket (default
                             $XDG_RUNTIME_DIR/tavik-hub.sock); its directory is
                             the hub's runtime directory, one hub in each
        --no-socket          no Unix socket
        --poll-rate HZ       input polls per second and card, 1 to 1000 (default 50)
        --no-auto-open       open cards only when asked (POST .../open); by default
                             a card is opened when its board is attached
        --history FILE       the history database (default
                             $XDG_DATA_HOME/tavik/history.sqlite)
        --no-history         keep no history
        --history-max-age T  drop samples older than T: 30d, 12h, 90m, 45s
                             (default 30d)
        --history-max-size MB
                             keep the database within MB megabytes (default 256)
        --history-downsample AGE:INTERVAL[,AGE:INTERVAL...] | off
                             samples older than AGE are thinned to what each
                             INTERVAL held: its last sample, its extremes, every
                             state of every line (default 1h:10s,1d:1m)
        --state FILE         what the hub set (outputs, analog levels, debounce
                             times, the ids of the counter resets carried out),
                             kept over a restart and applied again before
                             anything else reaches the boards (default
                             $XDG_STATE_HOME/tavik/hub-state.json)
        --start-all-off      start with every output off and the boards' own
                             debounce times instead, for a safe state after a
                             restart (the reset ids are kept all the same)
        --rate-limit N       requests per second over TCP, and as many over the
                             socket (default 100; bursts of twice that)
        --stream-writes N    writes a second to all event streams together: each
                             stream is written at most once per its share, its
                             events gathered meanwhile, none dropped (default
                             500: every poll to each of 10 streams; 0: no limit)
        --config FILE        read options from FILE, one "name = value" per line
                             (default $XDG_CONFIG_HOME/tavik/hub.conf when present)

MQTT (README, "MQTT")
        --mqtt URL           publish to and take commands from an MQTT broker:
                             mqtt://HOST[:PORT], mqtts://HOST[:PORT] (TLS) or
                             unix:PATH
        --mqtt-node NAME     this hub's name in topics and client id (default the
                             host name; unique on the broker)
        --mqtt-prefix P      topic prefix (default tavik): P/NAME/...
        --mqtt-credentials FILE
                             user name on the first line, password on the
                             second, in a file only its owner may read
        --mqtt-ca FILE       CA certificates for mqtts:// (default the system's)
        --mqtt-cert FILE, --mqtt-key FILE
                             client certificate and its key (owner-only file)
        --mqtt-discovery-prefix P
                             Home Assistant discovery prefix (default
                             homeassistant)
        --no-mqtt-discovery  publish no discovery configs
        --mqtt-forget-after T
                             a board away this long is removed from the broker
                             and from discovery (default 10m)
        --mqtt-interval T    at most one message per topic in T, the latest value
                             winning (default 250ms)
        --mqtt-counter-interval T
                             the same for the counters (default 1s)
        --mqtt-deadband N    analog inputs are published when they move by N steps
                             (default 3; 1 publishes every change)
        --mqtt-reconnect-spread T
                             after a lost connection, the first try comes at a
                             random time within T (default 15s)
    -h, --help               print this text and end
    -V, --version            print the version and end

FILES
    $XDG_RUNTIME_DIR/tavik-hub.sock     the Unix socket (mode 0600)
    $XDG_RUNTIME_DIR/tavik-hub.json     the panel's address and the access token
                                        while the hub runs (mode 0600)
    $XDG_RUNTIME_DIR/tavik-hub.lock     held by the running hub
    $XDG_CONFIG_HOME/tavik/hub.conf     options
    $XDG_CONFIG_HOME/tavik/hub-token    the access token (mode 0600)
    $XDG_DATA_HOME/tavik/history.sqlite the history
    $XDG_STATE_HOME/tavik/hub-state.json what the hub set, kept over a restart
                                        (mode 0600)
    tavik-hub.service                   user unit: systemctl --user enable --now tavik-hub

EXIT STATUS
    0 stopped by SIGTERM, SIGINT or SIGHUP; 1 could not start; 2 bad options

SEE ALSO
    tavik(1), hub/API.md
)";

namespace {

// The \r is in the set because getline removes only the \n: a file with Windows line ends would
// otherwise leave a \r at the end of each value.
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    // Nothing but blanks: without this return, substr would be called with npos as its start and
    // throw.
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The lines of a configuration file as "--name=value" arguments.
std::optional<std::string> ReadConfig(const std::string& path, bool must_exist,
                                      std::vector<std::string>* out) {
    std::ifstream file(path);
    if (!file) {
        // Only a file that was asked for by name has to exist; the default one may be missing, and
        // then adds no arguments.
        if (must_exist) return "cannot read the configuration file " + path;
        return std::nullopt;
    }
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Counted before blank lines and comments are skipped, so the number in a message is the
        // one an editor shows.
        ++number;
        line = Trim(line);
        // A # starts a comment only at the beginning of a line; later in the line it belongs to
        // the value.
        if (line.empty() || line[0] == '#') continue;
        // The first = divides, so a value may itself contain one: "state = /a=b" gives
        // --state=/a=b.
        const std::size_t equals = line.find('=');
        // Without an = this takes the whole line, since substr accepts npos as a length.
        const std::string name = Trim(line.substr(0, equals));
        // A file cannot name another configuration file: ParseOptions looks for --config only on
        // the command line, so the line would have no effect.
        if (name.empty() || name == "config") {
            return path + ":" + std::to_string(number) + ": expected name = value";
        }
        // A bare name becomes a flag such as --no-history. "no-history =" would become
        // --no-history= with an empty value, which Apply refuses. The prefix also means that a
        // file has to use the long names: "p = 8470" turns into --p=8470, not -p.
        if (equals == std::string::npos)
            out->push_back("--" + name);
        else
            out->push_back("--" + name + "=" + Trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

}  // namespace

// Parses the thinning steps into pairs of age and interval in milliseconds: "1h:10s,1d:1m" gives
// (3600000, 10000) and (86400000, 60000). An empty list means "off", while nullopt means the text
// is wrong, so callers must keep the two apart.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ParseDownsample(
    const std::string& text) {
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    if (text == "off") return steps;
    std::size_t start = 0;
    for (;;) {
        // Past the last comma find gives npos, and min turns that into the end of the text, which
        // is also what ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const std::size_t colon = item.find(':');
        // An empty item ends up here too, so an empty text, a doubled comma and a trailing one are
        // all refused.
        if (colon == std::string::npos) return std::nullopt;
        const auto age = ParseDurationMs(item.substr(0, colon));
        const auto interval = ParseDurationMs(item.substr(colon + 1));
        if (!age || !interval || *age <= 0 || *interval <= 0) return std::nullopt;
        // Both ages and intervals must grow strictly: "1h:10s,1h:1m" is refused for its equal
        // ages, "1h:1m,1d:10s" for its shrinking interval. The result is therefore sorted by age.
        if (!steps.empty() && (*age <= steps.back().first || *interval <= steps.back().second))
            return std::nullopt;
        steps.emplace_back(*age, *interval);
        if (comma == text.size()) return steps;
        start = comma + 1;
    }
}

namespace {

// Goes through the arguments in order, so of a repeated option with one value the last one wins.
// It stops at the first error, with what came before already stored.
std::optional<std::string> Apply(const std::vector<std::string>& args, Options* o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Only long options are split at the =. A short one takes its value from the next
        // argument, so "-p=80" stays whole and is not recognized.
        if (name.rfind("--", 0) == 0) {
            const std::size_t equals = name.find('=');
            if (equals != std::string::npos) {
                // The value has to be copied before the next line cuts it off the name.
                inline_value = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
        }
        // Gives the inline value, else the next argument, even one that starts with a dash. Taking
        // the next one moves i on, so this may be called only once per option. "--socket=" gives
        // an empty string rather than nullopt, which is why the branches for text also test for
        // empty.
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        // Refuses a value on a switch, so that --no-socket=false is an error instead of turning
        // the socket off.
        auto flag = [&]() -> std::optional<std::string> {
            if (inline_value) return name + " takes no value";
            return std::nullopt;
        };
        long long number = 0;
        std::optional<std::string> v;
        // Parsing goes on after help or version, so a wrong option later in the list is still
        // reported.
        if (name == "-h" || name == "--help") {
            o->help = true;
        } else if (name == "-V" || name == "--version") {
            o->version = true;
        } else if (name == "-l" || name == "--listen") {
            // The order of the test matters: v may be read only once it is known to hold a value.
            // The branches below follow the same pattern.
            if (!(v = value()) || v->empty()) return name + " needs an address";
            o->listen = *v;
        } else if (name == "-p" || name == "--port") {
            // The range check is also what lets the number be cast to int below; the same holds
            // for the poll rate and the stream writes.
            if (!(v = value()) || !ParseDecimalInteger(*v, 1, 65535, number))
                return name + " needs a port 1..65535";
            o->port = static_cast<int>(number);
        } else if (name == "--allow-host") {
            if (!(v = value()) || v->empty()) return name + " needs a host name";
            // Added, not replaced: names from the file and from the command line are all kept.
            o->allow_hosts.push_back(*v);
        } else if (name == "--token-file") {
            if (!(v = value()) || v->empty()) return name + " needs a file";
            o->token_file = *v;
        } else if (name == "--group-token") {
            if (auto e = flag()) return e;
            o->group_token = true;
        } else if (name == "--socket") {
            if (!(v = value()) || v->empty()) return name + " needs a path";
            o->socket = *v;
        } else if (name == "--no-socket") {
            if (auto e = flag()) return e;
            o->no_socket = true;
        } else if (name == "--poll-rate") {
            if (!(v = value()) || !ParseDecimalInteger(*v, 1, 1000, number))
                return name + " needs a rate 1..1000";
            o->poll_hz = static_cast<int>(number);
        } else if (name == "--no-auto-open") {
            if (auto e = flag()) return e;
            // The option is named for the negative, but the field is positive, so it is cleared
            // where the other switches set theirs.
            o->auto_open = false;
        } else if (name == "--history") {
            if (!(v = value()) || v->empty()) return name + " needs a file";
            o->history = *v;
        } else if (name == "--no-history") {
            if (auto e = flag()) return e;
            o->no_history = true;
        } else if (name == "--history-max-age") {
            std::optional<std::int64_t> ms;
            // Each step runs only if the one before gave something, so *ms is read only after a
            // successful parse. Zero is refused as well as a negative duration.
            if (!(v = value()) || !(ms = ParseDurationMs(*v)) || *ms <= 0)
                return name + " needs a duration such as 30d, 12h, 90m or 45s";
            o->history_max_age_ms = *ms;
        } else if (name == "--history-max-size") {
            if (!(v = value()) || !ParseDecimalInteger(*v, 1, 1024 * 1024, number))
                return name + " needs megabytes 1..1048576";
            // Computed in long long: the largest value allowed, 1048576 MB, gives 2^40 bytes, more
            // than 32 bits hold. 256 MB gives 268435456.
            o->history_max_bytes = number * 1024 * 1024;
        } else if (name == "--history-downsample") {
            // No test for an empty value is needed, as ParseDownsample refuses it.
            if (!(v = value())) return name + " needs AGE:INTERVAL pairs or off";
            auto steps = ParseDownsample(*v);
            if (!steps) {
                return name +
                       " needs AGE:INTERVAL pairs such as 1h:10s,1d:1m, ages and intervals "
                       "growing, or off";
            }
            // For "off" this stores an empty list, replacing any steps that were there before.
            o->history_downsample = std::move(*steps);
        } else if (name == "--state") {
            if (!(v = value()) || v->empty()) return name + " needs a file";
            o->state = *v;
        } else if (name == "--start-all-off") {
            if (auto e = flag()) return e;
            o->start_all_off = true;
        } else if (name == "--stream-writes") {
            // Zero is allowed here, meaning no limit; --rate-limit below starts at 1.
            if (!(v = value()) || !ParseDecimalInteger(*v, 0, 1000000, number))
                return name + " needs writes per second 0..1000000";
            o->stream_writes = static_cast<int>(number);
        } else if (name == "--rate-limit") {
            if (!(v = value()) || !ParseDecimalInteger(*v, 1, 1000000, number))
                return name + " needs requests per second 1..1000000";
            o->rate_limit = static_cast<double>(number);
        } else if (IsMqttOption(name)) {
            // Gets the value lambda itself, so an argument it takes for an MQTT option also moves
            // i in this loop.
            if (auto e = ApplyMqttOption(name, value, inline_value.has_value(), &o->mqtt)) return e;
        } else if (name == "--config") {
            // ParseOptions has already read the file. The name is taken here only so that the loop
            // does not meet it as an option of its own.
            if (!(v = value()) || v->empty()) return name + " needs a file";
        } else {
            // Words without a dash end here too, as the hub takes no positional arguments.
            return "unknown option " + name + " (see tavik-hub --help)";
        }
    }
    return std::nullopt;
}

}  // namespace

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Options* options) {
    // The configuration file first: which one the command line names, else the default.
    std::string config;
    bool named = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The scan does not stop at a match, so the last --config wins. One with nothing after it
        // is not counted here; Apply reports it later.
        if (args[i] == "--config" && i + 1 < args.size()) {
            config = args[i + 1];
            named = true;
        } else if (args[i].rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=".
            config = args[i].substr(9);
            named = true;
        }
    }
    // Must wait until the whole command line has been scanned, since `named` also decides whether
    // a missing file is an error.
    if (!named) config = ConfigDir() + "/hub.conf";
    std::vector<std::string> from_file;
    if (auto error = ReadConfig(config, named, &from_file)) return error;
    // The message names the file, so that a bad option in it is not looked for on the command
    // line.
    if (auto error = Apply(from_file, options)) return config + ": " + *error;
    // The path is stored even when the default file does not exist.
    options->config = config;
    // Runs last so that the command line overrides the file. A switch set in the file, such as
    // no-socket, stays set, as Apply has no option that takes it back.
    return Apply(args, options);
}

}  // namespace tavik::hub
