// A scripted window framework for the server's unit tests: it records what the server asks of
// it and lets a test fire the tick timer by hand. One Application at a time.
#pragma once

#include <string>
#include <vector>

#include "application.h"

namespace tavik::test {

struct ShownMessage {
    std::string caption;
    std::string text;
    MessageIcon icon;
};

struct FakeApplicationState {
    bool visible = false;
    bool terminated = false;
    bool timer_armed = false;
    int timer_interval = 0;
    int timer_resolution = 0;
    int timer_starts = 0;
    int timer_stops = 0;
    bool refuse_timer = false;  // StartTimer fails
    bool tick_rung = false;     // the tick that runs was brought by a ring
    int min_resolution = 1;
    int max_resolution = 1000;
    std::vector<ShownMessage> messages;
    std::vector<std::string> list_box;  // ListBox1 as the window shows it
    Application::Handler on_timer;
    Application::Handler on_change;
    std::vector<HidBackend*> watched;
};

// The state of the Application that exists now.
FakeApplicationState& FakeState();

// Delivers the timer's expiry as the loop would: only when it is armed. False when not armed.
bool FireTimer();
// Delivers an early tick as a ring of the doorbell brings it: only when the timer is armed.
bool RingTimer();

}  // namespace tavik::test
