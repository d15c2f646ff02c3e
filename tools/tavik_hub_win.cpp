// No hub on Windows: tavik uses the library directly.
#include "tavik_hub.h"

namespace tavik::hubclient {

// The functions below fail at once with the same message and leave their other output arguments
// untouched.
bool Available() {
    return false;
}
// -2 and not -1, which would claim that no board answers.
int Open(int, std::string* error) {
    *error = "no hub on this platform";
    return -2;
}
bool Post(int, const std::string&, const std::string&, std::string* error) {
    *error = "no hub on this platform";
    return false;
}
bool Read(int, CardInputs*, std::string* error) {
    *error = "no hub on this platform";
    return false;
}
// Neither callback is called, so a caller must not count on a first state before the return.
bool Follow(int, const std::function<bool(const CardInputs&)>&, const std::function<bool()>&,
            std::string* error) {
    *error = "no hub on this platform";
    return false;
}
bool Boards(std::vector<Board>*, std::string* error) {
    *error = "no hub on this platform";
    return false;
}

bool PanelLink(std::string*, std::string* error) {
    *error = "no hub on this platform";
    return false;
}
bool ShowInBrowser(const std::string&, std::string* error) {
    *error = "no hub on this platform";
    return false;
}

}  // namespace tavik::hubclient
