/*
 * Keeps the last state of each card and passes each change to the attached adapters, all under one
 * mutex, so the states and the adapter list move together. Adapters are called with that mutex
 * held, so one that calls back into the hub from OnCardEvent would deadlock.
 */
#include "event_hub.h"

#include <algorithm>

#include "metrics.h"

namespace tavik::hub {

EventHub::EventHub() {
    const std::int64_t now = NowMillis();
    for (int card = 0; card < kCardCount; ++card) {
        states_[card].card = card;
        states_[card].time_ms = now;
    }
}

void EventHub::Publish(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    const int card = event.state.card;
    if (card < 0 || card >= kCardCount) return;
    states_[card] = event.state;
    HubMetrics().events.fetch_add(1, std::memory_order_relaxed);
    for (Adapter* adapter : adapters_) adapter->OnCardEvent(event);
}

std::array<CardState, kCardCount> EventHub::Attach(Adapter* adapter) {
    std::lock_guard lock(mutex_);
    adapters_.push_back(adapter);
    return states_;
}

// Publish calls the adapters under the same mutex, so once this returns no call to the adapter is
// running or will follow.
void EventHub::Detach(Adapter* adapter) {
    std::lock_guard lock(mutex_);
    adapters_.erase(std::remove(adapters_.begin(), adapters_.end(), adapter), adapters_.end());
}

CardState EventHub::State(int card) const {
    std::lock_guard lock(mutex_);
    return states_[card];
}

std::array<CardState, kCardCount> EventHub::States() const {
    std::lock_guard lock(mutex_);
    return states_;
}

}  // namespace tavik::hub
