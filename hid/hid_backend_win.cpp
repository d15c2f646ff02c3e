#include "hid_backend_win.h"

#include <windows.h>
// windows.h first: the headers below need its types.
#include <setupapi.h>

// The HID headers of MinGW-w64 carry no C++ linkage guard.
// clang-format off
extern "C" {
#include <hidusage.h>
#include <hidpi.h>
#include <hidsdi.h>
}
// clang-format on

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_events_win.h"
#include "owned_handle.h"

namespace tavik {
namespace {

// Bounds the walk over the interface list and the drain of queued reports.
constexpr DWORD kMaxInterfaces = 512;
constexpr int kMaxDrain = 512;  // the HID class keeps at most 512 input reports per handle
// How long a cancelled transfer may take to report its end.
constexpr DWORD kCancelBoundMs = 1000;
constexpr std::size_t kMaxPathBytes = 1024;

HidResult Classify(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILE_NOT_FOUND:
            return HidResult::Gone;
        case ERROR_OPERATION_ABORTED:
            return HidResult::TimedOut;
        default:
            return HidResult::Failed;
    }
}

// One overlapped transfer slot. It lives on the heap, not on the stack, so a transfer that the
// driver has not given back can never write into freed memory: a slot whose cancellation does not
// come back within the bound is given up and left allocated.
struct Transfer {
    OVERLAPPED overlapped{};
    OwnedHandle event;
    std::vector<std::uint8_t> buffer;
    bool in_flight = false;
};

class WinHidHandle : public HidHandle {
  public:
    WinHidHandle(OwnedHandle file, bool data_access, std::size_t input_length,
                 std::size_t output_length, std::unique_ptr<Transfer> read,
                 std::unique_ptr<Transfer> write)
        : owned_(std::move(file)),
          data_access_(data_access),
          input_length_(input_length),
          output_length_(output_length),
          read_(std::move(read)),
          write_(std::move(write)) {
        read_->buffer.assign(input_length > 0 ? input_length : 1, 0);
        write_->buffer.assign(output_length > kMinWriteBytes ? output_length : kMinWriteBytes, 0);
        newest_.assign(read_->buffer.size(), 0);
    }

    ~WinHidHandle() override {
        CancelIo(file_);
        Settle(read_);
        Settle(write_);
    }

    std::size_t InputReportLength() override { return input_length_; }

    HidResult Write(const std::uint8_t* report, std::size_t length, int timeout_ms) override {
        if (!data_access_ || !write_ || report == nullptr || length == 0) return HidResult::Failed;
        if (length > write_->buffer.size()) return HidResult::Failed;
        // The HID class takes exactly the declared output report length: a shorter report is
        // padded with zeros.
        std::memcpy(write_->buffer.data(), report, length);
        std::memset(write_->buffer.data() + length, 0, write_->buffer.size() - length);
        const std::size_t size = output_length_ >= length ? output_length_ : length;
        Begin(*write_);
        if (!WriteFile(file_, write_->buffer.data(), static_cast<DWORD>(size), nullptr,
                       &write_->overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                write_->in_flight = false;
                return Classify(error);
            }
        }
        DWORD done = 0;
        return Finish(write_, Wait(timeout_ms), &done);
    }

    HidResult Read(std::uint8_t* buffer, std::size_t capacity, std::size_t* got,
                   int timeout_ms) override {
        if (got != nullptr) *got = 0;
        if (!data_access_ || !read_ || input_length_ == 0) return HidResult::Failed;
        bool have = false;
        DWORD newest_length = 0;
        HidResult result = HidResult::TimedOut;
        // Take every report already queued and keep the last; wait only when none is queued.
        for (int i = 0; i < kMaxDrain && read_; ++i) {
            Begin(*read_);
            DWORD done = 0;
            if (!ReadFile(file_, read_->buffer.data(), static_cast<DWORD>(read_->buffer.size()),
                          nullptr, &read_->overlapped)) {
                const DWORD error = GetLastError();
                if (error != ERROR_IO_PENDING) {
                    read_->in_flight = false;
                    result = Classify(error);
                    break;
                }
            }
            result = Finish(read_, have ? 0 : Wait(timeout_ms), &done);
            if (result != HidResult::Ok) break;
            const std::size_t kept = done < newest_.size() ? done : newest_.size();
            std::memcpy(newest_.data(), read_->buffer.data(), kept);
            newest_length = static_cast<DWORD>(kept);
            have = true;
        }
        if (!have) return result;
        const std::size_t n = newest_length < capacity ? newest_length : capacity;
        if (buffer != nullptr && n > 0) std::memcpy(buffer, newest_.data(), n);
        if (got != nullptr) *got = buffer != nullptr ? n : 0;
        return HidResult::Ok;
    }

  private:
    static constexpr std::size_t kMinWriteBytes = 65;

    static DWORD Wait(int timeout_ms) {
        return timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
    }

    static void Begin(Transfer& t) {
        std::memset(&t.overlapped, 0, sizeof t.overlapped);
        t.overlapped.hEvent = t.event.get();
        t.in_flight = true;
    }

    // Waits up to `wait_ms` for the transfer; one that has not ended by then is cancelled and
    // the cancellation awaited within its own bound. A transfer that completed meanwhile counts
    // as done.
    HidResult Finish(std::unique_ptr<Transfer>& slot, DWORD wait_ms, DWORD* done) {
        Transfer& t = *slot;
        const DWORD state = WaitForSingleObject(t.event.get(), wait_ms);
        if (state != WAIT_OBJECT_0) {
            CancelIo(file_);
            if (WaitForSingleObject(t.event.get(), kCancelBoundMs) != WAIT_OBJECT_0) {
                (void)slot.release();  // still owned by the driver
                return HidResult::Failed;
            }
        }
        t.in_flight = false;
        if (GetOverlappedResult(file_, &t.overlapped, done, FALSE)) return HidResult::Ok;
        const DWORD error = GetLastError();
        if (state != WAIT_OBJECT_0 && error == ERROR_OPERATION_ABORTED) return HidResult::TimedOut;
        return Classify(error);
    }

    static void Settle(std::unique_ptr<Transfer>& slot) {
        if (!slot || !slot->in_flight) return;
        if (WaitForSingleObject(slot->event.get(), kCancelBoundMs) != WAIT_OBJECT_0)
            (void)slot.release();
    }

    OwnedHandle owned_;
    const HANDLE file_ = owned_.get();
    bool data_access_;
    std::size_t input_length_;
    std::size_t output_length_;
    std::unique_ptr<Transfer> read_;
    std::unique_ptr<Transfer> write_;
    std::vector<std::uint8_t> newest_;
};

// Vendor and product of the device at `path`, opened without data access (which the system
// grants even for devices it holds itself, such as keyboards).
bool Identify(const char* path, std::uint16_t* vendor, std::uint16_t* product) {
    const OwnedHandle file(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) return false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (HidD_GetAttributes(file.get(), &attributes) == FALSE) return false;
    *vendor = attributes.VendorID;
    *product = attributes.ProductID;
    return true;
}

class WinHidBackend : public HidBackend {
  public:
    WinHidBackend() : seen_events_(DeviceEventCount()) {
        HidD_GetHidGuid(&guid_);
        detail_.resize(kMaxPathBytes + sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    }

    const char* Name() const override { return "windows-hid"; }

    void List(std::vector<HidDeviceInfo>& out) override {
        const HDEVINFO set =
            SetupDiGetClassDevsA(&guid_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return;
        for (DWORD i = 0; i < kMaxInterfaces; ++i) {
            SP_DEVICE_INTERFACE_DATA interface_data{};
            interface_data.cbSize = sizeof interface_data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid_, i, &interface_data)) break;

            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (!SetupDiGetDeviceInterfaceDetailA(set, &interface_data, detail,
                                                  static_cast<DWORD>(detail_.size()), nullptr,
                                                  &device)) {
                continue;  // a path longer than we take, or the device went meanwhile
            }
            HidDeviceInfo info;
            if (!Identify(detail->DevicePath, &info.vendor_id, &info.product_id)) continue;
            info.path = detail->DevicePath;
            char instance[512];
            if (SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance, nullptr)) {
                // One device instance may carry several HID interfaces (top-level collections).
                info.instance = std::string(instance) + "|" + info.path;
            } else {
                info.instance = info.path;
            }
            out.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
    }

    std::unique_ptr<HidHandle> Open(const HidDeviceInfo& device) override {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        bool data_access = true;
        OwnedHandle file(CreateFileA(device.path.c_str(), GENERIC_READ | GENERIC_WRITE, share,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!file.valid()) {
            // Read and write refused: open without data access; reads and writes then fail.
            data_access = false;
            file.reset(CreateFileA(device.path.c_str(), 0, share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr));
            if (!file.valid()) return nullptr;
        }
        std::size_t input_length = 0;
        std::size_t output_length = 0;
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (HidD_GetPreparsedData(file.get(), &preparsed)) {
            HIDP_CAPS caps{};
            if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
                input_length = caps.InputReportByteLength;
                output_length = caps.OutputReportByteLength;
            }
            HidD_FreePreparsedData(preparsed);
        }
        auto read = std::make_unique<Transfer>();
        auto write = std::make_unique<Transfer>();
        read->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        write->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!read->event.valid() || !write->event.valid()) return nullptr;
        return std::make_unique<WinHidHandle>(std::move(file), data_access, input_length,
                                              output_length, std::move(read), std::move(write));
    }

    // Device changes come as window messages; between them nothing needs looking at.
    bool Poll() override {
        const unsigned events = DeviceEventCount();
        if (events == seen_events_) return false;
        seen_events_ = events;
        return true;
    }

  private:
    GUID guid_{};
    std::vector<char> detail_;
    unsigned seen_events_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeWindowsHidBackend() {
    return std::make_unique<WinHidBackend>();
}

}  // namespace tavik
