// Applying again what the hub set, for a new server or a board that came back.
#include <TavikD.h>

#include <algorithm>
#include <chrono>

#include "library_parts.h"
#include "library_thread.h"

namespace tavik::hub {

using namespace library_parts;

// The library has no call that sets the digital and analog outputs together, and a new server
// starts from all outputs off, so the board sees the digital outputs with the analog ones off
// for the moment between the two calls.
void LibraryThread::ApplyKnownOutputs(int card) {
    const Card& c = cards_[card];
    WriteAllDigital(c.state.outputs.digital);
    OutputAllAnalog(c.state.outputs.analog[0], c.state.outputs.analog[1]);
    for (int counter = 0; counter < 2; ++counter) {
        if (c.state.debounce_ms[counter])
            SetCounterDebounceTime(counter + 1, *c.state.debounce_ms[counter]);
    }
}
}  // namespace tavik::hub
