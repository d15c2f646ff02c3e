#include "event_streams.h"

#include <algorithm>
#include <cstdio>

#include "http_server.h"

namespace tavik::hub {
namespace {

// An event as the streams send it.
std::string EventText(const CardEvent& event) {
    std::string text = "event: card\ndata: ";
    text += ToJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += "\n\n";
    return text;
}

// `text` as one chunk of a chunked body, appended to `out`.
void AppendChunk(std::string& out, std::string_view text) {
    if (text.empty()) return;
    char head[24];
    const int n = std::snprintf(head, sizeof head, "%zx\r\n", text.size());
    out.append(head, static_cast<std::size_t>(n));
    out.append(text);
    out += "\r\n";
}

}  // namespace

void EventStream::HandOver(socket_t socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    handed_ = true;
    last_sent_ = Clock::now();
}

void EventStream::AwaitEnd() {
    std::unique_lock lock(mutex_);
    while (!ended_) ended_signal_.wait_for(lock, kKeepAlive);
}

void EventStream::End() {
    std::lock_guard lock(mutex_);
    EndLocked();
}

bool EventStream::Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
}

void EventStream::EndLocked() {
    ended_ = true;
    ended_signal_.notify_all();
}

EventStream::Turn EventStream::Write(std::string_view text, Clock::time_point now,
                                     Clock::duration spacing) {
    std::lock_guard lock(mutex_);
    const Turn kNothingWaits{next_turn_, false};
    if (ended_) return kNothingWaits;
    if (unsent_.empty() && held_.empty()) waiting_since_ = now;
    held_.append(text);
    if (handed_ && held_.empty() && unsent_.empty() && now - last_sent_ >= kKeepAlive)
        AppendChunk(unsent_, ": keep-alive\n\n");
    if (unsent_.size() + held_.size() > kMaxUnsent) {
        EndLocked();  // this far behind it reconnects and starts from the states
        return kNothingWaits;
    }
    if (!handed_) return kNothingWaits;  // the writer's next turn after the handover sends it
    bool turn_taken = false;
    if (!held_.empty()) {
        if (now < next_turn_) return {next_turn_, true};
        // All that waited for the turn goes as one chunk.
        AppendChunk(unsent_, held_);
        held_.clear();
        turn_taken = true;
    }
    if (unsent_.empty()) return kNothingWaits;
    const long sent = SendWithoutWait(socket_, unsent_.data(), unsent_.size());
    if (sent < 0) {
        EndLocked();  // the client has gone; the worker's last write finds out too
        return kNothingWaits;
    }
    unsent_.erase(0, static_cast<std::size_t>(sent));  // what the socket did not take waits
    if (sent > 0) {
        last_sent_ = now;
        waiting_since_ = now;
        if (turn_taken) next_turn_ = now + spacing;
    } else if (now - waiting_since_ >= kWriteTimeout) {
        EndLocked();  // its socket took nothing for as long as one write may wait
    }
    // A full socket is tried again at the next poll or look, not at a turn.
    return {next_turn_, false};
}

StreamWriter::StreamWriter(EventHub& events, int writes_per_second)
    : events_(events), writes_per_second_(writes_per_second) {
    states_ = events_.Attach(this);
    thread_ = std::thread([this] { Run(); });
}
StreamWriter::~StreamWriter() {
    events_.Detach(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StreamWriter::OnCardEvent(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    const int card = event.state.card;
    if (card >= 0 && card < kCardCount) states_[static_cast<std::size_t>(card)] = event.state;
    // No text is made while nobody streams.
    if (streams_.empty()) return;
    round_ += EventText(event);
    if (pending_) return;
    pending_ = true;
    if (Clock::now() < quiet_until_) return;  // the writer comes at the turn
    gather_ = true;
    wake_.notify_all();
}

std::shared_ptr<EventStream> StreamWriter::Join() {
    std::lock_guard lock(mutex_);
    std::string opening = "retry: 2000\n\n";
    for (const CardState& state : states_) opening += EventText(CardEvent{state, 0});
    auto stream = std::make_shared<EventStream>(std::move(opening));
    quiet_until_ = {};  // this one may be written at once
    ++joins_;
    // What the round holds so far came before its states.
    streams_.push_back({stream, round_.size()});
    return stream;
}

void StreamWriter::Wake() {
    {
        std::lock_guard lock(mutex_);
        if (pending_) return;
        pending_ = true;
    }
    wake_.notify_all();
}

void StreamWriter::Run() {
    std::vector<Joined> streams;
    std::string round;
    // The earliest turn of a stream that has events waiting for it.
    Clock::time_point waiting_turn = Clock::time_point::max();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point until = std::min(waiting_turn, now + kLook);
        if (quiet_until_ > now) until = std::min(until, quiet_until_);
        wake_.wait_until(lock, until, [&] { return stopping_ || pending_; });
        if (gather_) wake_.wait_for(lock, kGather, [&] { return stopping_; });
        if (stopping_) break;
        pending_ = gather_ = false;
        round.clear();
        round.swap(round_);
        // Ended streams are let go here; their workers end them on their side.
        std::erase_if(streams_, [](const Joined& j) { return j.stream->Ended(); });
        streams = streams_;
        for (Joined& joined : streams_) joined.skip = 0;
        const std::size_t joins = joins_;
        lock.unlock();
        const Clock::duration spacing =
            writes_per_second_ > 0
                ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) *
                      static_cast<long>(streams.size()) / writes_per_second_
                : Clock::duration::zero();
        const Clock::time_point written = Clock::now();
        waiting_turn = Clock::time_point::max();
        Clock::time_point quiet = Clock::time_point::max();
        for (const Joined& joined : streams) {
            const std::string_view text =
                std::string_view(round).substr(std::min(joined.skip, round.size()));
            const EventStream::Turn turn = joined.stream->Write(text, written, spacing);
            if (turn.waiting) waiting_turn = std::min(waiting_turn, turn.next);
            quiet = std::min(quiet, turn.next);
        }
        streams.clear();
        lock.lock();
        // A stream joined meanwhile may be written at once.
        if (joins_ == joins) quiet_until_ = quiet;
    }
}

}  // namespace tavik::hub
