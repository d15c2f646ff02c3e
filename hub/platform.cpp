// What platform.h offers the same way on every platform, over the platform's own files.
#include "platform.h"

namespace tavik::hub {

bool ReadSecretFile(const std::string& path, std::string* out, std::string* error,
                    bool group_may_read) {
    if (!ReadPrivateFile(path, 4096, out, error, nullptr, group_may_read)) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r' || out->back() == ' '))
        out->pop_back();
    return true;
}

}  // namespace tavik::hub
