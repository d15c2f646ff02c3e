// What the API needs of the history: samples of a span, a page at a time, and whether it is
// recorded at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::hub {

struct Sample {
    std::int64_t time_ms = 0;
    int card = 0;
    int digital_inputs = 0;
    int analog[2] = {};
    int counters[2] = {};
    int digital_outputs = 0;
    int analog_outputs[2] = {};
};

class History {
  public:
    virtual ~History() = default;
    // Empty while samples are recorded; otherwise why not.
    virtual std::string Problem() const = 0;
    // Calls `page` with the samples of `card` (all cards when none) in [from_ms, to_ms], in time
    // order, a page at a time, until it answers false. False when the history cannot be read.
    virtual bool Query(std::optional<int> card, std::int64_t from_ms, std::int64_t to_ms,
                       const std::function<bool(const std::vector<Sample>&)>& page) = 0;
};

}  // namespace tavik::hub
