// tavik through a running tavik-hub of the same user, over the hub's owner-only Unix socket
// ($TAVIK_HUB_SOCKET, else $XDG_RUNTIME_DIR/tavik-hub.sock). The hub keeps the card open, so
// outputs set by one run stay for the next. One implementation file per platform; where there is
// no hub, Available() is false and tavik uses the library directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavik::hubclient {

// True when a hub answers on the socket.
bool Available();

// The card's inputs in the layout of ReadAll (raw digital byte, card + 1, analog, counters low
// and high), and what the hub says of the card.
struct CardInputs {
    std::int32_t values[8] = {};
    std::string status;  // "open", "no-board", ...
    bool present = false;
};

// POST .../open: as OpenDevice, the card (open), -1 (no board answers), -2 (no server, or the
// hub refused); `error` tells why on -2.
int Open(int card, std::string* error);
// POST /api/cards/{card}/{action} with `json`; false with `error` set when the hub refused.
bool Post(int card, const std::string& action, const std::string& json, std::string* error);
bool Read(int card, CardInputs* out, std::string* error);
// Follows the hub's events of `card`: `on_inputs` is called with the card's state at once and
// on every change, until it answers false, `stop` answers true, or the stream ends (false).
bool Follow(int card, const std::function<bool(const CardInputs&)>& on_inputs,
            const std::function<bool()>& stop, std::string* error);

struct Board {
    int card = 0;
    int vendor_id = 0;
    int product_id = 0;
    std::string where;
    bool served = false;
};
bool Boards(std::vector<Board>* out, std::string* error);

// The web panel's address with the access token in it, asked of the hub over its owner-only
// socket: whoever else holds a TCP port, the link is the owner's hub's.
bool PanelLink(std::string* link, std::string* error);
// Opens the link in the user's browser when there is a display to show it on (false when there
// is none); the token goes through a page in the hub's runtime directory, never on a command
// line that other accounts can read.
bool ShowInBrowser(const std::string& link, std::string* error);

}  // namespace tavik::hubclient
