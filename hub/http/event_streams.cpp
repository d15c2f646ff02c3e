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

void EventStream::Write(std::string_view chunk, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (unsent_.empty()) waiting_since_ = now;
    if (handed_ && chunk.empty() && unsent_.empty() && now - last_sent_ >= kKeepAlive) {
        static const std::string kKeepAliveChunk = [] {
            std::string framed;
            AppendChunk(framed, ": keep-alive\n\n");
            return framed;
        }();
        chunk = kKeepAliveChunk;
    }
    if (!handed_ || !unsent_.empty()) {
        unsent_.append(chunk);
        chunk = unsent_;
    }
    if (unsent_.size() > kMaxUnsent) {
        EndLocked();  // this far behind it reconnects and starts from the states
        return;
    }
    if (!handed_ || chunk.empty()) return;
    const long sent = SendWithoutWait(socket_, chunk.data(), chunk.size());
    if (sent < 0) {
        EndLocked();  // the client has gone; the worker's last write finds out too
        return;
    }
    const auto taken = static_cast<std::size_t>(sent);
    if (unsent_.empty()) {
        unsent_.assign(chunk.substr(taken));  // what the socket did not take waits
    } else {
        unsent_.erase(0, taken);
    }
    if (taken > 0) {
        last_sent_ = now;
        waiting_since_ = now;
    } else if (now - waiting_since_ >= kWriteTimeout) {
        EndLocked();  // its socket took nothing for as long as one write may wait
    }
}

StreamWriter::StreamWriter(EventHub& events) : events_(events) {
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
    wake_.notify_all();
}

std::shared_ptr<EventStream> StreamWriter::Join() {
    std::lock_guard lock(mutex_);
    std::string opening = "retry: 2000\n\n";
    for (const CardState& state : states_) opening += EventText(CardEvent{state, 0});
    auto stream = std::make_shared<EventStream>(std::move(opening));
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
    std::string chunk;
    std::string own;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kLook, [&] { return stopping_ || pending_; });
        if (pending_) wake_.wait_for(lock, kGather, [&] { return stopping_; });
        if (stopping_) break;
        pending_ = false;
        round.clear();
        round.swap(round_);
        // Ended streams are let go here; their workers end them on their side.
        std::erase_if(streams_, [](const Joined& j) { return j.stream->Ended(); });
        streams = streams_;
        for (Joined& joined : streams_) joined.skip = 0;
        lock.unlock();
        chunk.clear();
        AppendChunk(chunk, round);
        const Clock::time_point now = Clock::now();
        for (const Joined& joined : streams) {
            if (joined.skip == 0) {
                joined.stream->Write(chunk, now);
                continue;
            }
            own.clear();
            AppendChunk(own, std::string_view(round).substr(std::min(joined.skip, round.size())));
            joined.stream->Write(own, now);
        }
        streams.clear();
        lock.lock();
    }
}

}  // namespace tavik::hub
