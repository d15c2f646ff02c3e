// The MQTT adapter: publishes the cards' state to a broker and carries out the commands that
// come from it, through the library thread like every other adapter.
//
// One thread of its own owns the broker connection (libmosquitto, driven by poll so that card
// changes wake it at once). The broker may be absent or go away at any time: the hub goes on
// without it and tries again after delays with full jitter (reconnect_delay.h). On a connection
// where the broker kept the session (and with it the retained state) only "online" and what
// changed go out; otherwise the whole retained state.
//
// State is paced (MqttPacing): per topic at most one message per interval, the latest value
// winning; analog inputs only when they move by the deadband; counters at their own pace.
//
// A command is carried out once: the session outlives a connection (a fixed client id without
// a clean start), so a command sent while the hub was away is delivered when it is back; set
// commands name the value they want, so one delivered twice changes nothing more; a counter
// reset carries a request id, and an id already carried out is not carried out again.
//
// The connection thread takes commands off the connection as fast as the broker sends them (so
// the broker's queue for this client never fills) and leaves them in a bounded queue
// (command_queue.h) for a worker thread of its own, which carries them out through the library
// thread. What the queue drops is counted and logged.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card_control.h"
#include "command_queue.h"
#include "event_hub.h"
#include "mqtt_config.h"
#include "mqtt_platform.h"
#include "mqtt_topics.h"
#include "reconnect_delay.h"
#include "saved_state.h"

struct mosquitto;
struct mosquitto_message;

namespace tavik::hub {

class MqttAdapter : public Adapter {
  public:
    MqttAdapter(MqttSettings settings, CardControl& control);
    ~MqttAdapter() override;
    MqttAdapter(const MqttAdapter&) = delete;
    MqttAdapter& operator=(const MqttAdapter&) = delete;

    // Sets the client up (credentials, TLS files, last will) and takes this user's lock on the
    // broker and node name. Returns an error text when the settings cannot work or another hub of
    // this user is that node on that broker; the broker itself is not reached yet.
    std::optional<std::string> Init();
    // Starts the connection thread from the cards' states (EventHub::Attach's result).
    void Start(const std::array<CardState, kCardCount>& states);
    // Says offline, disconnects and ends the thread.
    void Stop();
    // Before Start: the reset ids carried out before the hub was restarted, and where the ones
    // carried out from now on are kept, so that a reset delivered again is not done twice.
    void KeepResetsIn(StateMemory* memory, const SavedState& restored);

    void OnCardEvent(const CardEvent& event) override;

    static constexpr std::size_t kMaxQueued = 4096;
    // Counter resets waiting to be carried out; set commands wait at most one per topic.
    static constexpr std::size_t kMaxQueuedResets = 4096;
    // Packets read from the connection in one turn of the loop before it looks at the rest.
    static constexpr int kMaxPacketsPerTurn = 1024;
    // How long a stop waits for the commands already taken from the broker.
    static constexpr auto kDrainBound = std::chrono::seconds(10);
    static constexpr auto kCallTimeout = std::chrono::seconds(5);
    static constexpr auto kConnectTimeout = std::chrono::seconds(10);
    static constexpr auto kFirstRetry = std::chrono::milliseconds(500);
    static constexpr auto kLastRetry = std::chrono::seconds(30);
    static constexpr auto kStableLink = std::chrono::seconds(30);
    static constexpr int kKeepAliveSeconds = 30;

  private:
    using Clock = std::chrono::steady_clock;
    enum class Link { Down, Connecting, Up };

    std::optional<std::string> TakeNodeLock();
    void Run();
    // What a topic was last sent with, and a value waiting for its interval to pass.
    struct TopicState {
        std::string sent;
        bool has_sent = false;
        int sent_level = 0;
        int qos = 1;
        Clock::time_point sent_at{};
        std::optional<MqttPublication> waiting;
    };
    enum class Republish { None, All, Changed };

    void StartConnect(Clock::time_point now);
    void LinkLost(Clock::time_point now, int rc);
    void OnConnected(bool session_present);
    void PublishCard(const CardState& state, Clock::time_point now);
    void Offer(const MqttPublication& publication, Clock::time_point now);
    void Send(TopicState& state, const MqttPublication& publication, Clock::time_point now);
    // Sends what waited long enough; returns when the next waiting value is due.
    std::optional<Clock::time_point> SendDue(Clock::time_point now);
    Clock::duration Interval(MqttPace pace) const;
    void Forget(int card);
    bool Publish(const std::string& topic, const std::string& payload, int qos = 1);
    void Take(const std::string& topic, const std::string& payload, bool retained);
    void ReportDropped(Clock::time_point now, bool always);
    void Work();
    void Carry(const QueuedCommand& entry);
    void Wake();
    std::string Where() const;

    static void OnConnect(mosquitto* client, void* self, int rc, int flags);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    static void OnLog(mosquitto* client, void* self, int level, const char* text);

    MqttSettings settings_;
    CardControl& control_;
    MqttTopics topics_;
    mosquitto* client_ = nullptr;
    std::intptr_t node_lock_ = -1;  // LockFile's
    mqtt_platform::Waiter waiter_;
    std::thread thread_;

    // Filled on the publishing thread, taken by the connection thread.
    std::mutex mutex_;
    std::deque<CardEvent> queue_;
    std::array<CardState, kCardCount> latest_{};
    bool overflowed_ = false;
    bool stopping_ = false;

    // The connection thread's own.
    Link link_ = Link::Down;
    Republish republish_ = Republish::None;
    int refused_ = 0;  // the broker's answer to our last connect, when it refused
    Clock::time_point next_try_{};
    Clock::time_point connect_started_{};
    Clock::time_point up_since_{};
    ReconnectDelay reconnect_;
    std::map<std::string, TopicState> topic_states_;
    std::array<bool, kCardCount> configs_sent_{};
    std::array<bool, kCardCount> entity_configs_cleared_{};
    std::array<std::optional<Clock::time_point>, kCardCount> gone_since_{};
    std::array<bool, kCardCount> forgotten_{};
    struct Incoming {
        std::string topic;
        std::string payload;
        bool retained = false;
    };
    std::vector<Incoming> incoming_;
    // What the queue turned away or replaced, and what was last logged of it.
    std::uint64_t dropped_ = 0;
    std::uint64_t replaced_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t reported_ = 0;
    Clock::time_point reported_at_{};

    // Between the connection thread and the worker.
    std::mutex commands_mutex_;
    std::condition_variable commands_wake_;
    CommandQueue commands_{kMaxQueuedResets};
    bool draining_ = false;  // no more commands come; carry out what waits, then end
    std::thread worker_;

    // The worker's own: reset request ids carried out, per card and counter, oldest first, and
    // where they are kept.
    std::array<std::deque<std::string>, kCardCount * 2> reset_ids_;
    StateMemory* memory_ = nullptr;
};

}  // namespace tavik::hub
