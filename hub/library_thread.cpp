#include "library_thread.h"

#include <TavikD.h>

#include <algorithm>
#include <chrono>

namespace tavik::hub {
namespace {

// Our server ended and no other application's server is there yet: the other one may be just
// starting (its library prepares the block, then starts it), so the verdict waits this long.
constexpr std::int64_t kJudgeDelayUs = 150000;
// A server that keeps ending right after its start is not restarted in a tight loop.
constexpr std::int64_t kRestartWindowUs = 10000000;
constexpr std::size_t kRestartsInWindow = 3;
constexpr std::int64_t kRetryUs = 5000000;
// A board that came back: the server must have found it before the outputs reach it; they are
// applied twice, soon and once more a little later.
constexpr std::int64_t kReapplyDelaysUs[] = {150000, 1000000};
// Servers told to quit end within a tick or two.
constexpr std::int64_t kQuitWaitUs = 2000000;

std::int64_t MonotonicUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The board reports its digital inputs in a wired order; bit i of the result is input i+1.
std::uint8_t DecodeDigitalInputs(std::int32_t raw) {
    return static_cast<std::uint8_t>(((raw & 0x10) ? 1 : 0) | ((raw & 0x20) ? 2 : 0) |
                                     ((raw & 0x01) ? 4 : 0) | ((raw & 0x40) ? 8 : 0) |
                                     ((raw & 0x80) ? 16 : 0));
}

}  // namespace

struct LibraryThread::Pending {
    CardRequest request;
    RequestResult result;
    enum class Phase { Waiting, Started, Done, Cancelled } phase = Phase::Waiting;
    std::condition_variable done;
};

LibraryThread::LibraryThread(EventHub& events, int poll_hz, bool auto_open)
    : events_(events), period_us_(1000000 / std::clamp(poll_hz, 1, 1000)), auto_open_(auto_open) {
    for (int card = 0; card < kCardCount; ++card) cards_[card].state.card = card;
}

LibraryThread::~LibraryThread() {
    Stop();
}

void LibraryThread::Start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    const std::int64_t now = NowMillis();
    for (Card& card : cards_) card.state.time_ms = now;
    thread_ = std::thread([this] { Run(); });
}

void LibraryThread::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
}

RequestResult LibraryThread::Call(const CardRequest& request, std::chrono::milliseconds timeout) {
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    std::unique_lock lock(mutex_);
    if (!running_ || stopping_) {
        pending->result.outcome = RequestResult::Outcome::Stopped;
        return pending->result;
    }
    if (queue_.size() >= kMaxWaiting) {
        pending->result.outcome = RequestResult::Outcome::Busy;
        return pending->result;
    }
    queue_.push_back(pending);
    wake_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending->phase == Pending::Phase::Waiting) {
        if (pending->done.wait_until(lock, deadline) == std::cv_status::timeout &&
            pending->phase == Pending::Phase::Waiting) {
            // Not started: taken out, so it never runs.
            pending->phase = Pending::Phase::Cancelled;
            pending->result.outcome = RequestResult::Outcome::TimedOut;
            return pending->result;
        }
    }
    // Started: every library call is bounded, so this wait is too.
    pending->done.wait(lock, [&] { return pending->phase == Pending::Phase::Done; });
    return pending->result;
}

void LibraryThread::SetPresence(const std::array<bool, kCardCount>& present) {
    {
        std::lock_guard lock(mutex_);
        presence_ = present;
        presence_pending_ = true;
    }
    wake_.notify_all();
}

void LibraryThread::Run() {
    std::int64_t next_poll = MonotonicUs();
    for (;;) {
        std::shared_ptr<Pending> pending;
        bool presence_changed = false;
        std::array<bool, kCardCount> presence{};
        {
            std::unique_lock lock(mutex_);
            const auto wait_for =
                std::chrono::microseconds(std::max<std::int64_t>(0, next_poll - MonotonicUs()));
            wake_.wait_for(lock, wait_for,
                           [&] { return stopping_ || !queue_.empty() || presence_pending_; });
            if (stopping_) break;
            while (!queue_.empty() && !pending) {
                pending = queue_.front();
                queue_.pop_front();
                if (pending->phase == Pending::Phase::Cancelled)
                    pending.reset();
                else
                    pending->phase = Pending::Phase::Started;
            }
            if (presence_pending_) {
                presence_changed = true;
                presence = presence_;
                presence_pending_ = false;
            }
        }
        const std::int64_t now = MonotonicUs();
        if (presence_changed) ApplyPresence(presence, now);
        if (pending) {
            Carry(*pending);
            std::lock_guard lock(mutex_);
            pending->phase = Pending::Phase::Done;
            pending->done.notify_all();
        }
        if (MonotonicUs() >= next_poll) {
            const std::int64_t poll_start = MonotonicUs();
            Timers(poll_start);
            for (int card = 0; card < kCardCount; ++card) PollCard(card, poll_start);
            next_poll += period_us_;
            // Behind by more than a period (a slow call): start afresh rather than catch up.
            if (next_poll < MonotonicUs()) next_poll = MonotonicUs() + period_us_;
        }
    }
    // Requests still waiting are answered, and our servers are told to quit.
    {
        std::lock_guard lock(mutex_);
        for (auto& waiting : queue_) {
            waiting->result.outcome = RequestResult::Outcome::Stopped;
            waiting->phase = Pending::Phase::Done;
            waiting->done.notify_all();
        }
        queue_.clear();
    }
    CloseDevice();
    for (Card& card : cards_) card.watch.Forget();
}

bool LibraryThread::InUse(const Card& card) const {
    const CardStatus status = card.state.status;
    return status == CardStatus::Open || status == CardStatus::NoBoard;
}

bool LibraryThread::MakeCurrent(int card) {
    if (current_ == card) return true;
    current_ = card;
    return OpenDevice(card) != -2;
}

bool LibraryThread::ServerGone(int card) {
    Card& c = cards_[card];
    if (c.watch.Running()) return false;
    if (c.watch.Watching()) c.ended_by_itself = c.watch.EndedByItself();
    c.watch.Forget();
    if (c.ended_at_us == 0) c.ended_at_us = MonotonicUs();
    return true;
}

void LibraryThread::JudgeEndedServer(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    // A server ends by itself when another application's replaced it (that one may have ended
    // already: a short run of another program); a signal ends it when it died.
    if (ForeignServerRunning(card) || c.ended_by_itself) {
        c.ended_by_itself = false;
        c.ended_at_us = 0;
        SetStatus(card, CardStatus::Taken);
        return;
    }
    if (now_us - c.ended_at_us < kJudgeDelayUs) return;
    c.ended_at_us = 0;
    // Our server died: start it again, outputs first.
    OpenCard(card, now_us);
}

void LibraryThread::PollCard(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    if (!InUse(c)) return;
    if (c.ended_at_us != 0 || ServerGone(card)) {
        JudgeEndedServer(card, now_us);
        return;
    }
    if (!MakeCurrent(card)) {
        current_ = -1;
        if (ServerGone(card)) JudgeEndedServer(card, now_us);
        return;
    }
    ReadInputs(card, 0);
}

void LibraryThread::ReadInputs(int card, unsigned changed) {
    Card& c = cards_[card];
    std::int32_t values[8] = {};
    ReadAll(values);
    // An answer from a server that has ended meanwhile (or another application's) is not ours.
    if (ServerGone(card)) {
        if (changed != 0) Publish(card, changed);
        return;
    }
    Inputs inputs;
    inputs.digital = DecodeDigitalInputs(values[0]);
    inputs.analog = {static_cast<std::uint8_t>(values[2] & 255),
                     static_cast<std::uint8_t>(values[3] & 255)};
    inputs.counters = {static_cast<std::uint16_t>((values[4] & 255) | ((values[5] & 255) << 8)),
                       static_cast<std::uint16_t>((values[6] & 255) | ((values[7] & 255) << 8))};
    // Byte 2 is the card address plus one once a board has answered.
    const bool board_answered = values[1] != 0;
    if (board_answered && c.state.status == CardStatus::NoBoard) {
        // A board answers for the first time: it has not seen our outputs yet.
        ApplyKnownOutputs(card);
        c.state.status = CardStatus::Open;
        changed |= kChangedStatus;
    }
    if (board_answered && inputs != c.state.inputs) {
        c.state.inputs = inputs;
        changed |= kChangedInputs;
    }
    if (changed != 0) Publish(card, changed);
}

void LibraryThread::Timers(std::int64_t now_us) {
    for (int card = 0; card < kCardCount; ++card) {
        Card& c = cards_[card];
        if (c.state.status == CardStatus::NoServer && c.retry_at_us != 0 &&
            now_us >= c.retry_at_us) {
            OpenCard(card, now_us);
            continue;
        }
        if (!InUse(c) || c.reapply_at_us.empty()) continue;
        if (std::any_of(c.reapply_at_us.begin(), c.reapply_at_us.end(),
                        [&](std::int64_t at) { return now_us >= at; })) {
            std::erase_if(c.reapply_at_us, [&](std::int64_t at) { return now_us >= at; });
            if (ServerGone(card) || !MakeCurrent(card)) continue;
            ApplyKnownOutputs(card);
        }
    }
}

void LibraryThread::ApplyPresence(const std::array<bool, kCardCount>& present,
                                  std::int64_t now_us) {
    for (int card = 0; card < kCardCount; ++card) {
        Card& c = cards_[card];
        if (c.state.present == present[card]) continue;
        c.state.present = present[card];
        if (present[card] && InUse(c)) {
            // A board plugged again starts with its outputs off.
            c.reapply_at_us.clear();
            for (std::int64_t delay : kReapplyDelaysUs) c.reapply_at_us.push_back(now_us + delay);
        }
        Publish(card, kChangedPresence);
        if (present[card] && auto_open_ && c.state.status == CardStatus::Closed &&
            !c.closed_by_request) {
            OpenCard(card, now_us);
        }
    }
}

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

void LibraryThread::OpenCard(int card, std::int64_t now_us) {
    Card& c = cards_[card];
    c.watch.Forget();
    c.ended_at_us = 0;
    c.ended_by_itself = false;
    c.retry_at_us = 0;
    std::erase_if(c.restarts_us, [&](std::int64_t at) { return now_us - at > kRestartWindowUs; });
    if (c.restarts_us.size() >= kRestartsInWindow) {
        // It keeps ending: wait before the next try.
        c.restarts_us.clear();
        c.retry_at_us = now_us + kRetryUs;
        SetStatus(card, CardStatus::NoServer);
        return;
    }
    c.restarts_us.push_back(now_us);
    current_ = card;
    std::int32_t result = OpenDevice(card);
    // The first call may only have found that the server it knew has ended.
    if (result == -2) result = OpenDevice(card);
    if (result == -2 || !c.watch.Find(card)) {
        current_ = -1;
        c.retry_at_us = now_us + kRetryUs;
        SetStatus(card, CardStatus::NoServer);
        return;
    }
    // The new server starts with every output off; ours go first.
    ApplyKnownOutputs(card);
    const CardStatus before = c.state.status;
    c.state.status = result >= 0 ? CardStatus::Open : CardStatus::NoBoard;
    ReadInputs(card, before != c.state.status ? kChangedStatus : 0u);
}

void LibraryThread::RestartLibrary(int except_card) {
    // The library closes all cards at once: the others are opened again right after.
    std::vector<int> reopen;
    for (int card = 0; card < kCardCount; ++card) {
        if (card != except_card && InUse(cards_[card])) reopen.push_back(card);
    }
    CloseDevice();
    current_ = -1;
    const std::int64_t give_up = MonotonicUs() + kQuitWaitUs;
    for (Card& c : cards_) {
        while (c.watch.Running() && MonotonicUs() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.watch.Forget();
    }
    const std::int64_t now = MonotonicUs();
    for (int card : reopen) {
        cards_[card].restarts_us.clear();
        OpenCard(card, now);
    }
}

void LibraryThread::Carry(Pending& pending) {
    const CardRequest& request = pending.request;
    RequestResult& result = pending.result;
    const int card = request.card;
    Card& c = cards_[card];
    const std::int64_t now = MonotonicUs();
    using Kind = CardRequest::Kind;

    if (request.kind == Kind::Open) {
        c.closed_by_request = false;
        if (c.state.status == CardStatus::Taken) {
            RestartLibrary(card);
            c.restarts_us.clear();
            OpenCard(card, MonotonicUs());
        } else if (!InUse(c)) {
            c.restarts_us.clear();
            OpenCard(card, now);
        }
        result.state = c.state;
        return;
    }
    if (request.kind == Kind::Close) {
        if (c.state.status != CardStatus::Closed) {
            if (c.state.status != CardStatus::NoServer && c.state.status != CardStatus::Taken)
                RestartLibrary(card);
            c.watch.Forget();
            c.ended_at_us = 0;
            c.retry_at_us = 0;
            c.reapply_at_us.clear();
            SetStatus(card, CardStatus::Closed);
        }
        c.closed_by_request = true;
        result.state = c.state;
        return;
    }

    // Everything else needs the card open, and its server ours and running.
    if (InUse(c) && (c.ended_at_us != 0 || ServerGone(card))) {
        if (ForeignServerRunning(card) || c.ended_by_itself) {
            c.ended_by_itself = false;
            c.ended_at_us = 0;
            SetStatus(card, CardStatus::Taken);
        } else {
            OpenCard(card, now);
        }
    }
    if (!InUse(c) || !MakeCurrent(card)) {
        result.outcome = RequestResult::Outcome::NotOpen;
        result.state = c.state;
        return;
    }
    Outputs& out = c.state.outputs;
    unsigned changed = 0;
    const Outputs before = out;
    switch (request.kind) {
        case Kind::Digital:
            out.digital = static_cast<std::uint8_t>(request.value);
            WriteAllDigital(request.value);
            break;
        case Kind::DigitalChannel: {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << (request.channel - 1));
            out.digital = request.on ? (out.digital | mask) : (out.digital & ~mask);
            if (request.on)
                SetDigitalChannel(request.channel);
            else
                ClearDigitalChannel(request.channel);
            break;
        }
        case Kind::Analog:
            out.analog = {static_cast<std::uint8_t>(request.value),
                          static_cast<std::uint8_t>(request.value2)};
            OutputAllAnalog(request.value, request.value2);
            break;
        case Kind::AnalogChannel:
            out.analog[request.channel - 1] = static_cast<std::uint8_t>(request.value);
            OutputAnalogChannel(request.channel, request.value);
            break;
        case Kind::ResetCounter:
            ResetCounter(request.channel);
            break;
        case Kind::Debounce:
            if (c.state.debounce_ms[request.channel - 1] != request.value)
                changed |= kChangedOutputs;
            c.state.debounce_ms[request.channel - 1] = request.value;
            SetCounterDebounceTime(request.channel, request.value);
            break;
        case Kind::Open:
        case Kind::Close:
            break;
    }
    if (out != before) changed |= kChangedOutputs;
    if (request.kind == Kind::ResetCounter) {
        ReadInputs(card, changed);
    } else if (changed != 0) {
        Publish(card, changed);
    }
    result.state = c.state;
}

void LibraryThread::Publish(int card, unsigned changed) {
    Card& c = cards_[card];
    c.state.time_ms = NowMillis();
    events_.Publish(CardEvent{c.state, changed});
}

void LibraryThread::SetStatus(int card, CardStatus status, unsigned changed) {
    Card& c = cards_[card];
    if (c.state.status != status) {
        c.state.status = status;
        changed |= kChangedStatus;
    }
    if (changed != 0) Publish(card, changed);
}

}  // namespace tavik::hub
