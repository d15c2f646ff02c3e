// The I/O server of one card address (a build constant): a hidden main window whose tick takes
// the commands from the card's share block and carries them out on the board.
#include <cstdint>
#include <cstdio>
#include <exception>

#include "application.h"
#include "backends.h"
#include "diagnostics.h"
#include "form.h"

#ifndef TAVIK_CARD_ADDRESS
#error "TAVIK_CARD_ADDRESS must be defined by the build"
#endif
#ifndef TAVIK_VENDOR_ID
#error "TAVIK_VENDOR_ID must be defined by the build"
#endif

namespace {

constexpr int kServerCardAddress = TAVIK_CARD_ADDRESS;
static_assert(kServerCardAddress >= 0 && kServerCardAddress <= 3, "card address 0..3");
constexpr std::uint16_t kVendorId = static_cast<std::uint16_t>(TAVIK_VENDOR_ID);

// Exit statuses: 0 for a normal end (quit command, a signal, or a quiet end on a block that
// another server holds).
constexpr int kExitRefused = 1;
constexpr int kExitNoShareBlock = 2;
constexpr int kExitStartFailed = 3;
constexpr int kExitCannotServe = 4;

}  // namespace

int main() {
    // The application title is the program file's name.
    char title[] = "TavikE0";
    title[6] = static_cast<char>('0' + kServerCardAddress);

    tavik::diagnostics::Configure(title);
    tavik::diagnostics::Log("starting for card %d", kServerCardAddress);

    tavik::Application app;
    if (!app.Initialize(title)) {
        std::fprintf(stderr, "%s: cannot set up the event loop\n", title);
        return kExitStartFailed;
    }
    int status = 0;
    try {
        tavik::TForm1 Form1(app, kServerCardAddress, kVendorId, tavik::MakeBackends());
        try {
            Form1.FormCreate();
        } catch (const std::exception& e) {
            // The standard handler shows it; creation goes on and the loop runs, serving
            // nothing, until the window is closed, or ends at once where nobody could close it.
            app.ShowException(e.what());
            app.EndIfNoOneCanClose();
        }
        app.ShowMainWindow();
        // Nobody can reach this server once the application that started it has ended.
        (void)app.WatchStarter();
        app.WatchDevices(Form1.JvHidDeviceController1().Backends(),
                         [&Form1] { Form1.JvHidDeviceController1().DeviceChange(); });
        app.WatchDoorbell(&Form1.Exchange());
        app.Run();
        app.WatchDoorbell(nullptr);
        Form1.FormDestroy();
        if (Form1.Refused()) {
            status = kExitRefused;
            tavik::diagnostics::Log("ends: not started by the library");
        } else if (Form1.ShareFailed()) {
            status = kExitNoShareBlock;
            tavik::diagnostics::Log("ends: no share block");
        } else if (app.Failed()) {
            status = kExitCannotServe;
            tavik::diagnostics::Log("ends: cannot serve");
        } else {
            tavik::diagnostics::Log("ends");
        }
    } catch (const std::exception& e) {
        // An exception while the window is built (no timer to be had) ends the program.
        std::fprintf(stderr, "%s: %s\n", title, e.what());
        return kExitStartFailed;
    }
    return status;
}
