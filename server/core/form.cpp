#include "form.h"

#include <cstdio>
#include <stdexcept>

#include "application.h"
#include "product_ids.h"
#include "share_layout.h"
#include "share_words.h"

namespace tavik {

TForm1::TForm1(Application& app, int card, std::uint16_t vendor_id,
               std::vector<std::unique_ptr<HidBackend>> backends, int io_timeout_ms)
    : fast_timer_(app),
      controller_(std::move(backends), io_timeout_ms),
      app_(app),
      card_(card),
      vendor_id_(vendor_id) {
    // The timer starts with the default interval, then restarts with the tick's; its events
    // arrive once the loop runs.
    fast_timer_.SetOnTimer([this] { FastTimer1Timer(); });
    fast_timer_.SetEnabled(true);
    fast_timer_.SetInterval(kTickIntervalMs);
    fast_timer_.SetResolution(kTickIntervalMs);
    // OnEnumerate before OnDeviceChange: attaching the latter runs the first discovery pass, so
    // a board plugged in at start is held before FormCreate.
    controller_.SetOnEnumerate([this](HidDevice& device, int index) {
        return JvHidDeviceController1Enumerate(device, index);
    });
    controller_.SetOnDeviceChange([this] { JvHidDeviceController1DeviceChange(); });
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::FormCreate() {
    claimed_ = false;
    char name[16];
    ShareBlockName(card_, name);
    // A block that cannot be created, is refused (another user's, or open to others) or cannot
    // be mapped is never touched.
    if (const ShmStatus status = ShareMapping.Open(name, kShareBlockBytes, Lifetime::WhileHeld);
        status != ShmStatus::Ok) {
        diagnostics::Log("cannot use the share block %s: %s", name,
                         status == ShmStatus::Refused
                             ? "it belongs to another user or is open to others"
                         : status == ShmStatus::MapFailed ? "it cannot be mapped"
                                                          : "it cannot be created or opened");
        ShareView = nullptr;
        share_failed_ = true;
        throw std::runtime_error(kShareCreateError);
    }
    ShareView = static_cast<std::int32_t*>(ShareMapping.data());
    ResetReports(reports_);
}

void TForm1::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    ReleaseDevices();
    device_list_.reset();
    list_box_.clear();
    ShareView = nullptr;
    ShareMapping.Close();
}

std::int32_t TForm1::GetShareData(int index) const {
    return LoadWord(ShareView, index, std::memory_order_acquire);
}

void TForm1::SetShareData(int index, std::int32_t value) {
    StoreWord(ShareView, index, value, std::memory_order_release);
}

void TForm1::FastTimer1Timer() {
    // The timer stays stopped for the whole tick, so ticks never overlap.
    fast_timer_.SetEnabled(false);
    fast_timer_.SetInterval(kTickIntervalMs);

    // Without a block there is nothing to serve, and the block is never touched.
    if (ShareView == nullptr) return;
    if (!claimed_ && !ClaimHandshake()) return;
    // Only a claimed server listens. The doorbell may still be held by the server this one
    // replaces while it ends; until it is free, commands are taken on the tick alone.
    if (!exchange_.Listening()) (void)exchange_.Listen(card_);

    // CommandWord first (an acquire), then the claim: a command posted after the library
    // prepared the block again (a new server is starting) is never taken by this one.
    const std::int32_t command = GetShareData(kCommandWord);
    if (!CheckClaim()) return;
    // How the last command came: with a ring, or found by the timer alone.
    if (command != 0) library_rings_ = app_.TickRung();
    Dispatch(command);
    if (ReplacedDuringCommand(command)) return;
    Acknowledge(command);

    fast_timer_.SetInterval(library_rings_ ? kRungTickIntervalMs : kTickIntervalMs);
    fast_timer_.SetEnabled(true);
}

bool TForm1::ClaimHandshake() {
    if (GetShareData(kLibraryMark) != PrepareValue) {
        app_.HideMainWindow();
        app_.ShowMessage(kRefusalCaption, kRefusalText);
        refused_ = true;
        app_.CloseMainWindow();
        return false;
    }
    if (GetShareData(kServerMark) == ClaimValue) {
        app_.CloseMainWindow();  // another server holds the block
        return false;
    }
    // The token first, then the mark (a release): a server that sees this mark sees the token
    // too.
    claim_token_ = TakeClaimToken();
    SetShareData(kServerMark, ClaimValue);
    claimed_ = true;
    app_.HideMainWindow();
    (void)exchange_.Prepare(card_);
    return true;
}

bool TForm1::CheckClaim() {
    if (StillClaimed()) return true;
    app_.CloseMainWindow();
    return false;
}

void TForm1::Dispatch(std::int32_t command) {
    const std::int32_t param1 = GetShareData(kParamWord1);
    const std::int32_t param2 = GetShareData(kParamWord2);
    const std::uint32_t code = static_cast<std::uint32_t>(command);
    if (IsOutputCommand(code)) {
        ApplyOutputCommand(reports_.OutReport, code, param1, param2);
        WriteOutputReport();
    } else if (code == static_cast<std::uint32_t>(cmdReadInputs)) {
        ReadInputReport();
        for (int k = 0; k < kInputWordCount; ++k) {
            SetShareData(kInputWords + k, InputWordValue(reports_.InReport, k));
        }
    } else if (code == static_cast<std::uint32_t>(cmdQuit)) {
        app_.CloseMainWindow();  // the acknowledgement still follows
    }
}

bool TForm1::ReplacedDuringCommand(std::int32_t command) {
    // Replaced while the board transfer ran: the command the new server's library posts may
    // carry the same code as ours, so no acknowledgement, and the tick ends the server.
    if (command == 0 || StillClaimed()) return false;
    app_.CloseMainWindow();
    return true;
}

void TForm1::Acknowledge(std::int32_t command) {
    // One compare-and-exchange against the value this tick loaded, so a code posted meanwhile
    // stays for the next tick. It is the tick's last access to the block.
    if (command != 0 && CompareExchangeWord(ShareView, kCommandWord, command, 0)) {
        exchange_.Answered(&ShareView[kCommandWord]);
    }
}

std::int32_t TForm1::TakeClaimToken() {
    // One past the last server's token; a compare-and-exchange, so two servers claiming at the
    // same moment never take the same one.
    std::int32_t seen = GetShareData(kClaimToken);
    for (;;) {
        std::uint32_t next = (static_cast<std::uint32_t>(seen) & ~0xFFu) + 0x100u;
        if (next == 0) next = 0x100u;
        const auto token = static_cast<std::int32_t>(next);
        if (CompareExchangeWord(ShareView, kClaimToken, seen, token)) return token;
        seen = GetShareData(kClaimToken);
    }
}

bool TForm1::StillClaimed() const {
    // The mark with an acquire first: a token written by a newer claim is then visible too.
    return GetShareData(kServerMark) == ClaimValue && GetShareData(kClaimToken) == claim_token_;
}

void TForm1::ReleaseDevices() {
    if (device_list_) {
        for (HidDevice* device : *device_list_) controller_.CheckIn(device);
        device_list_->clear();
    }
    current_device_ = nullptr;
}

void TForm1::JvHidDeviceController1DeviceChange() {
    if (destroyed_) return;
    if (device_list_) {
        ReleaseDevices();
    } else {
        device_list_.emplace();
    }
    list_box_.clear();
    controller_.Enumerate();
    if (BoardHeld()) current_device_ = device_list_->front();
    app_.ShowListBox(list_box_);
    if (diagnostics::Enabled()) LogHeldBoard();
}

void TForm1::LogHeldBoard() {
    const std::string now =
        current_device_ != nullptr ? current_device_->Info().path : std::string();
    // A board that is listed but was never offered could not be opened: most often the
    // permissions of its device node. One that was offered but not taken is another server's,
    // perhaps of another account.
    std::string unopened;
    std::string taken;
    if (now.empty()) {
        for (std::size_t i = 0; i < controller_.Count(); ++i) {
            const HidDevice& device = *controller_.At(i);
            if (device.Plugged() && device.VendorID() == vendor_id_ &&
                device.ProductID() == BoardProductId(card_)) {
                std::string& list = device.ClaimRefused() ? taken : unopened;
                list += (list.empty() ? "" : ", ") + device.Info().path;
            }
        }
    }
    // Only what changed is logged: device changes of other devices come often.
    const std::string state = now + "|" + unopened + "|" + taken;
    if (board_state_logged_ && state == board_state_) return;
    board_state_logged_ = true;
    board_state_ = state;
    if (!held_board_.empty() && held_board_ != now) {
        diagnostics::Log("board detached: %s", held_board_.c_str());
    }
    held_board_ = now;
    const unsigned vendor = vendor_id_;
    const unsigned product = BoardProductId(card_);
    if (!now.empty()) {
        diagnostics::Log("board attached: %s (vendor 0x%04X, product 0x%04X)", now.c_str(), vendor,
                         product);
    } else if (!taken.empty()) {
        diagnostics::Log("board in use by another server (of this or another account): %s",
                         taken.c_str());
    } else if (!unopened.empty()) {
        diagnostics::Log("board listed but cannot be opened (check its permissions): %s",
                         unopened.c_str());
    } else {
        diagnostics::Log("no board attached (vendor 0x%04X, product 0x%04X)", vendor, product);
    }
}

bool TForm1::JvHidDeviceController1Enumerate(HidDevice& device, int index) {
    if (BoardHeld()) return true;
    if (device.VendorID() != vendor_id_ || device.ProductID() != BoardProductId(card_)) {
        return true;
    }
    // The record and the list entry go together: a board is held exactly when both are there.
    HidDevice* taken = controller_.CheckOutByIndex(index);
    if (taken == nullptr) return true;
    char line[48];
    std::snprintf(line, sizeof line, "Device VID=%X PID=%X",
                  static_cast<unsigned>(device.VendorID()),
                  static_cast<unsigned>(device.ProductID()));
    list_box_.emplace_back(line);
    device_list_->push_back(taken);
    return true;
}

void TForm1::WriteOutputReport() {
    if (!BoardHeld()) return;
    reports_.OutReport[kOutReportId] = 0;
    current_device_ = device_list_->front();
    std::size_t written = 0;
    // No retry and no message; only the diagnostics see the outcome.
    (void)current_device_->WriteReport(reports_.OutReport, kReportBytes, &written);
    write_log_.Record(current_device_->LastResult(), held_board_.c_str());
}

void TForm1::ReadInputReport() {
    if (!BoardHeld()) return;
    const std::size_t length = current_device_->InputReportLength();
    std::size_t got = 0;
    // After a failed read InReport keeps the last report; only the diagnostics see the outcome.
    (void)current_device_->ReadReport(reports_.InReport, sizeof reports_.InReport, length, &got);
    read_log_.Record(current_device_->LastResult(), held_board_.c_str());
}

}  // namespace tavik
