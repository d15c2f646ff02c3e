/*
 * Takes the default bus name from the environment, or else from the real user ID.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "virtual_bus.h"

namespace tavik {

void VirtualBus::DefaultName(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const char* chosen = std::getenv("TAVIK_SIM_BUS");
    // An empty value counts as unset; an overlong one is truncated.
    if (chosen != nullptr && chosen[0] != '\0')
        std::snprintf(out, size, "%s", chosen);
    else
        std::snprintf(out, size, "%u", static_cast<unsigned>(getuid()));
}

}  // namespace tavik
