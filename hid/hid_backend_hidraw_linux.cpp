#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hid_backend_hidraw.h"
#include "owned_fd.h"

namespace tavik {
namespace hidraw {
namespace {

bool ParseHex(std::string_view text, std::uint64_t* out) {
    if (text.empty() || text.size() > 16) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    *out = value;
    return true;
}

// Reads a small sysfs text file whole; empty on any failure.
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    const OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return text;
    char chunk[1024];
    while (text.size() < 16384) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

bool IsGoneError(int error) {
    return error == EIO || error == ENODEV || error == ENXIO || error == EPIPE ||
           error == ESHUTDOWN || error == ECONNRESET;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

class Handle final : public HidHandle {
  public:
    Handle(OwnedFd fd, const ReportLayout& layout) : owned_(std::move(fd)), layout_(layout) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::size_t InputReportLength() override { return layout_.input_length; }

    // The node may be open to a group, so two servers of different accounts could each drive the
    // board unaware of the other: the first to take the node's exclusive lock has it.
    bool Claim() override {
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    HidResult Write(const std::uint8_t* report, std::size_t length, int timeout_ms) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pollfd p{fd_, POLLOUT, 0};
            int r = poll(&p, 1, RemainingMs(deadline));
            if (r < 0) {
                if (errno == EINTR) continue;
                return HidResult::Failed;
            }
            if (r == 0) return HidResult::TimedOut;
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return HidResult::Gone;
            ssize_t n = write(fd_, report, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    if (RemainingMs(deadline) == 0) return HidResult::TimedOut;
                    continue;
                }
                return IsGoneError(errno) ? HidResult::Gone : HidResult::Failed;
            }
            return static_cast<std::size_t>(n) == length ? HidResult::Ok : HidResult::Failed;
        }
    }

    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                   int timeout_ms) override {
        if (got) *got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool waited = false;
        std::size_t newest_length = 0;
        bool have_newest = false;
        for (;;) {
            std::size_t count = 0;
            HidResult drained = Drain(&count, &newest_length);
            if (drained != HidResult::Ok) return drained;
            if (count > 0) have_newest = true;
            // A full queue may have dropped everything newer than what it holds, so the newest
            // queued report can be far in the past: wait for the next one then.
            bool fresh = count > 0 && (waited || count < kKernelQueueReports);
            if (fresh) break;
            int left = RemainingMs(deadline);
            if (left == 0) {
                if (have_newest) break;
                return HidResult::TimedOut;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, left);
            if (r < 0) {
                if (errno == EINTR) continue;
                return HidResult::Failed;
            }
            if (r == 0) {
                if (have_newest) break;
                return HidResult::TimedOut;
            }
            if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                return HidResult::Gone;
            }
            waited = true;
        }
        Place(buffer, capacity, got, newest_length);
        return HidResult::Ok;
    }

  private:
    // Takes every report queued now, without waiting, keeping the newest in newest_.
    HidResult Drain(std::size_t* count, std::size_t* newest_length) {
        // Bounded: a device that sends faster than we read would otherwise keep us here.
        constexpr std::size_t kDrainLimit = 4 * (kKernelQueueReports + 1);
        while (*count < kDrainLimit) {
            std::uint8_t* into = scratch_[1 - newest_].data();
            ssize_t n = read(fd_, into, kScratchBytes);
            if (n > 0) {
                newest_ = 1 - newest_;
                *newest_length = static_cast<std::size_t>(n);
                ++*count;
                continue;
            }
            if (n == 0) return HidResult::Gone;  // end of file: nothing can come any more
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return IsGoneError(errno) ? HidResult::Gone : HidResult::Failed;
        }
        return HidResult::Ok;
    }

    // Hidraw leaves the report-ID byte out for devices without numbered reports; put ID 0 in
    // byte 0 then, so that every backend fills the buffer the same way.
    void Place(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
               std::size_t length) const {
        const std::uint8_t* report = scratch_[newest_].data();
        std::size_t placed = 0;
        if (capacity > 0) {
            if (layout_.numbered) {
                placed = std::min(length, capacity);
                std::memcpy(buffer, report, placed);
            } else {
                buffer[0] = 0;
                std::size_t data = std::min(length, capacity - 1);
                std::memcpy(buffer + 1, report, data);
                placed = data + 1;
            }
        }
        if (got) *got = placed;
    }

    // The longest report hidraw can deliver.
    static constexpr std::size_t kScratchBytes = 4096;
    OwnedFd owned_;
    const int fd_ = owned_.get();
    ReportLayout layout_;
    int newest_ = 0;
    std::array<std::array<std::uint8_t, kScratchBytes>, 2> scratch_{};
};

class Backend final : public HidBackend {
  public:
    explicit Backend(const BoardIds* only) {
        if (only != nullptr) {
            only_ = *only;
            filtered_ = true;
        }
        udev_ = udev_new();
        if (!udev_) return;
        // Without udevd, its "udev" source never speaks; listen to the kernel directly then.
        udevd_ = access("/run/udev/control", F_OK) == 0;
        monitor_ = udev_monitor_new_from_netlink(udev_, udevd_ ? "udev" : "kernel");
        if (monitor_ &&
            (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
             udev_monitor_enable_receiving(monitor_) < 0)) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
    ~Backend() override {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    const char* Name() const override { return "hidraw"; }

    void List(std::vector<HidDeviceInfo>& out) override {
        ListDevices("/sys", "/dev", out, filtered_ ? &only_ : nullptr);
        if (!udevd_ || !udev_) return;
        // While udevd runs, a node is ready (permissions set, rules applied) only once udevd has
        // handled it; its "udev" event comes then. A device listed before that could not be
        // opened and would not count as new when that event comes.
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [this](const HidDeviceInfo& info) {
                                     udev_device* device =
                                         udev_device_new_from_syspath(udev_, info.instance.c_str());
                                     if (!device) return true;
                                     bool ready = udev_device_get_is_initialized(device) > 0;
                                     udev_device_unref(device);
                                     return !ready;
                                 }),
                  out.end());
    }

    std::unique_ptr<HidHandle> Open(const HidDeviceInfo& device) override {
        OwnedFd fd(open(device.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return nullptr;
        ReportLayout layout;  // 9 bytes without report IDs when the descriptor cannot be read
        int size = 0;
        if (ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) == 0 && size > 0 &&
            size <= HID_MAX_DESCRIPTOR_SIZE) {
            hidraw_report_descriptor descriptor{};
            descriptor.size = static_cast<std::uint32_t>(size);
            if (ioctl(fd.get(), HIDIOCGRDESC, &descriptor) == 0) {
                ParseReportDescriptor(descriptor.value, descriptor.size, &layout);
            }
        }
        return MakeHandle(fd.release(), layout);
    }

    int NotifyFd() override { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

    bool Poll() override {
        if (!monitor_) {
            // No monitor: compare the listed instances with the previous look.
            std::vector<HidDeviceInfo> now;
            List(now);
            bool changed = now.size() != last_.size() ||
                           !std::equal(now.begin(), now.end(), last_.begin(),
                                       [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
                                           return a.instance == b.instance;
                                       });
            last_.swap(now);
            return changed;
        }
        // The monitor's socket is non-blocking; take what is there, a bounded number at a time
        // (the descriptor stays readable for the rest).
        bool changed = false;
        for (int i = 0; i < 64; ++i) {
            errno = 0;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) {
                // Events were lost while the socket was full; one of them may have been ours.
                if (errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                break;
            }
            udev_device_unref(device);
            changed = true;
        }
        return changed;
    }

  private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    bool udevd_ = false;  // udevd runs: listen to its events and list the devices it has handled
    std::vector<HidDeviceInfo> last_;
    BoardIds only_;
    bool filtered_ = false;
};

}  // namespace

std::string_view UeventValue(std::string_view uevent, std::string_view key) {
    std::size_t pos = 0;
    while (pos < uevent.size()) {
        std::size_t end = uevent.find('\n', pos);
        if (end == std::string_view::npos) end = uevent.size();
        std::string_view line = uevent.substr(pos, end - pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
        pos = end + 1;
    }
    return {};
}

bool ParseHidId(std::string_view uevent, HidId* out) {
    std::string_view value = UeventValue(uevent, "HID_ID");
    std::size_t first = value.find(':');
    if (first == std::string_view::npos) return false;
    std::size_t second = value.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    std::uint64_t bus, vendor, product;
    if (!ParseHex(value.substr(0, first), &bus) ||
        !ParseHex(value.substr(first + 1, second - first - 1), &vendor) ||
        !ParseHex(value.substr(second + 1), &product)) {
        return false;
    }
    if (bus > 0xFFFFFFFFu || vendor > 0xFFFF || product > 0xFFFF) return false;
    out->bus = static_cast<std::uint32_t>(bus);
    out->vendor = static_cast<std::uint16_t>(vendor);
    out->product = static_cast<std::uint16_t>(product);
    return true;
}

bool ParseReportDescriptor(const std::uint8_t* descriptor, std::size_t size, ReportLayout* out) {
    struct Globals {
        std::uint32_t report_size = 0;
        std::uint32_t report_count = 0;
        std::uint32_t report_id = 0;
    };
    constexpr int kStackDepth = 16;
    Globals stack[kStackDepth];
    int depth = 0;
    Globals g;
    bool numbered = false;
    // Bits of input data per report ID.
    std::array<std::uint64_t, 256> bits{};
    std::size_t i = 0;
    while (i < size) {
        std::uint8_t prefix = descriptor[i];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 2 >= size) return false;
            std::size_t skip = 3 + static_cast<std::size_t>(descriptor[i + 1]);
            if (skip > size - i) return false;
            i += skip;
            continue;
        }
        std::size_t data_size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (data_size > size - i - 1) return false;
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < data_size; ++b) {
            value |= static_cast<std::uint32_t>(descriptor[i + 1 + b]) << (8 * b);
        }
        int type = (prefix >> 2) & 3;
        int tag = prefix >> 4;
        if (type == 0 && tag == 8) {  // Main: Input
            bits[g.report_id] += static_cast<std::uint64_t>(g.report_size) * g.report_count;
        } else if (type == 1) {  // Global
            switch (tag) {
                case 7:
                    g.report_size = value;
                    break;
                case 8:
                    if (value == 0 || value > 255) return false;
                    g.report_id = value;
                    numbered = true;
                    break;
                case 9:
                    g.report_count = value;
                    break;
                case 10:
                    if (depth == kStackDepth) return false;
                    stack[depth++] = g;
                    break;
                case 11:
                    if (depth == 0) return false;
                    g = stack[--depth];
                    break;
                default:
                    break;
            }
        }
        i += 1 + data_size;
    }
    std::uint64_t longest = 0;
    for (std::uint64_t b : bits) longest = std::max(longest, b);
    // Counted as the HID capabilities count it: the data bytes plus the report-ID byte, which is
    // there (as 0) even for devices without report IDs.
    std::uint64_t bytes = (longest + 7) / 8 + 1;
    if (bytes > 4096) return false;
    out->input_length = static_cast<std::size_t>(bytes);
    out->numbered = numbered;
    return true;
}

void ListDevices(const std::string& sys_root, const std::string& dev_root,
                 std::vector<HidDeviceInfo>& out, const BoardIds* only) {
    out.clear();
    std::string class_dir = sys_root + "/class/hidraw";
    DIR* dir = opendir(class_dir.c_str());
    if (!dir) return;
    std::vector<std::pair<unsigned long, std::string>> names;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() <= 6 || name.substr(0, 6) != "hidraw") continue;
        std::string_view digits = name.substr(6);
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        names.emplace_back(std::strtoul(std::string(digits).c_str(), nullptr, 10),
                           std::string(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& [minor, name] : names) {
        std::string link = class_dir + "/" + name;
        HidId id;
        if (!ParseHidId(ReadSmallFile(link + "/device/uevent"), &id)) continue;
        if (only != nullptr && (id.vendor != only->vendor || id.product < only->first_product ||
                                id.product > only->last_product)) {
            continue;
        }
        // The resolved sysfs path names the HID device with its sequence number, so a device
        // that is unplugged and plugged again gets another instance.
        char* resolved = realpath(link.c_str(), nullptr);
        if (!resolved) continue;
        HidDeviceInfo info;
        info.instance = resolved;
        std::free(resolved);
        std::string own = ReadSmallFile(link + "/uevent");
        std::string_view devname = UeventValue(own, "DEVNAME");
        info.path = dev_root + "/" + (devname.empty() ? name : std::string(devname));
        info.vendor_id = id.vendor;
        info.product_id = id.product;
        out.push_back(std::move(info));
    }
}

std::unique_ptr<HidHandle> MakeHandle(int fd, const ReportLayout& layout) {
    return std::make_unique<Handle>(OwnedFd(fd), layout);
}

}  // namespace hidraw

std::unique_ptr<HidBackend> MakeHidrawBackend(const hidraw::BoardIds* only) {
    return std::make_unique<hidraw::Backend>(only);
}

}  // namespace tavik
