// The queue: requests of the adapters, carried out one at a time between polls.
#include "library_thread.h"

#include <algorithm>
#include <chrono>

#include "library_parts.h"
#include "metrics.h"

namespace tavik::hub {

using namespace library_parts;

// The rate is clamped before dividing, so 0 cannot divide by zero: it becomes 1 Hz, a period of
// 1000000 us. 50 Hz gives 20000 us, and anything above 1000 Hz gives 1000 us.
LibraryThread::LibraryThread(CardLibrary& library, EventHub& events, int poll_hz, bool auto_open)
    : lib_(library),
      events_(events),
      period_us_(1000000 / std::clamp(poll_hz, 1, 1000)),
      auto_open_(auto_open) {
    for (int card = 0; card < kCardCount; ++card) cards_[card].state.card = card;
}

// The thread must be joined before the members it uses are destroyed.
LibraryThread::~LibraryThread() {
    Stop();
}

// Only fills in the remembered outputs and debounce times; they reach a board when OpenCard
// applies them. Ignored once the thread runs, because from then on cards_ belongs to that thread
// and is used without the mutex.
void LibraryThread::Restore(const SavedState& state) {
    std::lock_guard lock(mutex_);
    if (running_) return;
    for (int card = 0; card < kCardCount; ++card) {
        cards_[card].state.outputs = state.cards[card].outputs;
        cards_[card].state.debounce_ms = state.cards[card].debounce_ms;
    }
}

// Carry reads the pointer on the library thread without the mutex, so it may change only while
// that thread is not running.
void LibraryThread::KeepIn(StateMemory* memory) {
    std::lock_guard lock(mutex_);
    if (!running_) memory_ = memory;
}

void LibraryThread::Start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    const std::int64_t now = NowMillis();
    // Gives each card a time before its first event is published.
    for (Card& card : cards_) card.state.time_ms = now;
    thread_ = std::thread([this] { Run(); });
}

// The mutex is released before the join, since Run needs it to see stopping_ and to answer the
// queue. running_ turns false only after the join, so a Start in between does nothing.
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

// Blocks the caller until the library thread has carried out the request. The timeout limits only
// the wait in the queue; once started, the request is waited for to its end. The queue and the
// caller share ownership of Pending, so a caller that gives up leaves nothing dangling.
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
        // The thread may have taken the request just as the time ran out, so the phase is looked
        // at again under the lock before cancelling.
        if (pending->done.wait_until(lock, deadline) == std::cv_status::timeout &&
            pending->phase == Pending::Phase::Waiting) {
            // Not started: taken out, so it never runs.
            pending->phase = Pending::Phase::Cancelled;
            // The entry stays in the queue, still counting towards kMaxWaiting, until Run takes it
            // out and drops it.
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
        // A newer report replaces one not yet handled. ApplyPresence compares with each card's
        // state, so only the latest matters.
        presence_ = present;
        presence_pending_ = true;
    }
    wake_.notify_all();
}

// Each pass handles at most one presence report and one request, then polls if a poll is due, so a
// full queue cannot hold polling off. The mutex is held only to take work and to hand back
// answers, never during a library call, so callers can still queue meanwhile.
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
            // Skips cancelled requests until a live one is found. Marking it Started under the
            // lock is what stops Call from cancelling it afterwards.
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
            // The result is complete before the phase changes under the mutex, so the waiting Call
            // never sees a half-written answer.
            pending->phase = Pending::Phase::Done;
            pending->done.notify_all();
        }
        if (MonotonicUs() >= next_poll) {
            const std::int64_t poll_start = MonotonicUs();
            if (poll_start - next_poll >= period_us_)
                HubMetrics().polls_late.fetch_add(1, std::memory_order_relaxed);
            Timers(poll_start);
            for (int card = 0; card < kCardCount; ++card) PollCard(card, poll_start);
            // Counting from the planned time keeps the rate from drifting. With a period of 20000
            // us, a poll due at 0 that ends at 5000 is followed by one at 20000; if it ends at
            // 27000, the next is due at about 47000.
            next_poll += period_us_;
            // Behind by more than a period (a slow call): start afresh rather than catch up.
            if (next_poll < MonotonicUs()) next_poll = MonotonicUs() + period_us_;
        }
    }
    // Requests still waiting are answered, and our servers are told to quit.
    {
        // stopping_ is still set, so Call refuses new requests and none can join the queue after
        // it is emptied.
        std::lock_guard lock(mutex_);
        for (auto& waiting : queue_) {
            waiting->result.outcome = RequestResult::Outcome::Stopped;
            waiting->phase = Pending::Phase::Done;
            waiting->done.notify_all();
        }
        queue_.clear();
    }
    lib_.CloseDevice();
    for (int card = 0; card < kCardCount; ++card) {
        lib_.ForgetServer(card);
        cards_[card].watching = false;
    }
}

// Runs on the library thread without the mutex. The result always carries the card's state, so a
// failed open shows in its status.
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
            // Closes the library for all cards and reopens the others before this one is tried.
            RestartLibrary(card);
            // An explicit request starts with a clean restart count, so earlier failures do not
            // hold it back. The clock is read again because RestartLibrary may have waited for
            // servers to quit, which leaves now out of date.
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
            // With NoServer or Taken there is no server of ours to end, so the other cards are
            // spared the restart.
            if (c.state.status != CardStatus::NoServer && c.state.status != CardStatus::Taken)
                RestartLibrary(card);
            lib_.ForgetServer(card);
            c.watching = false;
            c.ended_at_us = 0;
            c.retry_at_us = 0;
            c.reapply_at_us.clear();
            SetStatus(card, CardStatus::Closed);
        }
        // Set even when the card was closed already: it keeps ApplyPresence from opening the card
        // by itself when a board is plugged in.
        c.closed_by_request = true;
        result.state = c.state;
        return;
    }

    // Everything else needs the card open, and its server ours and running.
    if (InUse(c) && (c.ended_at_us != 0 || ServerGone(card))) {
        // Judged now: a request does not wait for the verdict's delay.
        if (!JudgeEndedServer(card, now)) {
            // Backdating the end makes the delay count as over (now - ended_at_us equals
            // kJudgeDelayUs), so the second verdict cannot be NotYet.
            c.ended_at_us = now - kJudgeDelayUs;
            JudgeEndedServer(card, now);
        }
    }
    // The output calls below name no card and act on the current one, so this card must be made
    // current first.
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
            // The state is updated along with each call, because ApplyKnownOutputs later sends it
            // to a restarted server or a returning board.
            out.digital = static_cast<std::uint8_t>(request.value);
            lib_.WriteAllDigital(request.value);
            break;
        case Kind::DigitalChannel: {
            // Channels count from 1: channel 3 has mask 4, so switching it on turns digital 1 into
            // 5.
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << (request.channel - 1));
            out.digital = request.on ? (out.digital | mask) : (out.digital & ~mask);
            if (request.on)
                lib_.SetDigitalChannel(request.channel);
            else
                lib_.ClearDigitalChannel(request.channel);
            break;
        }
        case Kind::Analog:
            out.analog = {static_cast<std::uint8_t>(request.value),
                          static_cast<std::uint8_t>(request.value2)};
            lib_.OutputAllAnalog(request.value, request.value2);
            break;
        case Kind::AnalogChannel:
            out.analog[request.channel - 1] = static_cast<std::uint8_t>(request.value);
            lib_.OutputAnalogChannel(request.channel, request.value);
            break;
        case Kind::ResetCounter:
            lib_.ResetCounter(request.channel);
            break;
        case Kind::Debounce:
            // Debounce times are not part of Outputs, so the comparison with before would miss
            // them; they are reported as an output change.
            if (c.state.debounce_ms[request.channel - 1] != request.value)
                changed |= kChangedOutputs;
            c.state.debounce_ms[request.channel - 1] = request.value;
            lib_.SetCounterDebounceTime(request.channel, request.value);
            break;
        case Kind::Open:
        case Kind::Close:
            break;
    }
    // Writing the values already set still reaches the library but is neither stored nor
    // published.
    if (out != before) changed |= kChangedOutputs;
    // Kept before the request is answered, so that what was answered outlives the hub.
    if ((changed & kChangedOutputs) != 0 && memory_ != nullptr)
        memory_->KeepOutputs(card, out, c.state.debounce_ms);
    if (request.kind == Kind::ResetCounter) {
        // Reads at once, so that the answer and any event show the counter after the reset instead
        // of at the next poll.
        ReadInputs(card, changed);
    } else if (changed != 0) {
        Publish(card, changed);
    }
    result.state = c.state;
}
}  // namespace tavik::hub
