// The servers' message boxes, read and dismissed as a user would: the refusal of a server started
// by hand, and the error box of a server whose share block cannot be created.
//
//   message_box_probe <dir>    <dir> holds TavikE0..3.exe
//
// Exit status 0 when every check passed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "probe_util.h"

using probe::Check;

namespace {

constexpr char kRefusalText[] =
    "This is the I/O routine for Tavik USB communication.\rThis is not a stand-alone program.";
constexpr int kMessageTextId = 0xFFFF;  // the static text of a message box
constexpr int kMessageIconId = 0x0440;  // the icon of a message box

struct Controls {
    std::vector<HWND> buttons;
};

// "OK only" by the button's identity: its text follows the system's language.
bool OkOnly(const std::vector<int>& ids) {
    return ids.size() == 1 && ids[0] == IDOK;
}

BOOL CALLBACK CollectButton(HWND window, LPARAM context) {
    char name[64];
    if (GetClassNameA(window, name, sizeof name) != 0 && lstrcmpiA(name, "Button") == 0 &&
        IsWindowVisible(window)) {
        reinterpret_cast<Controls*>(context)->buttons.push_back(window);
    }
    return TRUE;
}

std::string Visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Whether the box shows an icon.
bool HasIcon(HWND box) {
    const HWND icon = GetDlgItem(box, kMessageIconId);
    if (icon == nullptr || !IsWindowVisible(icon)) return false;
    return SendMessageA(icon, STM_GETICON, 0, 0) != 0;
}

// Reads the box's caption, text, buttons and icon, then clicks OK.
struct Box {
    std::string caption;
    std::string text;
    std::vector<int> buttons;  // control identifiers
    bool icon = false;
};

bool ReadAndDismiss(DWORD process_id, Box* box) {
    const HWND dialog = probe::WaitProcessWindow(process_id, "#32770", 20000);
    if (dialog == nullptr) return false;
    // The box is found as soon as it exists; its controls and caption come with its
    // initialisation, and it shows once that is done.
    const DWORD start = GetTickCount();
    while (!(IsWindowVisible(dialog) && GetDlgItem(dialog, kMessageTextId) != nullptr &&
             GetDlgItem(dialog, IDOK) != nullptr)) {
        if (GetTickCount() - start > 10000) return false;
        Sleep(20);
    }
    box->caption = probe::Text(dialog);
    box->text = probe::Text(GetDlgItem(dialog, kMessageTextId));
    Controls controls;
    EnumChildWindows(dialog, CollectButton, reinterpret_cast<LPARAM>(&controls));
    for (HWND b : controls.buttons) box->buttons.push_back(GetDlgCtrlID(b));
    box->icon = HasIcon(dialog);
    const HWND ok = GetDlgItem(dialog, IDOK);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    return true;
}

DWORD WaitExit(const PROCESS_INFORMATION& process, DWORD timeout_ms) {
    if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
}

void End(PROCESS_INFORMATION& process) {
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// No library has prepared block 1: the server refuses with its message and ends.
void Refusal(const std::string& dir) {
    PROCESS_INFORMATION process{};
    if (!Check(probe::Start(dir + "\\TavikE1.exe", &process), "TavikE1.exe started by hand")) {
        return;
    }
    Box box;
    if (Check(ReadAndDismiss(process.dwProcessId, &box), "refusal box appears")) {
        Check(box.caption == "TavikE.EXE", "refusal caption is \"TavikE.EXE\"",
              "got \"" + box.caption + "\"");
        Check(box.text == kRefusalText, "refusal text is exact, one carriage return, no line feed",
              "got \"" + Visible(box.text) + "\"");
        Check(OkOnly(box.buttons), "refusal box has OK only",
              std::to_string(box.buttons.size()) + " buttons");
        Check(!box.icon, "refusal box has no icon");
        const HWND form = probe::FindProcessWindow(process.dwProcessId, "TForm1");
        Check(form == nullptr || !IsWindowVisible(form), "Form1 hidden while the refusal shows");
    }
    const DWORD code = WaitExit(process, 10000);
    Check(code != STILL_ACTIVE && code != 0, "refused server ends after OK, with a failure status",
          "status " + std::to_string(code));
    End(process);
}

// Block 2's name already names an object of another kind, so the server cannot create its share
// block: the standard handler shows the error, the window stays up and serves nothing.
void ShareBlockError(const std::string& dir) {
    const HANDLE squatter = CreateMutexA(nullptr, FALSE, "ShareTavikData2");
    if (!Check(squatter != nullptr, "an object named ShareTavikData2 of another kind")) return;
    PROCESS_INFORMATION process{};
    if (!Check(probe::Start(dir + "\\TavikE2.exe", &process), "TavikE2.exe started")) {
        CloseHandle(squatter);
        return;
    }
    Box box;
    if (Check(ReadAndDismiss(process.dwProcessId, &box), "error box appears")) {
        Check(box.caption == "TavikE2", "error caption is the application title \"TavikE2\"",
              "got \"" + box.caption + "\"");
        Check(box.text == "Error creating memory mapped file.",
              "error text is \"Error creating memory mapped file.\"",
              "got \"" + Visible(box.text) + "\"");
        Check(OkOnly(box.buttons), "error box has OK only");
        Check(box.icon, "error box shows an icon");
    }
    // The program goes on with its window on screen until the window is closed.
    Sleep(300);
    Check(WaitExit(process, 0) == STILL_ACTIVE, "server still runs after the error box");
    // Shown once the box is gone, which an emulated machine may take seconds for.
    HWND form = nullptr;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 20000; Sleep(20)) {
        form = probe::FindProcessWindow(process.dwProcessId, "TForm1");
        if (form != nullptr && IsWindowVisible(form)) break;
    }
    Check(form != nullptr && IsWindowVisible(form), "its Form1 is shown");
    if (form != nullptr) PostMessageA(form, WM_CLOSE, 0, 0);
    const DWORD code = WaitExit(process, 10000);
    Check(code != STILL_ACTIVE, "closing Form1 ends it", "status " + std::to_string(code));
    End(process);
    CloseHandle(squatter);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_box_probe <directory of the servers>\n");
        return 2;
    }
    const std::string dir = argv[1];
    Refusal(dir);
    ShareBlockError(dir);
    std::printf("message boxes: %d failed\n", probe::Failures());
    return probe::Failures() == 0 ? 0 : 1;
}
