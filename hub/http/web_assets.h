// The web panel's files, built into the binary from hub/http/web (embed_web.cmake writes the
// table).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavik::hub {

struct StaticFile {
    std::string_view content_type;
    std::string_view data;
};
using StaticFiles = std::map<std::string, StaticFile, std::less<>>;

// Every file under hub/http/web by its path there ("index.html", "lib/plot.js").
const StaticFiles& WebAssets();

}  // namespace tavik::hub
