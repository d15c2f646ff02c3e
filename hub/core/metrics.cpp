/*
 * Collects the hub's counters, gauges and one histogram in atomics and writes them out in the
 * Prometheus text format. Other code updates them through the single object that HubMetrics
 * returns, and Render reads them without a lock. Each value is loaded on its own, so a page is not
 * a snapshot of one moment.
 */
#include "metrics.h"

#include <cstdio>

namespace tavik::hub {
namespace {

// The format wants these two lines once per metric, ahead of its samples, so a histogram calls
// this once for all its buckets.
void Head(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

template <class T>
void Line(std::string& out, const char* name, T value, const char* labels = "") {
    out += name;
    out += labels;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

template <class T>
void One(std::string& out, const char* name, const char* type, const char* help,
         const std::atomic<T>& value) {
    Head(out, name, type, help);
    Line(out, name, value.load(std::memory_order_relaxed));
}

}  // namespace

// Counts the value in one bucket only; Render does the adding up. A value equal to a bound belongs
// to that bound, and one above the last bound goes into the extra slot at the end.
void Histogram::Observe(std::int64_t micros) {
    std::size_t bucket = 0;
    while (bucket < kBoundsUs.size() && micros > kBoundsUs[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative time adds 0, since the cast to unsigned would turn it into a huge number.
    sum_us_.fetch_add(static_cast<std::uint64_t>(micros < 0 ? 0 : micros),
                      std::memory_order_relaxed);
}

// Buckets are written cumulatively, as the format requires: counts of 2, 3 and 1 come out as 2, 5
// and 6.
void Histogram::Render(std::string& out, const char* name, const char* help) const {
    Head(out, name, "histogram", help);
    std::uint64_t total = 0;
    char text[160];
    for (std::size_t i = 0; i <= kBoundsUs.size(); ++i) {
        total += counts_[i].load(std::memory_order_relaxed);
        if (i < kBoundsUs.size()) {
            // Bounds are kept in microseconds but shown in seconds, so 2500 would be written as
            // 0.0025.
            std::snprintf(text, sizeof text, "%s_bucket{le=\"%g\"} %llu\n", name,
                          static_cast<double>(kBoundsUs[i]) / 1e6,
                          static_cast<unsigned long long>(total));
        } else {
            std::snprintf(text, sizeof text, "%s_bucket{le=\"+Inf\"} %llu\n", name,
                          static_cast<unsigned long long>(total));
        }
        out += text;
    }
    // The count is the total added up above, so it always equals the +Inf bucket even while other
    // threads observe. The sum is loaded separately and may include a slightly later value.
    std::snprintf(text, sizeof text, "%s_sum %.6f\n%s_count %llu\n", name,
                  static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6, name,
                  static_cast<unsigned long long>(total));
    out += text;
}

std::string Metrics::Render() const {
    std::string out;
    out.reserve(4096);
    One(out, "tavik_hub_polls_total", "counter", "Card reads by the poller.", polls);
    One(out, "tavik_hub_polls_late_total", "counter",
        "Poll rounds that began a poll period or more after they were due.", polls_late);
    exchange.Render(out, "tavik_hub_exchange_seconds",
                    "Time of one library call that reads a card's inputs.");
    One(out, "tavik_hub_events_total", "counter", "Card changes sent to the hub's clients.",
        events);
    One(out, "tavik_hub_event_streams", "gauge", "Open event streams (GET /api/events).",
        event_streams);
    One(out, "tavik_hub_mqtt_publishes_total", "counter", "Messages handed to the MQTT broker.",
        mqtt_publishes);
    One(out, "tavik_hub_mqtt_superseded_total", "counter",
        "Values not published because a later one replaced them within the interval.",
        mqtt_superseded);
    One(out, "tavik_hub_mqtt_dropped_total", "counter",
        "Messages that could not be handed to the broker (queue full or refused).", mqtt_dropped);
    One(out, "tavik_hub_mqtt_connects_total", "counter", "Connections made to the MQTT broker.",
        mqtt_connects);
    One(out, "tavik_hub_mqtt_connection_losses_total", "counter",
        "Connections to the MQTT broker lost or attempts that failed.", mqtt_connection_losses);
    One(out, "tavik_hub_mqtt_connected", "gauge", "1 while the hub is connected to its broker.",
        mqtt_connected);
    One(out, "tavik_hub_history_rows_total", "counter", "Samples written to the history.",
        history_rows);
    One(out, "tavik_hub_history_errors_total", "counter", "History writes or upkeep that failed.",
        history_errors);
    return out;
}

// Built on the first call, which C++ makes safe when several threads arrive together.
Metrics& HubMetrics() {
    static Metrics metrics;
    return metrics;
}

}  // namespace tavik::hub
