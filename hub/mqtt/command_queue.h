// Commands from the broker waiting for the library thread, so that the connection is read as fast
// as the broker sends while the board takes its time.
//
// Set commands name the state they want, so a newer one on the same topic replaces a waiting
// older one and takes its place at the back, where the newer one belongs: whatever is dropped so
// is overwritten by a command carried out later, and the board ends in the state of the last
// command on each topic however fast they come. Counter resets are never merged, and a reset whose
// request id is waiting already is the same request delivered again. The queue holds at most one
// set command per topic (they are few) and `max_resets` resets; a reset beyond that is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "mqtt_topics.h"

namespace tavik::hub {

struct QueuedCommand {
    std::string topic;  // for the log, as received
    std::string shown;  // the payload, printable
    MqttCommand command;
};

class CommandQueue {
  public:
    explicit CommandQueue(std::size_t max_resets) : max_resets_(max_resets) {}

    enum class Added {
        Queued,
        Replaced,   // a waiting set command on the same topic was dropped for it
        Duplicate,  // a reset with this request id is waiting already; not queued
        Dropped,    // too many resets waiting; not queued
    };
    Added Push(QueuedCommand entry);
    // The oldest waiting command.
    std::optional<QueuedCommand> Pop();
    bool Empty() const { return order_.empty(); }
    std::size_t Size() const { return order_.size(); }

  private:
    using Order = std::list<QueuedCommand>;
    // One key per set topic: what it sets, on which card and channel.
    static int SetKey(const CardRequest& request);

    std::size_t max_resets_;
    Order order_;
    std::map<int, Order::iterator> sets_;
    std::map<std::string, Order::iterator> resets_;  // by card, counter and request id
};

}  // namespace tavik::hub
