/*
 * Keeps waiting commands in one list, oldest first, with two maps of iterators into it that find
 * an entry by key. Push and Pop change list and map together. Nothing here locks: MqttAdapter
 * holds commands_mutex_ around its calls.
 */
#include "command_queue.h"

namespace tavik::hub {
namespace {

std::string ResetKey(const MqttCommand& command) {
    return std::to_string(command.request.card) + "/" + std::to_string(command.request.channel) +
           "/" + command.reset_id;
}

}  // namespace

// Distinct only while kind and channel stay below 16: card 1, kind 2, channel 3 gives (16 + 2) *
// 16 + 3 = 291.
int CommandQueue::SetKey(const CardRequest& request) {
    return (request.card * 16 + static_cast<int>(request.kind)) * 16 + request.channel;
}

CommandQueue::Added CommandQueue::Push(QueuedCommand entry) {
    if (entry.command.request.kind == CardRequest::Kind::ResetCounter) {
        std::string key = ResetKey(entry.command);
        // Tested before the limit, so a redelivery to a full queue is Duplicate, not Dropped.
        if (resets_.count(key) != 0) return Added::Duplicate;
        if (resets_.size() >= max_resets_) return Added::Dropped;
        order_.push_back(std::move(entry));
        resets_.emplace(std::move(key), std::prev(order_.end()));
        return Added::Queued;
    }
    const int key = SetKey(entry.command.request);
    Added added = Added::Queued;
    if (const auto waiting = sets_.find(key); waiting != sets_.end()) {
        order_.erase(waiting->second);
        sets_.erase(waiting);
        added = Added::Replaced;
    }
    order_.push_back(std::move(entry));
    sets_.emplace(key, std::prev(order_.end()));
    return added;
}

std::optional<QueuedCommand> CommandQueue::Pop() {
    if (order_.empty()) return std::nullopt;
    QueuedCommand entry = std::move(order_.front());
    order_.pop_front();
    // A key left behind would make Push erase through a dead iterator, or refuse a reset that no
    // longer waits.
    if (entry.command.request.kind == CardRequest::Kind::ResetCounter) {
        resets_.erase(ResetKey(entry.command));
    } else {
        sets_.erase(SetKey(entry.command.request));
    }
    return entry;
}

}  // namespace tavik::hub
