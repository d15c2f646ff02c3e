#include "tick_guard.h"

#include <exception>
#include <string>

namespace tavik {

void RunTickGuarded(Application& app, const Application::Handler& on_timer,
                    const bool& timer_armed) {
    const char* message = nullptr;
    std::string text;
    try {
        on_timer();
        return;
    } catch (const std::exception& e) {
        text = e.what();
        message = text.c_str();
    } catch (...) {
        message = "Unknown exception";
    }
    const bool lost = !timer_armed;
    app.ShowException(message);
    if (lost) app.EndIfNoOneCanClose();
}

}  // namespace tavik
