// The guard both event loops put around the tick handler.
#pragma once

#include "application.h"

namespace tavik {

// Runs `on_timer`. An exception that escapes it goes to app.ShowException; when it left the tick
// timer stopped (`timer_armed` false as it escaped) nothing would ever run the next tick, so the
// application then ends where no one can close it (Application::EndIfNoOneCanClose). The timer
// is looked at before the message, whose own loop may deliver further events.
void RunTickGuarded(Application& app, const Application::Handler& on_timer,
                    const bool& timer_armed);

}  // namespace tavik
