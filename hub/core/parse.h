// Numbers and durations as the command line and the configuration file write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik::hub {

// A decimal integer within [min, max], nothing else around it.
bool ParseInt(const std::string& text, long long min, long long max, long long* out);

// "30d", "12h", "90m", "45s" or plain seconds.
std::optional<std::int64_t> ParseDurationMs(const std::string& text);

}  // namespace tavik::hub
