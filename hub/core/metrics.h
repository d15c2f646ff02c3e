// What the hub has done, for GET /metrics in Prometheus' text format. Plain atomic counters, so
// that every part counts without a lock or an allocation; the page is made when it is asked for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace tavik::hub {

// Durations in buckets, as a Prometheus histogram in seconds.
class Histogram {
  public:
    // Upper bounds in microseconds: an exchange takes tens of microseconds when the server
    // answers at once, a tick (10 ms) when it waits for it, and more when something is wrong.
    static constexpr std::array<std::int64_t, 12> kBoundsUs = {
        25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};

    void Observe(std::int64_t micros);
    void Render(std::string& out, const char* name, const char* help) const;

  private:
    std::array<std::atomic<std::uint64_t>, kBoundsUs.size() + 1> counts_{};
    std::atomic<std::uint64_t> sum_us_{0};
};

struct Metrics {
    std::atomic<std::uint64_t> polls{0};       // card reads by the poller
    std::atomic<std::uint64_t> polls_late{0};  // poll rounds that began a period or more late
    Histogram exchange;                        // one library call that reads a card
    std::atomic<std::uint64_t> events{0};      // card events fanned out
    std::atomic<std::int64_t> event_streams{0};
    std::atomic<std::uint64_t> mqtt_publishes{0};
    std::atomic<std::uint64_t> mqtt_superseded{0};  // values replaced by a later one in time
    std::atomic<std::uint64_t> mqtt_dropped{0};     // not handed to the broker (queue full, error)
    std::atomic<std::uint64_t> mqtt_connects{0};
    std::atomic<std::uint64_t> mqtt_connection_losses{0};
    std::atomic<int> mqtt_connected{0};
    std::atomic<std::uint64_t> history_rows{0};
    std::atomic<std::uint64_t> history_errors{0};

    // The whole page, in the text exposition format 0.0.4.
    std::string Render() const;
};

// The hub process's one set.
Metrics& HubMetrics();

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tavik::hub
