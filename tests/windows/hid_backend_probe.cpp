// The Windows HID backend against the HID devices the system lists (wine lists devices of its
// own, none of them a Tavik board): every listed device is identified, opens, declares its input
// report length, and a read that gets no report ends within its bound.
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "device_events_win.h"
#include "hid_backend_win.h"
#include "probe_util.h"

using probe::Check;

int main() {
    std::unique_ptr<tavik::HidBackend> backend = tavik::MakeWindowsHidBackend();
    std::vector<tavik::HidDeviceInfo> devices;
    backend->List(devices);
    std::printf("HID devices listed: %zu\n", devices.size());

    std::set<std::string> instances;
    for (const tavik::HidDeviceInfo& d : devices) {
        std::printf("  vendor %04X product %04X  %s\n", d.vendor_id, d.product_id, d.path.c_str());
        instances.insert(d.instance);
        Check(!d.path.empty() && !d.instance.empty(), "device has a path and an instance");
    }
    Check(instances.size() == devices.size(), "instances are unique");

    int timed_reads = 0;
    for (const tavik::HidDeviceInfo& d : devices) {
        std::unique_ptr<tavik::HidHandle> handle = backend->Open(d);
        if (!Check(handle != nullptr, "open " + d.path)) continue;
        const std::size_t length = handle->InputReportLength();
        Check(length > 0 && length <= 4096, "input report length declared", std::to_string(length));
        // Whatever the device does, the read returns within its bound plus the cancel bound.
        unsigned char buffer[64];
        std::size_t got = 0;
        const DWORD start = GetTickCount();
        const tavik::HidResult result = handle->Read(buffer, sizeof buffer, &got, 100);
        const DWORD took = GetTickCount() - start;
        std::printf("  read: result %d, %zu bytes, %lu ms\n", static_cast<int>(result), got,
                    static_cast<unsigned long>(took));
        // A read that got nothing waited out its bound (not less) and then ended.
        Check(took < 1200 && (result != tavik::HidResult::TimedOut || took >= 90),
              "read ends at its bound", std::to_string(took) + " ms");
        Check(result != tavik::HidResult::Ok || (got > 0 && got <= sizeof buffer),
              "a read that succeeds stores at most the buffer");
        ++timed_reads;
    }

    // Device changes arrive as window messages; Poll reports each once.
    Check(!backend->Poll(), "no change reported before any device message");
    tavik::NoteDeviceEvent();
    Check(backend->Poll(), "a device message is reported");
    Check(!backend->Poll(), "and only once");

    std::printf("hid backend: %d devices read, %d failed\n", timed_reads, probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
