// The scale benchmark's two helpers (bench/mqtt_scale.py runs them):
//
//   mqtt_scale swarm --port P --hubs N --replay FILE [--boards B] [--rate R] [--connect-rate C]
//                    [--quiet S] [--noisy S] [--broker-pid PID] [--spread-ms MS] [--storm]
//     N synthetic hubs on one broker, each replaying a real hub's traffic from FILE: its
//     connect (client id, last will, keepalive, subscriptions, "online", its retained set), R
//     state publishes a second while noisy, and after a broker restart the hub's reconnect
//     (the same full-jitter delays; "online" and the QoS 0 values alone when the broker kept
//     the session). Its first connection also clears the older per-entity discovery configs
//     of its B cards (--boards), as a hub that starts does. Prints the connect and reconnect
//     figures, the broker's CPU and memory while quiet and noisy, and how many such hubs one core
//     of it would hold.
//
//   mqtt_scale noise --seconds S
//     Makes every virtual board on the bus (TAVIK_SIM_BUS) noisy: analog inputs jitter by one
//     step and both counters count, every 5 ms.
//
// Replay file lines: "C|N QOS RETAIN TOPIC<tab>PAYLOAD", C for the connect set, N for the noisy
// traffic; "{node}" in a topic or payload stands for the hub's node name.
#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_adapter.h"
#include "mqtt_config.h"
#include "mqtt_topics.h"
#include "product_ids.h"
#include "reconnect_delay.h"
#include "virtual_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
// The hub's own connection settings, so that the swarm connects, waits and retries as it does.
using tavik::hub::MqttAdapter;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The topic and payload keep their "{node}" marks here; Publish fills them in for each hub, so one
// copy of the replay serves the whole swarm.
struct Line {
    bool connect = true;
    int qos = 0;
    bool retain = false;
    std::string topic;
    std::string payload;
};

// Replaces every mark, so "tavik/{node}/status" for swarm7 becomes "tavik/swarm7/status". The
// search resumes after the inserted name, so a name that itself held the mark could not make it
// loop.
std::string WithNode(const std::string& text, const std::string& node) {
    std::string out = text;
    for (std::size_t at = out.find("{node}"); at != std::string::npos;
         at = out.find("{node}", at + node.size()))
        out.replace(at, 6, node);
    return out;
}

// Lines that do not parse are skipped without a message. Succeeds only with at least one connect
// line; the noisy list may be empty, and the noisy phase then publishes nothing.
bool ReadReplay(const std::string& path, std::vector<Line>* connect, std::vector<Line>* noisy) {
    std::ifstream in(path);
    if (!in) return false;
    std::string text;
    while (std::getline(in, text)) {
        Line line;
        char kind = 0;
        int retain = 0;
        int used = 0;
        // %n stores how many characters were read and is not counted in the result, so 3 means
        // that all the values were found. For a line starting "N 0 0 a/b" used is 6, where the
        // topic begins.
        if (std::sscanf(text.c_str(), "%c %d %d %n", &kind, &line.qos, &retain, &used) < 3)
            continue;
        // The first tab ends the topic; later tabs belong to the payload.
        const std::size_t tab = text.find('\t', static_cast<std::size_t>(used));
        if (tab == std::string::npos) continue;
        line.topic = text.substr(static_cast<std::size_t>(used), tab - used);
        line.payload = text.substr(tab + 1);
        line.retain = retain != 0;
        // Any letter other than C counts as noisy traffic.
        line.connect = kind == 'C';
        (line.connect ? connect : noisy)->push_back(std::move(line));
    }
    return !connect->empty();
}

// CPU seconds (user + system) and resident memory of a process, from /proc.
struct Usage {
    double cpu = 0;
    long rss_kib = 0;
};

// The CPU time is the total since the process started, so callers subtract two readings. Without a
// process id, or when the files cannot be read, the figures stay zero.
Usage ProcessUsage(int pid) {
    Usage usage;
    if (pid <= 0) return usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // split begins after the last closing one.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        // Fields after the command: state is 3, utime 14, stime 15.
        std::vector<std::string> fields;
        // Skips the parenthesis and the space after it, which makes fields[0] the third field of
        // the line.
        std::size_t pos = close + 2;
        while (pos < text.size()) {
            std::size_t end = text.find(' ', pos);
            if (end == std::string::npos) end = text.size();
            fields.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        // An index here is the field number less 3: utime, field 14, is fields[11] and stime is
        // fields[12]. Both are in clock ticks, hence the division.
        if (fields.size() > 12) {
            const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
            usage.cpu = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, text)) {
        // Matches only at the start of the line. atol skips the padding and stops before the unit.
        if (text.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::atol(text.c_str() + 6);
    }
    return usage;
}

// User and system time of this whole process. Phase prints it beside the broker's, to show when
// the load generator itself is near the limit of its one core.
double SelfCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy and returns 0 for no values. The index is rounded down: with 1000 values the
// median is values[500].
double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

struct Options {
    int port = 0;
    int hubs = 1000;
    int boards = 4;
    std::string replay;
    double rate = 25;
    double connect_rate = 500;
    double quiet_s = 10;
    double noisy_s = 10;
    int broker_pid = 0;
    int spread_ms = static_cast<int>(tavik::hub::MqttPacing{}.reconnect_spread_ms);
    bool storm = false;
};

// StartConnect moves a hub from Down to Connecting, OnConnect from there to Up, and Lost takes it
// back to Down from either.
enum class Link { Down, Connecting, Up };

struct SimHub {
    mosquitto* client = nullptr;
    std::string node;
    Link link = Link::Down;
    bool started = false;
    bool announce = false;  // the connect traffic is due
    bool cleared = false;   // the first connection's clearing is done
    bool session_present = false;
    int refused = 0;
    Clock::time_point next_try{};
    Clock::time_point connect_started{};
    Clock::time_point up_since{};
    tavik::hub::ReconnectDelay delay{MqttAdapter::kFirstRetry, MqttAdapter::kLastRetry,
                                     MqttAdapter::kLastRetry};
    std::size_t noisy_next = 0;
    double noisy_due = 0;
    long queued = 0;  // publishes handed to the client
    long sent = 0;    // of those, written (QoS 0) or acknowledged (QoS 1)
};

struct Swarm {
    Options options;
    std::vector<Line> connect_lines;
    std::vector<Line> noisy_lines;
    std::vector<SimHub> hubs;
    std::minstd_rand random{std::random_device{}()};
    // Connect figures: seconds from the start of an attempt to its CONNACK, and when each came.
    std::vector<double> connack_s;
    std::vector<Clock::time_point> connacks;
    long attempts = 0;
    long failed_publishes = 0;
    long session_present = 0;
    Usage broker_at_start;
    static constexpr long kMaxOutstanding = 64;

    long Sent() const {
        long total = 0;
        for (const SimHub& hub : hubs) total += hub.sent;
        return total;
    }

    static void OnPublish(mosquitto*, void* self, int) { ++static_cast<SimHub*>(self)->sent; }

    // Has only the hub at hand, not the swarm, so it records the result and leaves the
    // announcement to the next Turn. A refusal leaves the link Connecting; the hub goes Down when
    // its socket reports an error or after the 10 s limit in Turn.
    static void OnConnect(mosquitto*, void* self, int rc, int flags) {
        auto* hub = static_cast<SimHub*>(self);
        if (rc != 0) {
            hub->refused = rc;
            return;
        }
        hub->link = Link::Up;
        hub->announce = true;
        // Bit 0 of the CONNACK flags is "session present": the broker still holds this client's
        // session.
        hub->session_present = (flags & 1) != 0;
        hub->up_since = Clock::now();
    }

    bool Init() {
        // Each client holds a socket pair (its wake-up) and, once connecting, its socket: a
        // swarm short of descriptors would only ever fail to connect.
        rlimit limit{};
        const auto needed = static_cast<rlim_t>(3 * options.hubs + 64);
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < needed) {
            std::printf("mqtt_scale: %d hubs need %lu descriptors; the limit is %lu\n",
                        options.hubs, static_cast<unsigned long>(needed),
                        static_cast<unsigned long>(limit.rlim_cur));
            return false;
        }
        hubs.resize(static_cast<std::size_t>(options.hubs));
        for (int i = 0; i < options.hubs; ++i) {
            SimHub& hub = hubs[static_cast<std::size_t>(i)];
            hub.node = "swarm" + std::to_string(i);
            hub.delay =
                tavik::hub::ReconnectDelay(MqttAdapter::kFirstRetry, MqttAdapter::kLastRetry,
                                           std::chrono::milliseconds(options.spread_ms));
            const std::string id = "tavik-hub-" + hub.node;
            hub.client = mosquitto_new(id.c_str(), false, &hub);
            if (hub.client == nullptr) return false;
            mosquitto_int_option(hub.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            mosquitto_max_inflight_messages_set(hub.client, 256);
            mosquitto_int_option(hub.client, MOSQ_OPT_TCP_NODELAY, 1);
            mosquitto_connect_with_flags_callback_set(hub.client, &Swarm::OnConnect);
            mosquitto_publish_callback_set(hub.client, &Swarm::OnPublish);
            const std::string will = "tavik/" + hub.node + "/status";
            mosquitto_will_set(hub.client, will.c_str(), 7, "offline", 1, true);
        }
        return true;
    }

    // queued rises here and sent rises in OnPublish; their difference is what the broker still
    // owes this hub, and Turn uses it to hold back. Messages the library refuses count as failed
    // and are not tried again.
    void Publish(SimHub& hub, const Line& line) {
        const std::string topic = WithNode(line.topic, hub.node);
        const std::string payload = WithNode(line.payload, hub.node);
        const int rc =
            mosquitto_publish(hub.client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), line.qos, line.retain);
        if (rc == MOSQ_ERR_SUCCESS)
            ++hub.queued;
        else
            ++failed_publishes;
    }

    // What the hub sends once connected: its subscriptions, "online", then its retained set;
    // when the broker kept its session, only the values sent at QoS 0 (one may have been lost
    // in flight), as tavik-hub does.
    void Announce(SimHub& hub) {
        hub.announce = false;
        const std::string base = "tavik/" + hub.node;
        mosquitto_subscribe(hub.client, nullptr, (base + "/card/+/+/+/set").c_str(), 1);
        mosquitto_subscribe(hub.client, nullptr, (base + "/card/+/outputs/set").c_str(), 1);
        const std::string status = base + "/status";
        mosquitto_publish(hub.client, nullptr, status.c_str(), 6, "online", 1, true);
        if (hub.session_present) ++session_present;
        if (!hub.cleared) {
            const tavik::hub::MqttTopics topics("tavik", hub.node, "homeassistant");
            for (int card = 0; card < options.boards; ++card) {
                for (const std::string& topic : topics.EntityConfigTopics(card))
                    mosquitto_publish(hub.client, nullptr, topic.c_str(), 0, nullptr, 1, true);
            }
            hub.cleared = true;
        }
        for (const Line& line : connect_lines) {
            if (!hub.session_present || line.qos == 0) Publish(hub, line);
        }
    }

    void StartConnect(SimHub& hub, Clock::time_point now) {
        hub.started = true;
        hub.connect_started = now;
        hub.refused = 0;
        ++attempts;
        const int rc = mosquitto_connect_async(hub.client, "127.0.0.1", options.port,
                                               MqttAdapter::kKeepAliveSeconds);
        hub.link = Link::Connecting;
        if (rc != MOSQ_ERR_SUCCESS) Lost(hub, now);
    }

    void Lost(SimHub& hub, Clock::time_point now) {
        const bool stable = hub.link == Link::Up && now - hub.up_since >= MqttAdapter::kStableLink;
        hub.link = Link::Down;
        hub.next_try = now + hub.delay.Next(stable, random);
    }

    // One turn: connect what is due, announce, publish the noisy traffic, move the sockets.
    void Turn(Clock::time_point now, double noisy_elapsed_s, bool noisy) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> owner;
        fds.reserve(hubs.size());
        for (std::size_t i = 0; i < hubs.size(); ++i) {
            SimHub& hub = hubs[i];
            if (hub.link == Link::Down && hub.started && now >= hub.next_try)
                StartConnect(hub, now);
            if (hub.link == Link::Connecting &&
                now - hub.connect_started >= MqttAdapter::kConnectTimeout)
                Lost(hub, now);
            if (hub.link == Link::Up) {
                if (hub.announce) {
                    connack_s.push_back(Seconds(hub.up_since - hub.connect_started));
                    connacks.push_back(hub.up_since);
                    Announce(hub);
                }
                if (noisy && !noisy_lines.empty()) {
                    // A broker that cannot keep up slows the hub down instead of its queue
                    // growing without end: what is sent is what the broker took.
                    while (hub.noisy_due <= noisy_elapsed_s * options.rate &&
                           hub.queued - hub.sent < kMaxOutstanding) {
                        Publish(hub, noisy_lines[hub.noisy_next]);
                        hub.noisy_next = (hub.noisy_next + 1) % noisy_lines.size();
                        hub.noisy_due += 1;
                    }
                }
            }
            const int socket = mosquitto_socket(hub.client);
            if (hub.link != Link::Down && socket >= 0) {
                fds.push_back(
                    {socket,
                     static_cast<short>(POLLIN | (mosquitto_want_write(hub.client) ? POLLOUT : 0)),
                     0});
                owner.push_back(i);
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), 2);
        now = Clock::now();
        for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
            SimHub& hub = hubs[owner[k]];
            if ((fds[k].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
                mosquitto_loop_read(hub.client, 1) != MOSQ_ERR_SUCCESS) {
                Lost(hub, now);
                continue;
            }
            if ((fds[k].revents & POLLOUT) != 0 &&
                mosquitto_loop_write(hub.client, 1) != MOSQ_ERR_SUCCESS)
                Lost(hub, now);
        }
        for (SimHub& hub : hubs) {
            if (hub.link != Link::Down && mosquitto_loop_misc(hub.client) != MOSQ_ERR_SUCCESS)
                Lost(hub, now);
        }
    }

    long Up() const {
        return std::count_if(hubs.begin(), hubs.end(),
                             [](const SimHub& hub) { return hub.link == Link::Up; });
    }

    // Connects at the connect rate until every hub is up.
    bool ConnectAll() {
        broker_at_start = ProcessUsage(options.broker_pid);
        const Clock::time_point start = Clock::now();
        std::size_t started = 0;
        while (Clock::now() - start < std::chrono::seconds(300)) {
            const Clock::time_point now = Clock::now();
            const auto due = static_cast<std::size_t>(Seconds(now - start) * options.connect_rate);
            while (started < hubs.size() && started <= due) StartConnect(hubs[started++], now);
            Turn(now, 0, false);
            if (started == hubs.size() && Up() == options.hubs) {
                const double took = Seconds(Clock::now() - start);
                Settle(std::chrono::seconds(3));
                const Usage broker = ProcessUsage(options.broker_pid);
                std::printf(
                    "connect: %d hubs at %.0f/s in %.1f s; CONNACK median %.1f ms, p99 %.1f "
                    "ms; broker %.1f MiB, %.1f KiB more per hub (its session and retained "
                    "set)\n",
                    options.hubs, options.connect_rate, took, Quantile(connack_s, 0.5) * 1000,
                    Quantile(connack_s, 0.99) * 1000, broker.rss_kib / 1024.0,
                    static_cast<double>(broker.rss_kib - broker_at_start.rss_kib) / options.hubs);
                return true;
            }
        }
        std::printf("connect: only %ld of %d hubs came up\n", Up(), options.hubs);
        return false;
    }

    // Runs turns for a while with no traffic of our own beyond what is queued.
    void Settle(Clock::duration length) {
        // The turns go on reading, writing and reconnecting, which plain sleeping would stop.
        const Clock::time_point end = Clock::now() + length;
        while (Clock::now() < end) Turn(Clock::now(), 0, false);
    }

    void Phase(const char* name, double seconds, bool noisy) {
        const Usage broker_before = ProcessUsage(options.broker_pid);
        const double self_before = SelfCpu();
        const long sent_before = Sent();
        const Clock::time_point start = Clock::now();
        for (SimHub& hub : hubs) hub.noisy_due = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds))
            Turn(Clock::now(), Seconds(Clock::now() - start), noisy);
        const double wall = Seconds(Clock::now() - start);
        const Usage broker_after = ProcessUsage(options.broker_pid);
        const double taken = (Sent() - sent_before) / wall;
        const double core = (broker_after.cpu - broker_before.cpu) / wall;
        std::printf(
            "%s: %.0f publishes/s taken by the broker (asked %.0f) from %ld hubs up; broker "
            "%.1f %% of a core, %.1f MiB; swarm %.1f %% of a core\n",
            name, taken, noisy ? options.rate * options.hubs : 0.0, Up(), 100 * core,
            broker_after.rss_kib / 1024.0, 100 * (SelfCpu() - self_before) / wall);
        if (noisy && core > 0) {
            // The broker's work grows with publishes and connections alike; this is the
            // figure at the measured mix, not a promise beyond it.
            std::printf(
                "noisy: %.0f publishes/s per core of the broker; at %.1f publishes/s per hub, "
                "one core would hold about %.0f such hubs\n",
                taken / core, options.rate, options.hubs / core);
            std::printf("RESULT broker_core_noisy %.4f hubs_per_core %.0f\n", core,
                        options.hubs / core);
        }
    }

    // Waits for the broker to go (the caller restarts it on "STORM"), then follows the hubs
    // back: time until all are up, connections per second, CONNACK times.
    void Storm() {
        // The hubs' links must have held for a while, as after a long run, so that each
        // starts its delays over as a hub does.
        Clock::time_point newest{};
        for (const SimHub& hub : hubs) newest = std::max(newest, hub.up_since);
        while (Clock::now() - newest < std::chrono::seconds(31)) Turn(Clock::now(), 0, false);
        std::printf("STORM\n");
        std::fflush(stdout);
        const Clock::time_point asked = Clock::now();
        // Every hub must have seen the broker go before the count starts.
        while (Up() > 0 && Clock::now() - asked < std::chrono::seconds(60))
            Turn(Clock::now(), 0, false);
        const Clock::time_point lost = Clock::now();
        if (Up() > 0) std::printf("%ld hubs never saw the broker go\n", Up());
        connack_s.clear();
        connacks.clear();
        const long attempts_before = attempts;
        session_present = 0;
        while (Up() < options.hubs && Clock::now() - lost < std::chrono::seconds(300))
            Turn(Clock::now(), 0, false);
        const double all_up = Seconds(Clock::now() - lost);
        // The last CONNACK is counted, and its hub's traffic sent, on the turns that follow.
        Settle(std::chrono::seconds(2));
        std::map<long, long> per_second;
        for (const Clock::time_point at : connacks)
            ++per_second[static_cast<long>(Seconds(at - lost))];
        long peak = 0;
        for (const auto& [second, count] : per_second) peak = std::max(peak, count);
        std::printf(
            "reconnect storm: %ld of %d hubs back in %.1f s (%ld attempts); peak %ld "
            "connections in one second (%.1f %% of the hubs); CONNACK median %.1f ms, "
            "p99 %.1f ms; %ld found their session kept\n",
            Up(), options.hubs, all_up, attempts - attempts_before, peak,
            100.0 * peak / options.hubs, Quantile(connack_s, 0.5) * 1000,
            Quantile(connack_s, 0.99) * 1000, session_present);
        std::printf("RESULT storm_peak_fraction %.4f all_up_s %.1f\n",
                    static_cast<double>(peak) / options.hubs, all_up);
    }
};

int RunSwarm(const Options& options) {
    // Line by line, so that the figures show as they come and the caller sees "STORM" at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Swarm swarm;
    swarm.options = options;
    if (!ReadReplay(options.replay, &swarm.connect_lines, &swarm.noisy_lines)) {
        std::fprintf(stderr, "mqtt_scale: cannot read the replay file %s\n",
                     options.replay.c_str());
        return 1;
    }
    std::size_t bytes = 0;
    for (const Line& line : swarm.connect_lines) bytes += line.topic.size() + line.payload.size();
    std::printf(
        "replaying per hub: %zu connect messages (%zu bytes), %zu noisy topics at %.1f "
        "publishes/s\n",
        swarm.connect_lines.size(), bytes, swarm.noisy_lines.size(), options.rate);
    mosquitto_lib_init();
    int status = 1;
    if (swarm.Init() && swarm.ConnectAll()) {
        swarm.Phase("quiet", options.quiet_s, false);
        swarm.Phase("noisy", options.noisy_s, true);
        std::printf("RESULT publishes_sent %ld failed %ld\n", swarm.Sent(), swarm.failed_publishes);
        if (options.storm) swarm.Storm();
        status = 0;
    }
    std::fflush(stdout);
    for (SimHub& hub : swarm.hubs) {
        if (hub.client == nullptr) continue;
        mosquitto_disconnect(hub.client);
        mosquitto_destroy(hub.client);
    }
    mosquitto_lib_cleanup();
    return status;
}

// Runs until the time is up and changes only inputs and counters on the bus; it needs no broker.
int RunNoise(double seconds) {
    tavik::VirtualBus bus;
    if (!bus.Open(false)) {
        std::fprintf(stderr, "mqtt_scale: no virtual bus\n");
        return 1;
    }
    // A fixed seed, so each run produces the same sequence of random numbers.
    std::minstd_rand random(7);
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    tavik::BusSlotInfo slots[tavik::kBusSlots];
    while (Clock::now() < end) {
        // Listed afresh in each round, so boards plugged or unplugged during the run are taken
        // into account.
        const int count = bus.List(slots, tavik::kBusSlots);
        for (int i = 0; i < count; ++i) {
            const int slot = slots[i].slot;
            for (int channel = 1; channel <= 2; ++channel) {
                // One step around 128: the jitter of a real analog input.
                bus.SetAnalogInput(slot, channel, static_cast<std::uint8_t>(127 + random() % 3));
                // Adds 1 to 3 at a time, so both counters move in every round.
                bus.Pulse(slot, channel, 1 + random() % 3);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    Options options;
    double noise_seconds = 10;
    bool ok = mode == "swarm" || mode == "noise";
    for (int i = 2; ok && i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--storm") {
            options.storm = true;
            continue;
        }
        if (i + 1 >= argc) {
            ok = false;
            break;
        }
        const char* value = argv[++i];
        const double number = std::atof(value);
        if (arg == "--port")
            options.port = static_cast<int>(number);
        else if (arg == "--hubs")
            options.hubs = std::max(1, static_cast<int>(number));
        else if (arg == "--boards")
            options.boards = std::clamp(static_cast<int>(number), 0, tavik::hub::kCardCount);
        else if (arg == "--replay")
            options.replay = value;
        else if (arg == "--rate")
            options.rate = number;
        else if (arg == "--connect-rate")
            options.connect_rate = std::max(1.0, number);
        else if (arg == "--quiet")
            options.quiet_s = number;
        else if (arg == "--noisy")
            options.noisy_s = number;
        else if (arg == "--broker-pid")
            options.broker_pid = static_cast<int>(number);
        else if (arg == "--spread-ms")
            options.spread_ms = static_cast<int>(number);
        else if (arg == "--seconds")
            noise_seconds = number;
        else
            ok = false;
    }
    if (!ok || (mode == "swarm" && (options.port <= 0 || options.replay.empty()))) {
        std::fprintf(
            stderr,
            "usage: mqtt_scale swarm --port P --replay FILE [--hubs N] [--boards B] [--rate R] "
            "[--connect-rate C] [--quiet S] [--noisy S] [--broker-pid PID] "
            "[--spread-ms MS] [--storm]\n"
            "       mqtt_scale noise [--seconds S]\n");
        return 2;
    }
    return mode == "swarm" ? RunSwarm(options) : RunNoise(noise_seconds);
}
