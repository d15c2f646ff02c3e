/*
 * Filters a HID controller's devices down to one vendor's boards; ListBoards does so on a
 * short-lived controller of its own, calling DeviceChange before CollectBoards walks it.
 */
#include "board_list.h"

#include "backends.h"
#include "hid_controller.h"
#include "product_ids.h"
#include "share_layout.h"

namespace tavik {

std::vector<BoardInfo> CollectBoards(const HidController& controller, std::uint16_t vendor_id) {
    std::vector<BoardInfo> boards;
    for (std::size_t i = 0; i < controller.Count(); ++i) {
        const HidDevice* device = controller.At(i);
        if (!device->Plugged() || device->VendorID() != vendor_id) continue;
        // An id below the base gives a negative number, which the range check drops.
        const int card = device->ProductID() - kBoardProductIdBase;
        if (card < 0 || card >= kCardCount) continue;
        BoardInfo board;
        board.card = card;
        board.vendor_id = device->VendorID();
        board.product_id = device->ProductID();
        const HidDeviceInfo& info = device->Info();
        // rfind from position 0 is a prefix test. A path "2:7" becomes "virtual slot 2"; without a
        // colon the whole path is kept.
        if (info.instance.rfind("virtual:", 0) == 0) {
            // The virtual backend's path is "slot:instance".
            board.where = "virtual slot " + info.path.substr(0, info.path.find(':'));
        } else {
            board.where = info.path;
        }
        boards.push_back(std::move(board));
    }
    return boards;
}

std::vector<BoardInfo> ListBoards(std::uint16_t vendor_id) {
    HidController controller(MakeBackends());
    controller.DeviceChange();
    return CollectBoards(controller, vendor_id);
}

}  // namespace tavik
