// The history recorder: an adapter that writes every changed sample into SQLite (WAL, batched
// transactions on a thread of its own), thins what is older than a while, keeps it within an age
// and a size, and answers queries.
//
// Whatever goes wrong with the database (it cannot be opened, another hub holds it, it is
// damaged, the disk is full) is reported once, clearly, and the hub goes on controlling the
// boards without history.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_hub.h"
#include "history.h"
#include "platform.h"

struct sqlite3;

namespace tavik::hub {

// Samples older than `after_ms` are thinned, per card, to those that show what each interval of
// `interval_ms` (aligned to the epoch) held: its last sample, the first with the lowest and the
// first with the highest value of each analog input, counter and analog output, and for each
// digital input and output that was both on and off in it, a sample with it on and one with it
// off. Every sample kept is one that was recorded; how often a line toggled within the interval
// is not kept.
struct DownsampleStep {
    std::int64_t after_ms = 0;
    std::int64_t interval_ms = 0;
};

struct RecorderConfig {
    std::string path;
    std::int64_t max_age_ms = 30LL * 24 * 3600 * 1000;
    std::int64_t max_bytes = 256LL * 1024 * 1024;
    // In order of age; an empty list keeps every sample.
    std::vector<DownsampleStep> downsample = {{3600LL * 1000, 10 * 1000},
                                              {24LL * 3600 * 1000, 60 * 1000}};
    std::function<std::int64_t()> clock = NowMillis;  // tests set their own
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
    bool Downsample(std::int64_t now_ms);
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
    std::optional<FileIdentity> identity_;                    // of the file opened
    std::vector<std::optional<std::int64_t>> thinned_until_;  // per step; writer thread only
    std::thread thread_;
};

}  // namespace tavik::hub
