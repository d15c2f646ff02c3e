// Small pieces of reading a request that the parts of the API share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api.h"

namespace tavik::hub::api_parts {

std::string Lower(std::string_view text);
std::string_view Header(const ApiRequest& request, std::string_view name);
std::optional<std::string_view> Param(const ApiRequest& request, std::string_view name);
// A small decimal number, digits only.
std::optional<int> SmallNumber(std::string_view text);

}  // namespace tavik::hub::api_parts
