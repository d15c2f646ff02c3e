// Device-change messages on Windows reach the main window's procedure; the Windows HID backend
// learns of them through this count, so its Poll() stays cheap between messages. Both run on the
// loop thread.
#pragma once

namespace tavik {

inline unsigned g_device_event_count = 0;

// Called by the window procedure for every device-change message.
inline void NoteDeviceEvent() {
    ++g_device_event_count;
}
// The number of device-change messages seen so far.
inline unsigned DeviceEventCount() {
    return g_device_event_count;
}

}  // namespace tavik
