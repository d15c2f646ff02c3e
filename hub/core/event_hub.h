// The event hub: the latest state of every card, and the fan-out of every change to the
// adapters (HTTP event streams, the recorder, and whatever else is attached, MQTT say).
//
// An adapter is told about changes on the publishing thread and must not block there: it copies
// the event into a queue of its own. Adapters never call the library; to change something they
// submit a request to the library thread (card_control.h).
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "card_state.h"

namespace tavik::hub {

class Adapter {
  public:
    virtual ~Adapter() = default;
    // Called for every change, in order, on the publishing thread. Must return at once.
    virtual void OnCardEvent(const CardEvent& event) = 0;
};

class EventHub {
  public:
    EventHub();

    // Stores the new state and hands the event to every adapter.
    void Publish(const CardEvent& event);

    // Attaches an adapter and returns the states it starts from, taken together, so that the
    // adapter misses no event and sees none twice.
    std::array<CardState, kCardCount> Attach(Adapter* adapter);
    void Detach(Adapter* adapter);

    CardState State(int card) const;
    std::array<CardState, kCardCount> States() const;

  private:
    mutable std::mutex mutex_;
    std::array<CardState, kCardCount> states_;
    std::vector<Adapter*> adapters_;
};

}  // namespace tavik::hub
