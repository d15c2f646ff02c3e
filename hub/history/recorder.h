// The history recorder: an adapter that writes every changed sample into SQLite (WAL, batched
// transactions on a thread of its own), keeps it within an age and a size, and answers queries.
//
// Whatever goes wrong with the database (it cannot be opened, another hub holds it, it is
// damaged, the disk is full) is reported once, clearly, and the hub goes on controlling the
// boards without history.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "event_hub.h"
#include "history.h"
#include "platform.h"

struct sqlite3;

namespace tavik::hub {

struct RecorderConfig {
    std::string path;
    std::int64_t max_age_ms = 30LL * 24 * 3600 * 1000;
    std::int64_t max_bytes = 256LL * 1024 * 1024;
    int flush_interval_ms = 1000;
    std::size_t max_queued = 200000;  // samples waiting beyond this are dropped, and counted
};

class Recorder : public Adapter, public History {
  public:
    explicit Recorder(RecorderConfig config);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the database and starts the writer. False (with Problem() telling why) when the
    // history cannot be kept; the recorder then drops what it is given.
    bool Open();
    void Close();

    void OnCardEvent(const CardEvent& event) override;
    std::string Problem() const override;
    bool Query(std::optional<int> card, std::int64_t from_ms, std::int64_t to_ms,
               const std::function<bool(const std::vector<Sample>&)>& page) override;

    std::uint64_t Written() const;
    std::uint64_t Dropped() const;
    // Writes what waits now (tests, benchmark).
    void Flush();

  private:
    void Run();
    bool WriteBatch(std::deque<Sample>& batch);
    void Retain(std::int64_t now_ms);
    std::int64_t Number(const char* sql, std::int64_t fallback);
    void SetProblem(const std::string& problem);
    bool Exec(const char* sql);

    RecorderConfig config_;
    sqlite3* db_ = nullptr;
    mutable std::mutex db_mutex_;  // one connection, for the writer and the queries

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<Sample> queue_;
    std::string problem_;
    bool stopping_ = false;
    bool flush_now_ = false;
    std::uint64_t flush_requests_ = 0;
    std::uint64_t flushes_done_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    bool writable_ = false;
    std::optional<FileIdentity> identity_;  // of the file opened
    std::thread thread_;
};

}  // namespace tavik::hub
