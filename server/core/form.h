// The server's main window: the share block, the tick that takes one mailbox command at a time,
// the board's report buffers and the link to the board.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_reports.h"
#include "diagnostics.h"
#include "fast_exchange.h"
#include "fast_timer.h"
#include "hid_controller.h"
#include "shared_memory.h"

namespace tavik {

class Application;

// The refusal shown when the server was not started by the library.
inline constexpr char kRefusalCaption[] = "TavikE.EXE";
inline constexpr char kRefusalText[] =
    "This is the I/O routine for Tavik USB communication.\rThis is not a stand-alone program.";
inline constexpr char kShareCreateError[] = "Error creating memory mapped file";
inline constexpr int kTickIntervalMs = 10;
// The tick of a server whose library rings: every command comes with a ring that brings the
// tick forward, so the timer only catches a command whose ring went astray, and an idle server
// sleeps this long instead of waking every 10 ms. A command that the timer finds without a ring
// (a library that does not ring) brings the 10 ms tick back.
inline constexpr int kRungTickIntervalMs = 100;

class TForm1 {
  public:
    // Window construction: ListBox1, then FastTimer1 (started, 10 ms), then
    // JvHidDeviceController1 with OnEnumerate and then OnDeviceChange, which runs the first
    // discovery pass. `card` is the card address this server serves, `vendor_id` the board
    // maker's USB vendor id.
    TForm1(Application& app, int card, std::uint16_t vendor_id,
           std::vector<std::unique_ptr<HidBackend>> backends,
           int io_timeout_ms = HidController::kDefaultIoTimeoutMs);
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Opens (or creates) and maps the share block and sets up the report buffers. Throws
    // std::runtime_error(kShareCreateError) when the block cannot be had; nothing of the block
    // is touched then.
    void FormCreate();
    // Hands the board back and closes the share block. Runs once; the destructor calls it when
    // it has not run.
    void FormDestroy();
    // The tick.
    void FastTimer1Timer();

    std::int32_t GetShareData(int index) const;
    void SetShareData(int index, std::int32_t value);

    // Board link.
    void JvHidDeviceController1DeviceChange();
    bool JvHidDeviceController1Enumerate(HidDevice& device, int index);
    void WriteOutputReport();
    void ReadInputReport();

    int CardAddress() const { return card_; }
    // True when the first tick refused to run (not started by the library).
    bool Refused() const { return refused_; }
    // True when the share block could not be had.
    bool ShareFailed() const { return share_failed_; }
    bool HasShareView() const { return ShareView != nullptr; }

    // True once this server has claimed the block.
    bool Claimed() const { return claimed_; }
    // True while a board is held: its list line and its record go together.
    bool BoardHeld() const { return !list_box_.empty(); }
    // The window's list: one line for the board held, or none.
    const std::vector<std::string>& ListBox1() const { return list_box_; }
    // The records checked out of the controller; none before the first device change.
    const std::optional<std::vector<HidDevice*>>& DeviceList() const { return device_list_; }
    HidDevice* CurrentDevice() const { return current_device_; }
    // The report buffers (kReportBufferBytes each). OutReport keeps the output state between
    // commands; its report ID byte is set before every send.
    std::uint8_t* OutReport() { return reports_.OutReport; }
    const std::uint8_t* OutReport() const { return reports_.OutReport; }
    const std::uint8_t* InReport() const { return reports_.InReport; }

    FastTimer& FastTimer1() { return fast_timer_; }
    HidController& JvHidDeviceController1() { return controller_; }
    // The doorbell that brings the next tick forward and the signal that wakes a waiting library
    // after each acknowledgement. A claimed server listens; the block's protocol is unchanged.
    ExchangeServer& Exchange() { return exchange_; }

  private:
    // The steps of the tick, in order. The claim handshake: false when the tick ends here
    // (refused, or another server holds the block).
    bool ClaimHandshake();
    // The claim-token check: false, and the window closed, when a newer server has claimed the
    // block.
    bool CheckClaim();
    // Carries out the command read this tick.
    void Dispatch(std::int32_t command);
    // True, and the window closed, when a newer server claimed the block while the command ran.
    bool ReplacedDuringCommand(std::int32_t command);
    // Sets CommandWord back to 0 when it still holds `command`, and signals the library.
    void Acknowledge(std::int32_t command);

    void ReleaseDevices();
    std::int32_t TakeClaimToken();
    // The block still carries this server's claim: ServerMark is ClaimValue and the claim token
    // is its own. Both change when the library prepares the block for a new server.
    bool StillClaimed() const;
    // Diagnostics after a device change: which board is held now, or why none is.
    void LogHeldBoard();

    bool claimed_ = false;
    bool library_rings_ = false;  // the last command came with a ring
    std::vector<std::string> list_box_;
    std::optional<std::vector<HidDevice*>> device_list_;
    HidDevice* current_device_ = nullptr;
    BoardReports reports_;
    FastTimer fast_timer_;
    HidController controller_;
    ExchangeServer exchange_;

    Application& app_;
    const int card_;
    const std::uint16_t vendor_id_;
    SharedMemory ShareMapping;
    std::int32_t* ShareView = nullptr;
    bool refused_ = false;
    bool share_failed_ = false;
    bool destroyed_ = false;
    std::int32_t claim_token_ = 0;
    // For the attach and detach diagnostics: the path of the board held, and what was logged.
    std::string held_board_;
    std::string board_state_;
    bool board_state_logged_ = false;
    diagnostics::TransferLog write_log_{"output report write"};
    diagnostics::TransferLog read_log_{"input report read"};
};

}  // namespace tavik
