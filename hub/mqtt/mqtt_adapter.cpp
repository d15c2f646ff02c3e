#include "mqtt_adapter.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "log.h"
#include "metrics.h"
#include "platform.h"

namespace tavik::hub {
namespace {

constexpr std::size_t kMaxTopicShown = 256;

const char* OutcomeText(RequestResult::Outcome outcome) {
    switch (outcome) {
        case RequestResult::Outcome::Done:
            return "done";
        case RequestResult::Outcome::NotOpen:
            return "the card is not open";
        case RequestResult::Outcome::TimedOut:
            return "the library thread did not take it in time";
        case RequestResult::Outcome::Busy:
            return "too many requests are waiting";
        case RequestResult::Outcome::Stopped:
            return "the hub is stopping";
    }
    return "not done";
}

// An encrypted private key is not asked for on a terminal: the service has none.
int NoKeyPassword(char*, int, int, void*) {
    return 0;
}

std::string SecondsText(std::chrono::steady_clock::duration delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(delay).count());
    return text;
}

}  // namespace

MqttAdapter::MqttAdapter(MqttSettings settings, CardControl& control)
    : settings_(std::move(settings)),
      control_(control),
      topics_(settings_.prefix, settings_.node, settings_.discovery_prefix),
      reconnect_(kFirstRetry, kLastRetry,
                 std::chrono::milliseconds(settings_.pacing.reconnect_spread_ms)) {
    for (int card = 0; card < kCardCount; ++card) latest_[card].card = card;
}

MqttAdapter::~MqttAdapter() {
    Stop();
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    if (node_lock_ >= 0) UnlockFile(node_lock_);
}

// One hub per broker and node name: a second one would connect with the same client id and so
// take over the running hub's session, its commands with it, and leave a retained "offline"
// when it ends. For this user that is known for sure from a lock in the runtime directory, taken
// before anything reaches the broker and held for the hub's life (the kernel drops it when the
// hub ends, however it ends). Which other processes run decides nothing.
std::optional<std::string> MqttAdapter::TakeNodeLock() {
    const std::string dir = RuntimeDir();
    if (dir.empty()) return std::nullopt;  // no private place to hold it; said at start
    // FNV-1a of what names the session, so that any host name gives a short, safe file name.
    std::uint64_t hash = 14695981039346656037ull;
    const std::string what = settings_.broker.host + "\n" + std::to_string(settings_.broker.port) +
                             "\n" + topics_.Node();
    for (const char c : what) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "/tavik-hub-mqtt-%016llx.lock",
                  static_cast<unsigned long long>(hash));
    const std::string path = dir + name;
    std::string error;
    const std::intptr_t lock = LockFile(path, &error);
    if (lock >= 0) {
        node_lock_ = lock;
        return std::nullopt;
    }
    if (!error.empty()) return error;
    return "another tavik-hub of this user is node " + topics_.Node() + " on " + Where() +
           " already (it holds " + path +
           "); a second one would take over its session. Give this one another --mqtt-node.";
}

void MqttAdapter::KeepResetsIn(StateMemory* memory, const SavedState& restored) {
    if (thread_.joinable()) return;
    memory_ = memory;
    for (int card = 0; card < kCardCount; ++card) {
        for (int counter = 0; counter < 2; ++counter)
            reset_ids_[card * 2 + counter] = restored.cards[card].reset_ids[counter];
    }
}

std::optional<std::string> MqttAdapter::Init() {
    if (auto error = TakeNodeLock()) return error;
    // Before the wake-up: on Windows this starts the sockets too.
    mosquitto_lib_init();
    if (auto error = waiter_.Open()) {
        mosquitto_lib_cleanup();
        return error;
    }
    // A fixed client id and no clean start: the broker keeps the hub's subscriptions and the
    // commands sent to it while it is away.
    const std::string client_id = "tavik-hub-" + settings_.node;
    client_ = mosquitto_new(client_id.c_str(), false, this);
    if (client_ == nullptr) {
        mosquitto_lib_cleanup();
        return std::string("cannot make the MQTT client: ") + std::strerror(errno);
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client_, 256);
    // Commands and state are small packets; without this an acknowledgement may wait for the
    // peer's delayed ACK (some 40 ms).
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_with_flags_callback_set(client_, &MqttAdapter::OnConnect);
    mosquitto_message_callback_set(client_, &MqttAdapter::OnMessage);
    mosquitto_subscribe_callback_set(client_, &MqttAdapter::OnSubscribe);
    mosquitto_log_callback_set(client_, &MqttAdapter::OnLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings_.username.empty()) {
        rc = mosquitto_username_pw_set(
            client_, settings_.username.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
        // The client keeps its own copy; ours goes.
        std::fill(settings_.password.begin(), settings_.password.end(), '\0');
        settings_.password.clear();
        if (rc != MOSQ_ERR_SUCCESS)
            return std::string("the MQTT credentials cannot be used: ") + mosquitto_strerror(rc);
    }
    const std::string offline = "offline";
    rc = mosquitto_will_set(client_, topics_.Availability().c_str(),
                            static_cast<int>(offline.size()), offline.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return std::string("cannot set the last will: ") + mosquitto_strerror(rc);
    if (settings_.broker.tls) {
        auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
        rc = mosquitto_tls_set(client_, file(settings_.ca_file),
                               settings_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                               file(settings_.cert_file), file(settings_.key_file), &NoKeyPassword);
        if (rc != MOSQ_ERR_SUCCESS)
            return std::string("the TLS files cannot be used: ") + mosquitto_strerror(rc);
        // The broker's certificate is checked against the CA and the host name.
        rc = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return std::string("cannot set the TLS options: ") + mosquitto_strerror(rc);
    }
    return std::nullopt;
}

void MqttAdapter::Start(const std::array<CardState, kCardCount>& states) {
    if (client_ == nullptr || thread_.joinable()) return;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        latest_ = states;
        stopping_ = false;
    }
    // A card absent from the start may have left configs behind from an earlier run.
    for (int card = 0; card < kCardCount; ++card) {
        if (!states[card].present) gone_since_[card] = now;
    }
    next_try_ = now;
    {
        std::lock_guard lock(commands_mutex_);
        draining_ = false;
    }
    worker_ = std::thread([this] { Work(); });
    thread_ = std::thread([this] { Run(); });
}

void MqttAdapter::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    // Commands taken from the broker were acknowledged to it: carry them out before ending.
    {
        std::lock_guard lock(commands_mutex_);
        draining_ = true;
    }
    commands_wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void MqttAdapter::OnCardEvent(const CardEvent& event) {
    const int card = event.state.card;
    if (card < 0 || card >= kCardCount) return;
    {
        std::lock_guard lock(mutex_);
        latest_[card] = event.state;
        if (queue_.size() < kMaxQueued)
            queue_.push_back(event);
        else
            overflowed_ = true;  // the latest states go out instead
    }
    Wake();
}

void MqttAdapter::Wake() {
    waiter_.Wake();
}

std::string MqttAdapter::Where() const {
    return settings_.url;
}

void MqttAdapter::Run() {
    for (;;) {
        std::deque<CardEvent> events;
        std::array<CardState, kCardCount> latest;
        bool overflowed = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            events.swap(queue_);
            latest = latest_;
            overflowed = overflowed_;
            overflowed_ = false;
        }
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next_due;
        if (link_ == Link::Up) {
            if (republish_ != Republish::None) {
                if (republish_ == Republish::All) {
                    topic_states_.clear();
                    configs_sent_ = {};
                } else {
                    // The broker kept the session and the retained state, but a value sent at
                    // QoS 0 may have been lost in flight: those few go again.
                    for (auto& [topic, state] : topic_states_) {
                        if (state.qos == 0) state.has_sent = false;
                    }
                }
                republish_ = Republish::None;
                Publish(topics_.Availability(), "online");
                for (const CardState& state : latest) PublishCard(state, now);
            } else {
                for (const CardEvent& event : events) PublishCard(event.state, now);
                if (overflowed) {
                    for (const CardState& state : latest) PublishCard(state, now);
                }
            }
            next_due = SendDue(now);
            for (int card = 0; card < kCardCount; ++card) {
                if (gone_since_[card] && now - *gone_since_[card] >=
                                             std::chrono::milliseconds(settings_.forget_after_ms)) {
                    Forget(card);
                }
            }
        }

        if (link_ == Link::Down && now >= next_try_) StartConnect(now);
        if (link_ == Link::Connecting && now - connect_started_ >= kConnectTimeout) {
            errno = ETIMEDOUT;
            LinkLost(now, MOSQ_ERR_ERRNO);
        }

        const int socket = link_ != Link::Down ? mosquitto_socket(client_) : -1;
        auto wait = std::chrono::milliseconds(250);
        const std::optional<Clock::time_point> wake_at =
            link_ == Link::Down ? std::optional<Clock::time_point>(next_try_) : next_due;
        if (wake_at) {
            // Rounded up, so that a value due in 0.3 ms does not make the loop spin.
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now),
                              std::chrono::milliseconds(0), wait);
        }
        mqtt_platform::Waiter::Ready ready;
        std::string wait_error;
        if (!waiter_.Wait(socket, socket >= 0 && mosquitto_want_write(client_),
                          static_cast<int>(wait.count()), &ready, &wait_error)) {
            Log(LogLevel::Error, "mqtt: %s", wait_error.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        now = Clock::now();
        if (ready.readable) {
            // Everything the broker has sent, up to a bound per turn: each QoS 1 command is
            // acknowledged as it is read, so the broker never holds a queue for us.
            for (int packet = 0; packet < kMaxPacketsPerTurn; ++packet) {
                const int rc = mosquitto_loop_read(client_, 1);
                if (rc != MOSQ_ERR_SUCCESS) {
                    LinkLost(now, rc);
                    break;
                }
                if (!mqtt_platform::Waiter::Readable(mosquitto_socket(client_))) break;
            }
        }
        if (link_ != Link::Down && ready.writable) {
            const int rc = mosquitto_loop_write(client_, 1);
            if (rc != MOSQ_ERR_SUCCESS) LinkLost(now, rc);
        }
        if (link_ != Link::Down) {
            const int rc = mosquitto_loop_misc(client_);
            if (rc != MOSQ_ERR_SUCCESS) LinkLost(now, rc);
        }
        // Commands, in the order they came, to the worker.
        std::vector<Incoming> incoming;
        incoming.swap(incoming_);
        for (const Incoming& message : incoming)
            Take(message.topic, message.payload, message.retained);
        ReportDropped(now, false);
    }
    ReportDropped(Clock::now(), true);

    // A stop says offline itself: the will is only for a connection that breaks.
    if (link_ == Link::Up) {
        Publish(topics_.Availability(), "offline");
        mosquitto_disconnect(client_);
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
        while (mosquitto_socket(client_) >= 0 && Clock::now() < give_up) {
            if (mqtt_platform::Waiter::Writable(mosquitto_socket(client_), 100) &&
                mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS)
                break;
            if (!mosquitto_want_write(client_)) break;
        }
    }
    link_ = Link::Down;
}

void MqttAdapter::StartConnect(Clock::time_point now) {
    connect_started_ = now;
    refused_ = 0;
    errno = 0;
    const int rc = mosquitto_connect_async(client_, settings_.broker.host.c_str(),
                                           settings_.broker.port, kKeepAliveSeconds);
    link_ = Link::Connecting;
    if (rc != MOSQ_ERR_SUCCESS) LinkLost(now, rc);
}

void MqttAdapter::OnConnected(bool session_present) {
    // Subscriptions go first, so that once "online" is seen commands are heard.
    for (const std::string& pattern : topics_.Subscriptions()) {
        const int rc = mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            Log(LogLevel::Error, "mqtt: cannot subscribe to %s: %s", pattern.c_str(),
                mosquitto_strerror(rc));
        }
    }
    link_ = Link::Up;
    up_since_ = Clock::now();
    // Only what this process sent before can be known to be there still.
    const bool kept = session_present && !topic_states_.empty();
    republish_ = kept ? Republish::Changed : Republish::All;
    HubMetrics().mqtt_connects.fetch_add(1, std::memory_order_relaxed);
    HubMetrics().mqtt_connected.store(1, std::memory_order_relaxed);
    Log(LogLevel::Notice, "mqtt: connected to %s as node %s (topics under %s/)%s", Where().c_str(),
        topics_.Node().c_str(), topics_.Base().c_str(),
        kept ? "; the broker kept the session: sending what changed" : "");
}

void MqttAdapter::LinkLost(Clock::time_point now, int rc) {
    const int error_number = errno;
    const bool was_up = link_ == Link::Up;
    link_ = Link::Down;
    HubMetrics().mqtt_connection_losses.fetch_add(1, std::memory_order_relaxed);
    HubMetrics().mqtt_connected.store(0, std::memory_order_relaxed);
    std::string reason;
    if (refused_ != 0) {
        reason =
            std::string("the broker refused the connection: ") + mosquitto_connack_string(refused_);
        if (refused_ == 4 || refused_ == 5) {
            reason += settings_.credentials_file.empty()
                          ? " (no credentials given: --mqtt-credentials)"
                          : " (credentials from " + settings_.credentials_file + ")";
        }
    } else if (rc == MOSQ_ERR_ERRNO) {
        reason = error_number != 0 ? std::strerror(error_number) : "connection failed";
    } else {
        reason = mosquitto_strerror(rc);
    }
    refused_ = 0;
    static thread_local std::minstd_rand random{std::random_device{}()};
    // A connection that held for a while spreads its first try over the reconnect spread, so
    // that the hubs of a restarted broker do not all come back at once; one that keeps breaking
    // right after it is made (another hub with our node name, say) waits longer each time.
    const Clock::duration delay = reconnect_.Next(was_up && now - up_since_ >= kStableLink, random);
    next_try_ = now + delay;
    Log(LogLevel::Warning, "mqtt: %s %s: %s; trying again in %s",
        was_up ? "lost the connection to" : "cannot connect to", Where().c_str(), reason.c_str(),
        SecondsText(delay).c_str());
}

void MqttAdapter::PublishCard(const CardState& state, Clock::time_point now) {
    const int card = state.card;
    if (card < 0 || card >= kCardCount) return;
    // A card is shown with its I/O while its board is attached; one whose board stays away
    // for the forget time goes away for good.
    const bool attached = state.present;
    if (attached) {
        gone_since_[card].reset();
        forgotten_[card] = false;
        if (!configs_sent_[card] && topics_.Discovery()) {
            if (!entity_configs_cleared_[card]) {
                for (const std::string& topic : topics_.EntityConfigTopics(card))
                    Publish(topic, "");
                entity_configs_cleared_[card] = true;
            }
            const MqttPublication config = topics_.DiscoveryConfig(card);
            configs_sent_[card] = Publish(config.topic, config.payload);
        }
    } else if (!gone_since_[card] && !forgotten_[card]) {
        gone_since_[card] = now;
    }
    for (const MqttPublication& publication : topics_.CardState(state, attached))
        Offer(publication, now);
}

MqttAdapter::Clock::duration MqttAdapter::Interval(MqttPace pace) const {
    switch (pace) {
        case MqttPace::Now:
            return Clock::duration::zero();
        case MqttPace::Counter:
            return std::chrono::milliseconds(settings_.pacing.counter_interval_ms);
        case MqttPace::Value:
        case MqttPace::Analog:
            break;
    }
    return std::chrono::milliseconds(settings_.pacing.interval_ms);
}

void MqttAdapter::Offer(const MqttPublication& publication, Clock::time_point now) {
    TopicState& state = topic_states_[publication.topic];
    if (!state.has_sent) {
        Send(state, publication, now);
        return;
    }
    auto drop_waiting = [&] {
        if (state.waiting) {
            state.waiting.reset();
            HubMetrics().mqtt_superseded.fetch_add(1, std::memory_order_relaxed);
        }
    };
    if (state.sent == publication.payload) {
        drop_waiting();  // back where it was: nothing to tell
        return;
    }
    if (publication.pace == MqttPace::Analog) {
        // Within the deadband of what was sent: jitter, not news. The ends of the range are
        // always told, so that full scale and zero show as they are.
        const bool end = publication.level == 0 || publication.level == 255;
        if (!end && std::abs(publication.level - state.sent_level) < settings_.pacing.deadband) {
            drop_waiting();
            return;
        }
    }
    if (now - state.sent_at >= Interval(publication.pace)) {
        Send(state, publication, now);
        return;
    }
    drop_waiting();
    state.waiting = publication;  // the latest value wins
}

void MqttAdapter::Send(TopicState& state, const MqttPublication& publication,
                       Clock::time_point now) {
    // A lost analog level or count is replaced by the next one; a lost digital edge or
    // status would stay wrong, so those go at QoS 1.
    const bool replaceable =
        publication.pace == MqttPace::Analog || publication.pace == MqttPace::Counter;
    const int qos = replaceable ? 0 : 1;
    state.waiting.reset();
    if (!Publish(publication.topic, publication.payload, qos)) return;
    state.sent = publication.payload;
    state.has_sent = true;
    state.sent_level = publication.level;
    state.qos = qos;
    state.sent_at = now;
}

std::optional<MqttAdapter::Clock::time_point> MqttAdapter::SendDue(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto& [topic, state] : topic_states_) {
        if (!state.waiting) continue;
        const Clock::time_point due = state.sent_at + Interval(state.waiting->pace);
        if (due <= now) {
            const MqttPublication publication = *state.waiting;
            Send(state, publication, now);
        } else if (!next || due < *next) {
            next = due;
        }
    }
    return next;
}

void MqttAdapter::Forget(int card) {
    // An empty retained message deletes the retained one, and a config's deletion removes
    // its entity.
    for (const std::string& topic : topics_.CardIoTopics(card)) {
        Publish(topic, "");
        topic_states_.erase(topic);
    }
    if (topics_.Discovery()) Publish(topics_.DiscoveryConfig(card).topic, "");
    configs_sent_[card] = false;
    forgotten_[card] = true;
    gone_since_[card].reset();
    Log(LogLevel::Notice,
        "mqtt: card %d stayed away; its values and discovery configs are "
        "removed",
        card);
}

bool MqttAdapter::Publish(const std::string& topic, const std::string& payload, int qos) {
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, true);
    if (rc == MOSQ_ERR_SUCCESS) {
        HubMetrics().mqtt_publishes.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    HubMetrics().mqtt_dropped.fetch_add(1, std::memory_order_relaxed);
    if (link_ == Link::Up) {
        // It goes out again on the next connection.
        Log(LogLevel::Warning, "mqtt: cannot publish %s: %s", topic.c_str(),
            mosquitto_strerror(rc));
    }
    return false;
}

void MqttAdapter::Take(const std::string& topic, const std::string& payload, bool retained) {
    const std::string shown = Printable(payload);
    if (retained) {
        // A retained command would be carried out again on every subscription.
        Log(LogLevel::Warning, "mqtt: ignored %s \"%s\": a command must not be retained",
            Printable(topic, kMaxTopicShown).c_str(), shown.c_str());
        return;
    }
    MqttCommand command;
    if (auto error = topics_.ParseCommand(topic, payload, &command)) {
        Log(LogLevel::Warning, "mqtt: ignored %s \"%s\": %s",
            Printable(topic, kMaxTopicShown).c_str(), shown.c_str(), error->c_str());
        return;
    }
    CommandQueue::Added added;
    {
        std::lock_guard lock(commands_mutex_);
        added = commands_.Push({topic, shown, std::move(command)});
    }
    switch (added) {
        case CommandQueue::Added::Queued:
            break;
        case CommandQueue::Added::Replaced:
            ++replaced_;
            break;
        case CommandQueue::Added::Duplicate:
            ++repeated_;
            break;
        case CommandQueue::Added::Dropped:
            ++dropped_;
            break;
    }
    commands_wake_.notify_one();
}

// Dropped resets are said at once and then at most once a second, with the counts so far; set
// commands replaced by newer ones on their topic are counted in the same line.
void MqttAdapter::ReportDropped(Clock::time_point now, bool always) {
    const std::uint64_t total = dropped_ + replaced_ + repeated_;
    if (total == reported_) return;
    const bool first_drop = dropped_ > 0 && reported_at_ == Clock::time_point{};
    if (!always && !first_drop && now - reported_at_ < std::chrono::seconds(1)) return;
    Log(LogLevel::Warning,
        "mqtt: commands so far: %llu counter resets dropped (more than %zu "
        "waiting), %llu set commands replaced by newer ones on their topic before they "
        "were carried out, %llu resets delivered again while waiting",
        static_cast<unsigned long long>(dropped_), kMaxQueuedResets,
        static_cast<unsigned long long>(replaced_), static_cast<unsigned long long>(repeated_));
    reported_ = total;
    reported_at_ = now;
}

void MqttAdapter::Work() {
    const Clock::time_point none{};
    Clock::time_point give_up = none;
    for (;;) {
        std::optional<QueuedCommand> entry;
        {
            std::unique_lock lock(commands_mutex_);
            commands_wake_.wait(lock, [this] { return draining_ || !commands_.Empty(); });
            if (draining_ && give_up == none) give_up = Clock::now() + kDrainBound;
            if (draining_ && (commands_.Empty() || Clock::now() >= give_up)) {
                if (!commands_.Empty()) {
                    Log(LogLevel::Warning,
                        "mqtt: %zu commands not carried out: the hub is "
                        "stopping",
                        commands_.Size());
                }
                return;
            }
            entry = commands_.Pop();
        }
        if (entry) Carry(*entry);
    }
}

void MqttAdapter::Carry(const QueuedCommand& entry) {
    const std::string& topic = entry.topic;
    const std::string& shown = entry.shown;
    const MqttCommand& command = entry.command;
    const CardRequest& request = command.request;
    std::deque<std::string>* reset_ids = nullptr;
    if (request.kind == CardRequest::Kind::ResetCounter) {
        reset_ids = &reset_ids_[static_cast<std::size_t>(request.card * 2 + request.channel - 1)];
        if (std::find(reset_ids->begin(), reset_ids->end(), command.reset_id) != reset_ids->end()) {
            Log(LogLevel::Notice, "mqtt: ignored %s \"%s\": this reset was carried out before",
                topic.c_str(), shown.c_str());
            return;
        }
    }
    const RequestResult result = control_.Call(request, kCallTimeout);
    if (result.outcome != RequestResult::Outcome::Done) {
        Log(LogLevel::Warning, "mqtt: %s \"%s\" not carried out: %s", topic.c_str(), shown.c_str(),
            OutcomeText(result.outcome));
        return;
    }
    if (reset_ids != nullptr) {
        reset_ids->push_back(command.reset_id);
        if (reset_ids->size() > kResetIdsKept) reset_ids->pop_front();
        if (memory_ != nullptr) memory_->KeepReset(request.card, request.channel, command.reset_id);
    }
}

void MqttAdapter::OnConnect(mosquitto*, void* self, int rc, int flags) {
    auto* adapter = static_cast<MqttAdapter*>(self);
    if (rc == 0) {
        adapter->OnConnected((flags & 1) != 0);  // CONNACK's session present
    } else {
        adapter->refused_ = rc;  // the read that brought it fails next, and says why
    }
}

void MqttAdapter::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* adapter = static_cast<MqttAdapter*>(self);
    if (message == nullptr || message->topic == nullptr) return;
    Incoming incoming;
    incoming.topic = message->topic;
    // One byte past the longest payload is enough to refuse a longer one.
    if (message->payload != nullptr && message->payloadlen > 0) {
        const std::size_t length =
            std::min(static_cast<std::size_t>(message->payloadlen), kMaxPayloadBytes + 1);
        incoming.payload.assign(static_cast<const char*>(message->payload), length);
    }
    incoming.retained = message->retain;
    adapter->incoming_.push_back(std::move(incoming));
}

void MqttAdapter::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted) {
    for (int i = 0; i < count && granted != nullptr; ++i) {
        // 128: the broker refused it (an access list, say); the hub would hear no command.
        if (granted[i] >= 128) {
            Log(LogLevel::Error,
                "mqtt: the broker refused the subscription to %s; no "
                "command will be heard (see the broker's access list)",
                static_cast<MqttAdapter*>(self)->topics_.Base().c_str());
            return;
        }
    }
}

void MqttAdapter::OnLog(mosquitto*, void*, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) Log(LogLevel::Error, "mqtt: %s", text);
}

}  // namespace tavik::hub
