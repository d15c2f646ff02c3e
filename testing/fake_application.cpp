/*
 * Implements Application without a real window: its calls write to or answer from one
 * FakeApplicationState held in Impl, and tests reach that same record through a pointer in this
 * file. The constructor sets the pointer, so an Application must exist before FakeState, FireTimer
 * or RingTimer is called. No time passes here, and Run returns at once; a tick happens when a test
 * fires it, and the handler runs inside that test's call.
 */
#include "fake_application.h"

#include <string>

namespace tavik {

namespace {
test::FakeApplicationState* g_state = nullptr;
}

struct Application::Impl {
    std::string title;
    test::FakeApplicationState state;
};

Application::Application() : impl_(std::make_unique<Impl>()) {
    g_state = &impl_->state;
}
Application::~Application() {
    // The comparison matters when a newer Application was built before this one is destroyed: the
    // pointer then belongs to the newer one and must stay.
    if (g_state == &impl_->state) g_state = nullptr;
}
bool Application::Initialize(const char* title) {
    impl_->title = title;
    return true;
}
const char* Application::Title() const {
    return impl_->title.c_str();
}
void Application::ShowMainWindow() {
    impl_->state.visible = true;
}
void Application::HideMainWindow() {
    impl_->state.visible = false;
}
bool Application::MainWindowVisible() const {
    return impl_->state.visible;
}
void Application::CloseMainWindow() {
    impl_->state.terminated = true;
}
bool Application::Terminated() const {
    return impl_->state.terminated;
}
void Application::ShowListBox(const std::vector<std::string>& lines) {
    impl_->state.list_box = lines;
}
bool Application::WatchStarter() {
    return true;
}
bool Application::Failed() const {
    return false;
}
void Application::SetTimerHandler(Handler on_timer) {
    impl_->state.on_timer = std::move(on_timer);
}
bool Application::StartTimer(int interval_ms, int resolution_ms) {
    test::FakeApplicationState& s = impl_->state;
    // Counted before the refusal, so refused attempts show up in timer_starts too. A refused start
    // leaves the armed flag and the earlier interval as they were.
    ++s.timer_starts;
    if (s.refuse_timer) return false;
    s.timer_armed = true;
    s.timer_interval = interval_ms;
    s.timer_resolution = resolution_ms;
    return true;
}
void Application::StopTimer() {
    ++impl_->state.timer_stops;
    impl_->state.timer_armed = false;
}
void Application::TimerResolutionRange(int* min_ms, int* max_ms) const {
    *min_ms = impl_->state.min_resolution;
    *max_ms = impl_->state.max_resolution;
}
void Application::WatchDevices(const std::vector<HidBackend*>& backends, Handler on_change) {
    impl_->state.watched = backends;
    impl_->state.on_change = std::move(on_change);
}
bool Application::TickRung() const {
    return impl_->state.tick_rung;
}
void Application::Run() {}
void Application::ShowMessage(const char* caption, const char* text, MessageIcon icon) {
    impl_->state.messages.push_back({caption, text, icon});
}
void Application::ShowException(const char* message) {
    ShowMessage(Title(), (std::string(message) + ".").c_str(), MessageIcon::Error);
}

namespace test {

FakeApplicationState& FakeState() {
    return *g_state;
}

bool FireTimer() {
    FakeApplicationState& s = *g_state;
    if (!s.timer_armed || !s.on_timer) return false;
    // Disarmed before the handler runs, so that a handler calling StartTimer leaves the timer
    // armed for the next tick. Clearing the flag afterwards would undo that.
    s.timer_armed = false;  // one-shot, as the platform timer
    s.on_timer();
    return true;
}

bool RingTimer() {
    FakeApplicationState& s = *g_state;
    if (!s.timer_armed || !s.on_timer) return false;
    s.timer_armed = false;
    // Raised just for the length of the handler, so TickRung answers true inside this tick and
    // false in one delivered by FireTimer.
    s.tick_rung = true;
    s.on_timer();
    s.tick_rung = false;
    return true;
}

}  // namespace test
}  // namespace tavik
