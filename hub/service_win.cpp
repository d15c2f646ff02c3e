// The hub as a Windows service: --install-service registers this program (with the options that
// follow) to start with the machine, --remove-service stops and removes it, and --service (given
// by the service manager's command line) runs it under the manager, whose stop ends the hub as a
// console Ctrl-C does.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log.h"
#include "owned_handle.h"
#include "service.h"
#include "text_win.h"

namespace tavik::hub {
namespace {

constexpr wchar_t kServiceName[] = L"tavik-hub";
constexpr wchar_t kDisplayName[] = L"Tavik hub";
// Both sides of a stop use this bound: OnControl gives it to the manager as a wait hint of 30000
// ms, and Remove waits no longer than this for the service to end.
constexpr auto kStopBound = std::chrono::seconds(30);

bool g_service = false;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
OwnedHandle g_registered;  // set once the manager took the service's control handler
OwnedHandle g_done;        // set when the hub has ended

// Stop and shutdown are accepted in the running state only, so once a stop is pending the manager
// sends no second one.
void Report(DWORD state, DWORD wait_hint = 0) {
    if (g_status_handle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = wait_hint;
    (void)SetServiceStatus(g_status_handle, &status);
}

// Runs on the dispatcher's thread, so it only asks the hub to stop and returns; the main thread
// does the ending, and Stopped reports it.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Reported before the request: the other way round, a hub that ends quickly could
            // report SERVICE_STOPPED first and have this pending state written over it.
            Report(SERVICE_STOP_PENDING,
                   static_cast<DWORD>(std::chrono::milliseconds(kStopBound).count()));
            RequestStop(15);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, nullptr);
    // g_registered stays unset here, so StartUnderManager runs into its 30 s bound and returns 1.
    if (g_status_handle == nullptr) return;
    // The running state goes out before the event is set. StartUnderManager registers Stopped only
    // after that event, so SERVICE_STOPPED cannot come before it.
    Report(SERVICE_RUNNING);
    SetEvent(g_registered.get());
    // The hub runs on the program's main thread; this one stays until it has ended.
    while (WaitForSingleObject(g_done.get(), 1000) == WAIT_TIMEOUT) {
    }
}

void Stopped() {
    SetEvent(g_done.get());
    Report(SERVICE_STOPPED);
}

// One argument as the C runtime splits command lines again.
std::wstring Quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes act as escapes only in front of a quote. Two before a quote become five,
        // then the quote; two before a letter stay two.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Call it straight after the failed Windows call, since another one in between may replace the
// code GetLastError gives.
int Fail(const char* what) {
    Log(LogLevel::Error, "%s: error %lu", what, GetLastError());
    return 1;
}

struct ServiceHandle {
    SC_HANDLE handle;
    ~ServiceHandle() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
};

int Install(const std::vector<std::string>& hub_args) {
    wchar_t program[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A path that does not fit is cut and gives n == MAX_PATH, so it is refused rather than
    // registered cut short.
    if (n == 0 || n >= MAX_PATH) return Fail("cannot tell where this program is");
    // --service comes first because PlatformCommand looks for it only there. After
    // --install-service --socket x, the command is the quoted program path, then --service
    // "--socket" "x".
    std::wstring command = Quoted(program) + L" --service";
    for (const std::string& arg : hub_args) command += L" " + Quoted(Wide(arg));
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    if (manager.handle == nullptr) return Fail("cannot open the service manager");
    const ServiceHandle service{
        CreateServiceW(manager.handle, kServiceName, kDisplayName, SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    if (service.handle == nullptr) {
        if (GetLastError() == ERROR_SERVICE_EXISTS) {
            Log(LogLevel::Warning,
                "the service is registered already "
                "(tavik-hub --remove-service removes it)");
            return 1;
        }
        return Fail("cannot register the service");
    }
    wchar_t text[] =
        L"Keeps the Tavik I/O cards open and serves the web panel, the HTTP API and "
        L"the history";
    SERVICE_DESCRIPTIONW description{text};
    (void)ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &description);
    Log(LogLevel::Info,
        "service registered; it starts with the machine (now: sc start "
        "tavik-hub)");
    return 0;
}

int Remove() {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.handle == nullptr) return Fail("cannot open the service manager");
    const ServiceHandle service{
        OpenServiceW(manager.handle, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (service.handle == nullptr) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            Log(LogLevel::Error, "no service is registered");
            return 0;
        }
        return Fail("cannot open the service");
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        (void)ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
        // Looks every 200 ms for at most 30 s. A service still running then is deleted all the
        // same: Windows marks it and drops the entry once it has stopped and its handles are
        // closed.
        const auto give_up = std::chrono::steady_clock::now() + kStopBound;
        while (QueryServiceStatus(service.handle, &status) &&
               status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (status.dwCurrentState != SERVICE_STOPPED)
            Log(LogLevel::Error, "the service did not stop in time");
    }
    // A service already marked, say by an earlier removal while some program still has it open,
    // counts as removed.
    if (!DeleteService(service.handle) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return Fail("cannot remove the service");
    Log(LogLevel::Info, "service removed");
    return 0;
}

// Connects to the service manager on a thread of its own, so the hub runs on the main thread as
// it does from a console.
int StartUnderManager() {
    // Both events must exist before the thread starts, as ServiceMain uses them. They are
    // manual-reset (TRUE), so once set they stay set.
    g_registered.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!g_registered.valid() || !g_done.valid()) return Fail("cannot create an event");
    static wchar_t name[] = L"tavik-hub";
    std::thread([] {
        static SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        // The dispatcher blocks until the service has stopped, and fails when the manager did not
        // start the program, as from a console. The main thread is then still waiting for
        // g_registered, so std::_Exit ends the process from here.
        if (!StartServiceCtrlDispatcherW(table)) {
            Log(LogLevel::Error, "--service is for the service manager: error %lu", GetLastError());
            std::_Exit(1);
        }
    }).detach();
    if (WaitForSingleObject(g_registered.get(), 30000) != WAIT_OBJECT_0) {
        Log(LogLevel::Error, "the service manager did not take the service");
        return 1;
    }
    // Registered after the static event handles were made, so it runs before their destructors.
    std::atexit(Stopped);
    return 0;
}

}  // namespace

// Each option counts in first place only; --remove-service must also stand alone, else it stays in
// args for the caller.
std::optional<int> PlatformCommand(std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "--install-service")
        return Install(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() == 1 && args.front() == "--remove-service") return Remove();
    if (!args.empty() && args.front() == "--service") {
        args.erase(args.begin());
        g_service = true;
        if (const int status = StartUnderManager(); status != 0) return status;
    }
    return std::nullopt;
}

// False until PlatformCommand has met --service, so ask only after that call.
bool RunsAsService() {
    return g_service;
}

const char* const kPlatformHelp = R"(
On Windows:
    --install-service [OPTIONS]
                         register tavik-hub as the service "tavik-hub", started with
                         the machine with the OPTIONS that follow; its files are in
                         %ProgramData%\Tavik (a hub run by a user keeps them in
                         %LOCALAPPDATA%\Tavik)
    --remove-service     stop and remove the service
    No local socket unless --socket PATH names one (an AF_UNIX socket, Windows 10
    1803 on): tavik reads the address and token from tavik-hub.json in the hub's
    folder and sends the token only once the hub proved over TCP that it holds it.
    MQTT without TLS: the client library of this build has none (no OpenSSL to
    build it with), so --mqtt takes mqtt://HOST[:PORT] only; mqtts:// and unix:
    broker URLs are refused.
)";
const bool kLocalSocketByDefault = false;

}  // namespace tavik::hub
