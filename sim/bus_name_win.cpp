#include <windows.h>

#include <cstdio>

#include "virtual_bus.h"

namespace tavik {

void VirtualBus::DefaultName(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    char chosen[64];
    const DWORD length = GetEnvironmentVariableA("TAVIK_SIM_BUS", chosen, sizeof chosen);
    if (length > 0 && length < sizeof chosen) {
        std::snprintf(out, size, "%s", chosen);
        return;
    }
    // The bus lives in the session's own namespace and the user's temp folder, so the user's
    // name only keeps it apart from other users' buses on a shared temp folder. Characters that
    // cannot be part of an object or file name become '_'.
    char user[64] = "user";
    DWORD user_length = sizeof user;
    if (!GetUserNameA(user, &user_length)) std::snprintf(user, sizeof user, "user");
    for (char* p = user; *p != '\0'; ++p) {
        const char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) *p = '_';
    }
    std::snprintf(out, size, "%s", user);
}

}  // namespace tavik
