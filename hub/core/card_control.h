// What an adapter may ask of the cards. Every request is carried out on the library thread, in
// the order submitted; the caller waits for the outcome.
#pragma once

#include <chrono>

#include "card_state.h"

namespace tavik::hub {

struct CardRequest {
    enum class Kind {
        Open,            // open the card, or take it back from another application
        Close,           //
        Digital,         // value: the output byte
        DigitalChannel,  // channel 1..8, on
        Analog,          // value, value2: both levels
        AnalogChannel,   // channel 1..2, value
        ResetCounter,    // channel: counter 1..2
        Debounce,        // channel: counter 1..2, value: milliseconds
    };
    Kind kind = Kind::Open;
    int card = 0;
    int channel = 0;
    int value = 0;
    int value2 = 0;
    bool on = false;
};

struct RequestResult {
    enum class Outcome {
        Done,
        NotOpen,   // the card is not open (closed, taken, or its server cannot be started)
        TimedOut,  // the library thread did not take the request in time; nothing was done
        Busy,      // too many requests waiting; nothing was done
        Stopped,   // the hub is ending; nothing was done
    };
    Outcome outcome = Outcome::Done;
    CardState state;
};

class CardControl {
  public:
    virtual ~CardControl() = default;
    // Carries out `request` and returns the card's state after it reached the board. Gives up
    // with TimedOut when the library thread has not started on it within `timeout`.
    virtual RequestResult Call(const CardRequest& request, std::chrono::milliseconds timeout) = 0;
};

}  // namespace tavik::hub
