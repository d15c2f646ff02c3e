// A board emulated at the kernel's HID layer through /dev/uhid: the board model behind a HID
// device with the board's vendor and product ids and 9-byte input and output reports (no report
// IDs). It sends input reports at a fixed interval like a real board, applies and logs the
// output reports it receives, and can vanish and come back. One thread per board; the public
// calls may come from any thread. Linux only; needs access to /dev/uhid (root).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_model.h"

namespace tavik {

using Report = std::array<std::uint8_t, kReportBytes>;

class UhidBoard {
  public:
    struct Options {
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        int card = -1;           // address the board reports; < 0: the one the product id encodes
        int interval_us = 1000;  // input report interval
        std::string name = "Tavik emulated board";
        // Runs the board thread at a real-time priority when allowed. The kernel holds only 32
        // output reports for an emulated device and drops the rest, so a board thread that is
        // descheduled during a burst of writes loses reports a real board would have taken.
        bool realtime = false;
    };

    UhidBoard() = default;
    ~UhidBoard();
    UhidBoard(const UhidBoard&) = delete;
    UhidBoard& operator=(const UhidBoard&) = delete;

    // Opens /dev/uhid, starts the board thread and plugs the board in (waiting, up to
    // `timeout_ms`, for its hidraw node). False with a reason in Error() on failure.
    bool Start(const Options& options, int timeout_ms = 5000);
    // Unplugs and ends the thread.
    void Stop();

    // Plug and unplug. Plug brings the board up in its power-on output state (inputs stay as
    // set) and waits for the hidraw node; Unplug waits until the node has gone.
    bool Plug(int timeout_ms = 5000);
    bool Unplug(int timeout_ms = 5000);
    bool Plugged() const;
    // The hidraw node of the plugged board ("/dev/hidrawN"), empty while unplugged.
    std::string Node() const;
    const std::string& Error() const { return error_; }

    // The model.
    void SetDigitalInputs(std::uint8_t raw);
    void SetAnalogInput(int channel /*1..2*/, std::uint8_t level);
    void SetCounter(int counter /*1..2*/, std::uint16_t value);
    // When on, counter 1 grows by one with every input report sent.
    void SetCounting(bool on);
    BoardState State() const;
    std::uint64_t ReportsSent() const;

    // Output reports received (report ID first, 9 bytes), oldest first; taken off the log.
    std::vector<Report> TakeOutputs();
    // Waits up to `timeout_ms` until at least `count` output reports are in the log.
    bool WaitOutputs(std::size_t count, int timeout_ms);
    // How often the hidraw node went from closed to open (the kernel tells the device), and a
    // wait until that count reaches `count`.
    std::uint64_t Opens() const;
    bool WaitOpens(std::uint64_t count, int timeout_ms);
    // Prints every received output report to standard error.
    void SetLogging(bool on);

  private:
    void Loop();
    bool SendEvent(const void* event, std::size_t size);
    bool CreateLocked();
    bool DestroyLocked();
    bool HandleEvent();
    void SendInputLocked();
    std::string FindNode() const;

    Options options_;
    std::string uniq_;
    std::string error_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool plugged_ = false;
    bool counting_ = false;
    bool logging_ = false;
    BoardState state_;
    std::uint64_t sent_ = 0;
    std::uint64_t opens_ = 0;
    std::vector<Report> outputs_;
};

}  // namespace tavik
