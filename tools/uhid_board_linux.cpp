/*
 * Emulates a HID board through /dev/uhid: Start opens the device, runs a thread, and has Plug
 * write the event that makes the kernel create the device. The thread sends input reports at the
 * interval while plugged, and between them drains kernel events, applying output reports to the
 * board state and logging them. While it runs, mutex_ guards the state, log and counts it shares
 * with the public calls, and changed_ wakes callers waiting for reports or opens. Plug and Unplug
 * poll sysfs without the lock, so the thread keeps serving the kernel meanwhile. Stop unplugs,
 * joins the thread, then closes the descriptors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "owned_fd.h"
#include "product_ids.h"
#include "uhid_board.h"

namespace tavik {
namespace {

// Vendor-defined application collection with one 8-byte input and one 8-byte output report and
// no report IDs: 9 bytes each with the report-ID byte, as the board has.
constexpr std::uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

constexpr std::uint16_t kBusUsb = 0x03;

// Together with the process id this gives every Start its own uniq_, the string FindNode searches
// for. Atomic because boards may be started from different threads.
std::atomic<unsigned> g_board_serial{0};

// A file that cannot be opened gives an empty string. FindNode relies on this: a node that
// vanishes while sysfs is being scanned simply does not match.
std::string ReadText(const std::string& path) {
    std::string text;
    const OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return text;
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Finds the value in KEY=value lines, comparing only at line starts so that a key inside another
// line does not match. For "MAJOR=241\nDEVNAME=hidraw3\n" and DEVNAME, the second line starts at
// 10 and ends at 25, so 25 - 10 - 7 - 1 = 7 characters are taken from 18: "hidraw3". A missing key
// and an empty value both give an empty string.
std::string Value(const std::string& uevent, const std::string& key) {
    std::size_t pos = 0;
    while (pos < uevent.size()) {
        std::size_t end = uevent.find('\n', pos);
        if (end == std::string::npos) end = uevent.size();
        if (uevent.compare(pos, key.size() + 1, key + "=") == 0) {
            return uevent.substr(pos + key.size() + 1, end - pos - key.size() - 1);
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace

UhidBoard::~UhidBoard() {
    Stop();
}

// Expects a board that is not running, since assigning over a joinable std::thread terminates the
// process. If only the final Plug fails, the thread and descriptors stay until Stop or the
// destructor ends them.
bool UhidBoard::Start(const Options& options, int timeout_ms) {
    options_ = options;
    state_ = BoardState{};
    // Without an explicit card, a product id of kBoardProductIdBase + 2 gives card 2.
    state_.card = static_cast<std::uint8_t>(
        options.card >= 0 ? options.card : options.product_id - kBoardProductIdBase);
    uniq_ = "tavik-uhid-" + std::to_string(getpid()) + "-" + std::to_string(++g_board_serial);
    fd_ = open("/dev/uhid", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("cannot open /dev/uhid: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        CloseStored(fd_);
        return false;
    }
    stop_ = false;
    // Comes after fd_, wake_ and stop_ are set, because Loop uses the descriptors without a lock.
    thread_ = std::thread([this] { Loop(); });
    return Plug(timeout_ms);
}

void UhidBoard::Stop() {
    // A joinable thread is the mark of a running board, so a second Stop, or the destructor after
    // Stop, does nothing.
    if (!thread_.joinable()) return;
    Unplug(2000);
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    char byte = 1;
    if (write(wake_[1], &byte, 1) < 0) {
        // The loop also ends within one report interval without the wake-up.
    }
    // Joining comes before closing: the loop may still be polling or reading these descriptors.
    thread_.join();
    CloseStored(fd_);
    CloseStored(wake_[0]);
    CloseStored(wake_[1]);
}

// Callers hold mutex_. Each write carries one whole event, so a short count is a failure and the
// rest is not sent separately.
bool UhidBoard::SendEvent(const void* event, std::size_t size) {
    for (;;) {
        ssize_t n = write(fd_, event, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = std::string("uhid write: ") + std::strerror(errno);
            return false;
        }
        return static_cast<std::size_t>(n) == size;
    }
}

// The caller holds mutex_, as for DestroyLocked. The uniq string handed over here comes back in
// sysfs as HID_UNIQ, which ties the hidraw node to this object. snprintf cuts an overlong name to
// fit and still terminates it.
bool UhidBoard::CreateLocked() {
    uhid_event event;
    std::memset(&event, 0, sizeof event);
    event.type = UHID_CREATE2;
    uhid_create2_req& req = event.u.create2;
    std::snprintf(reinterpret_cast<char*>(req.name), sizeof req.name, "%s", options_.name.c_str());
    std::snprintf(reinterpret_cast<char*>(req.phys), sizeof req.phys, "tavik-uhid");
    std::snprintf(reinterpret_cast<char*>(req.uniq), sizeof req.uniq, "%s", uniq_.c_str());
    req.rd_size = sizeof kDescriptor;
    std::memcpy(req.rd_data, kDescriptor, sizeof kDescriptor);
    req.bus = kBusUsb;
    req.vendor = options_.vendor_id;
    req.product = options_.product_id;
    req.version = 0x0100;
    return SendEvent(&event, sizeof event);
}

bool UhidBoard::DestroyLocked() {
    uhid_event event;
    std::memset(&event, 0, sizeof event);
    event.type = UHID_DESTROY;
    return SendEvent(&event, sizeof event);
}

// The lock covers only the state reset and the create event; holding it through the wait would
// stall the board thread. After a timeout the device still exists and plugged_ stays true, so it
// takes Unplug to remove it.
bool UhidBoard::Plug(int timeout_ms) {
    {
        std::lock_guard lock(mutex_);
        if (plugged_) return true;
        // A board comes up with its outputs off and the default debounce values.
        BoardState fresh;
        state_.digital_outputs = fresh.digital_outputs;
        state_.analog_outputs[0] = fresh.analog_outputs[0];
        state_.analog_outputs[1] = fresh.analog_outputs[1];
        state_.debounce[0] = fresh.debounce[0];
        state_.debounce[1] = fresh.debounce[1];
        if (!CreateLocked()) return false;
        plugged_ = true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string node = FindNode();
        // The sysfs entry can show up before the file in /dev does, so both must be there before a
        // caller can open the node.
        if (!node.empty() && access(node.c_str(), F_OK) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "the hidraw node did not appear";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool UhidBoard::Unplug(int timeout_ms) {
    {
        std::lock_guard lock(mutex_);
        if (!plugged_) return true;
        // Cleared under the same lock as the destroy event, so the loop sends no input report to a
        // device that is gone.
        plugged_ = false;
        if (!DestroyLocked()) return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!FindNode().empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "the hidraw node did not go away";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool UhidBoard::Plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

// Matches on uniq_ because several boards can share vendor and product ids. The device/uevent file
// describes the HID device, while the node's own uevent holds DEVNAME; the directory entry's name
// stands in if that is absent. Needs no lock, as uniq_ changes only in Start, before the thread
// exists.
std::string UhidBoard::FindNode() const {
    std::string found;
    DIR* dir = opendir("/sys/class/hidraw");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        std::string base = std::string("/sys/class/hidraw/") + entry->d_name;
        if (Value(ReadText(base + "/device/uevent"), "HID_UNIQ") != uniq_) continue;
        std::string devname = Value(ReadText(base + "/uevent"), "DEVNAME");
        found = "/dev/" + (devname.empty() ? std::string(entry->d_name) : devname);
        break;
    }
    closedir(dir);
    return found;
}

// Can be empty for a plugged board too, while its node has not appeared yet.
std::string UhidBoard::Node() const {
    return Plugged() ? FindNode() : std::string();
}

void UhidBoard::SetDigitalInputs(std::uint8_t raw) {
    std::lock_guard lock(mutex_);
    state_.digital_inputs_raw = raw;
}

void UhidBoard::SetAnalogInput(int channel, std::uint8_t level) {
    std::lock_guard lock(mutex_);
    // Channels count from 1, so channel 2 is index 1; other numbers are ignored. SetCounter does
    // the same.
    if (channel == 1 || channel == 2) state_.analog_inputs[channel - 1] = level;
}

void UhidBoard::SetCounter(int counter, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    if (counter == 1 || counter == 2) state_.counters[counter - 1] = value;
}

void UhidBoard::SetCounting(bool on) {
    std::lock_guard lock(mutex_);
    counting_ = on;
}

void UhidBoard::SetLogging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
}

BoardState UhidBoard::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t UhidBoard::ReportsSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<Report> UhidBoard::TakeOutputs() {
    std::lock_guard lock(mutex_);
    std::vector<Report> taken;
    // Swapping empties the log in constant time, so the board thread is hardly held up.
    taken.swap(outputs_);
    return taken;
}

// Counts what is in the log now, so TakeOutputs sets the count back to zero. The wait releases
// mutex_, which lets HandleEvent add reports, and returns at once if enough are already there.
bool UhidBoard::WaitOutputs(std::size_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return outputs_.size() >= count; });
}

std::uint64_t UhidBoard::Opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// opens_ is not reset by Plug or Start, so to wait for the next open, pass an earlier Opens() plus
// one.
bool UhidBoard::WaitOpens(std::uint64_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return opens_ >= count; });
}

void UhidBoard::SendInputLocked() {
    // Counts before the report is built: after SetCounter(1, 10) the next report carries 11.
    if (counting_) ++state_.counters[0];
    std::uint8_t report[kReportBytes];
    MakeInputReport(state_, report);
    uhid_event event;
    // Clears only the header, as the whole union runs to kilobytes and this happens for every
    // report. The data bytes are filled below, and nothing past them is written out.
    std::memset(&event, 0, offsetof(uhid_event, u) + sizeof event.u.input2.size);
    event.type = UHID_INPUT2;
    // Without report IDs the data goes without the ID byte.
    event.u.input2.size = kReportBytes - 1;
    std::memcpy(event.u.input2.data, report + 1, kReportBytes - 1);
    // Type, size field and data: 4 + 2 + 8 = 14 bytes for a 9-byte report sent without its ID
    // byte.
    std::size_t length = offsetof(uhid_event, u) + sizeof event.u.input2.size + kReportBytes - 1;
    if (SendEvent(&event, length)) ++sent_;
}

// Handles one queued event. The descriptor is non-blocking, so an empty queue gives false, which
// ends the drain in Loop.
bool UhidBoard::HandleEvent() {
    uhid_event event;
    ssize_t n = read(fd_, &event, sizeof event);
    if (n <= 0) return false;
    std::lock_guard lock(mutex_);
    switch (event.type) {
        case UHID_OUTPUT: {
            Report report{};
            // Bounds the copy to the report array. A report of 5 bytes is logged with four zeros
            // after it but leaves the board state alone; only a full 9 bytes reach the model.
            std::size_t size = std::min<std::size_t>(event.u.output.size, kReportBytes);
            std::memcpy(report.data(), event.u.output.data, size);
            if (size == kReportBytes) ApplyOutputReport(state_, report.data());
            outputs_.push_back(report);
            if (logging_) {
                std::fprintf(stderr, "uhid %s output:", uniq_.c_str());
                for (std::size_t i = 0; i < event.u.output.size && i < kReportBytes; ++i)
                    std::fprintf(stderr, " %02X", event.u.output.data[i]);
                std::fprintf(stderr, "\n");
            }
            changed_.notify_all();
            break;
        }
        case UHID_GET_REPORT: {
            // The board has no feature reports; answer at once so the kernel does not wait.
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            SendEvent(&reply, sizeof reply);
            break;
        }
        case UHID_SET_REPORT: {
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_SET_REPORT_REPLY;
            // The kernel pairs a reply with its request by this id. Refusing with EIO means that
            // output reaches the model only through UHID_OUTPUT.
            reply.u.set_report_reply.id = event.u.set_report.id;
            reply.u.set_report_reply.err = EIO;
            SendEvent(&reply, sizeof reply);
            break;
        }
        case UHID_OPEN:
            ++opens_;
            changed_.notify_all();
            break;
        default:
            break;  // start, stop, close
    }
    return true;
}

// Each pass checks stop_, sends a report if one is due, then sleeps until the next is due or a
// descriptor is ready. mutex_ is never held across the sleep, so public calls get in.
void UhidBoard::Loop() {
    using Clock = std::chrono::steady_clock;
    if (options_.realtime) {
        sched_param priority{};
        priority.sched_priority = 10;
        // Without the right to it the board runs at normal priority, as any program would.
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    }
    const auto interval =
        std::chrono::microseconds(options_.interval_us > 0 ? options_.interval_us : 1000);
    auto next = Clock::now() + interval;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        auto now = Clock::now();
        if (now >= next) {
            {
                std::lock_guard lock(mutex_);
                if (plugged_) SendInputLocked();
            }
            // Stepping from the due time keeps lateness from adding up. With a 1000 us interval
            // and a report due at 5000, sending at 5200 makes the next due at 6000; waking at 8300
            // makes it 9300.
            next += interval;
            // After a stall, go on at the interval from now rather than sending a burst.
            if (next <= now) next = now + interval;
        }
        // Reads the clock again because sending took time. A negative wait becomes zero, as ppoll
        // rejects a negative timeout and that error would end the loop.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
        if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
        // ppoll takes nanoseconds, where poll would round the interval to whole milliseconds. 2.5
        // s splits into 2 and 500000000.
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                         static_cast<long>(wait.count() % 1000000000)};
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ppoll(fds, 2, &timeout, nullptr);
        if (r < 0 && errno != EINTR) return;
        // Everything the kernel has queued, so its small queue never fills while inputs go out.
        if (r > 0 && (fds[0].revents & POLLIN)) {
            // The cap keeps a steady stream of events from holding back input reports. Events left
            // over make the next ppoll return at once.
            for (int taken = 0; taken < 64 && HandleEvent(); ++taken) {
            }
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            char drain[16];
            // Empties the pipe, or ppoll would keep returning at once. The byte only wakes the
            // thread; stop_ is what ends it.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

}  // namespace tavik
