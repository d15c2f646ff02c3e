// Durations as the command line and the configuration file write them (their numbers are read
// with tavik::ParseDecimalInteger, numbers.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik::hub {

// "30d", "12h", "90m", "45s" or plain seconds.
std::optional<std::int64_t> ParseDurationMs(const std::string& text);

}  // namespace tavik::hub
