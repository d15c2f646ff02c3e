// The hub's files and stop signal on Windows. Every file and folder of the hub lives in one
// folder of its own, %LOCALAPPDATA%\Tavik for a user's hub and %ProgramData%\Tavik for the
// service, made with a security descriptor that lets in only its owner (and the system, which
// can read everything anyway). Paths are given to the portable code with '/', which the API
// takes as well.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "owned_handle.h"
#include "platform.h"
#include "service.h"
#include "text_win.h"

namespace tavik::hub {
namespace {

std::string Slashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    while (path.size() > 3 && path.back() == '/') path.pop_back();
    return path;
}

// The account this process runs as, as a string SID; empty when it cannot be told.
std::wstring UserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const OwnedHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return {};
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// A security descriptor that lets in the owner and the system only, inherited by what is made
// inside a folder.
class OwnerOnly {
  public:
    OwnerOnly() {
        const std::wstring sid = UserSid();
        if (sid.empty()) return;
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor_, nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null when no descriptor could be made: callers then refuse to make the file.
    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

std::string KnownFolder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::string found;
    if (SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path) == S_OK) found = Narrow(path);
    CoTaskMemFree(path);
    return Slashes(found);
}

std::string HubFolder() {
    const std::string base =
        KnownFolder(RunsAsService() ? FOLDERID_ProgramData : FOLDERID_LocalAppData);
    return base.empty() ? std::string() : base + "/Tavik";
}

bool IsOwnersAlone(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::wstring user = UserSid();
    bool alone = dacl != nullptr && owner != nullptr;
    LPWSTR owner_text = nullptr;
    if (alone && ConvertSidToStringSidW(owner, &owner_text)) {
        alone = user == owner_text;
        LocalFree(owner_text);
    } else {
        alone = false;
    }
    // Every entry that lets anyone read must be the owner's or the system's.
    for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            alone = false;
            break;
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) {
            alone = false;
            break;
        }
        const std::wstring who(text);
        LocalFree(text);
        if (who != user && who != L"S-1-5-18") alone = false;
    }
    LocalFree(descriptor);
    return alone;
}

// Written data can still fail at the end; so the end is checked and a half file removed.
bool WriteAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                       nullptr) ||
            n == 0)
            return false;
        done += n;
    }
    return FlushFileBuffers(file) != 0;
}

}  // namespace

// Made here, as the hub takes its lock in it before anything else is written (on Linux the
// system makes the runtime directory).
std::string RuntimeDir() {
    const std::string folder = HubFolder();
    std::string error;
    if (folder.empty() || !MakePrivateDirectory(folder, &error)) return {};
    return folder;
}

std::string ConfigDir() {
    return HubFolder();
}

std::string DataDir() {
    return HubFolder();
}

std::string StateDir() {
    return HubFolder();
}

bool MakePrivateDirectory(const std::string& path, std::string* error) {
    OwnerOnly owner_only;
    const std::string clean = Slashes(path);
    // Past the drive ("C:/") or the share ("//server/share/").
    std::size_t start = clean.rfind(':', 2) != std::string::npos ? 3 : 1;
    for (std::size_t pos = start; pos <= clean.size(); ++pos) {
        if (pos != clean.size() && clean[pos] != '/') continue;
        const std::string part = clean.substr(0, pos);
        const bool last = pos == clean.size();
        if (last && owner_only.get() == nullptr) {
            *error = "cannot make an owner-only security descriptor for " + part;
            return false;
        }
        if (!CreateDirectoryW(Wide(part).c_str(), last ? owner_only.get() : nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
            *error = LastError("cannot create " + part);
            return false;
        }
    }
    const DWORD attributes = GetFileAttributesW(Wide(clean).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = clean + " is not a directory";
        return false;
    }
    return true;
}

// Windows has no group to share with here: the file must be the owner's alone either way.
bool ReadPrivateFile(const std::string& path, std::size_t max_bytes, std::string* out,
                     std::string* error, bool* missing, bool) {
    const OwnedHandle file(
        CreateFileW(Wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const DWORD code = GetLastError();
    if (missing != nullptr)
        *missing = !file.valid() && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
    if (!file.valid()) {
        *error = LastError("cannot read " + path, code);
        return false;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !IsOwnersAlone(file.get())) {
        *error = path + " must be a file of the user's own that no other account may read";
        return false;
    }
    out->clear();
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            *error = LastError("cannot read " + path);
            return false;
        }
        if (n == 0) break;
        out->append(buffer, n);
        if (out->size() > max_bytes) {
            *error = path + " is longer than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
    }
    return true;
}

// Windows has no group to share with here: the file is the owner's alone either way.
bool WriteSecretFile(const std::string& path, const std::string& content, std::string* error,
                     bool) {
    OwnerOnly owner_only;
    if (owner_only.get() == nullptr) {
        *error = "cannot make an owner-only security descriptor for " + path;
        return false;
    }
    OwnedHandle file(CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, owner_only.get(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *error = LastError("cannot create " + path);
        return false;
    }
    if (!WriteAll(file.get(), content + "\n")) {
        *error = LastError("cannot write " + path);
        file.reset();
        DeleteFileW(Wide(path).c_str());
        return false;
    }
    return true;
}

bool ReplaceSecretFile(const std::string& path, const std::string& content, std::string* error) {
    const std::string temporary = path + ".new";
    DeleteFileW(Wide(temporary).c_str());
    if (!WriteSecretFile(temporary, content, error)) return false;
    if (!MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = LastError("cannot write " + path);
        DeleteFileW(Wide(temporary).c_str());
        return false;
    }
    return true;
}

void RemoveFile(const std::string& path) {
    DeleteFileW(Wide(path).c_str());
}

bool CreatePrivateFile(const std::string& path, std::string* error) {
    OwnerOnly owner_only;
    const OwnedHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       owner_only.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
    if (!file.valid()) {
        *error = LastError("cannot open " + path);
        return false;
    }
    return true;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    const OwnedHandle file(
        CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The lock is the file opened with no sharing: while the hub holds it, every other open fails
// with a sharing violation, and the system lets it go however the hub ends.
std::intptr_t LockFile(const std::string& path, std::string* error) {
    OwnerOnly owner_only;
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, owner_only.get(),
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            error->clear();
        else
            *error = LastError("cannot open the lock " + path, code);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

void UnlockFile(std::intptr_t lock) {
    CloseStored(lock);
}

// Sockets are not bounded by a descriptor table here; this is what the listener is sized for.
std::size_t RaiseDescriptorLimit() {
    return 4096;
}

namespace {

OwnedHandle& StopEvent() {
    static OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return event;
}
std::atomic<int> g_stop_signal{0};

BOOL WINAPI OnConsoleEvent(DWORD type) {
    // The numbers of the signals these stand for on Linux, for the log.
    switch (type) {
        case CTRL_C_EVENT:
            RequestStop(2);
            return TRUE;
        case CTRL_BREAK_EVENT:
            RequestStop(3);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            RequestStop(1);
            return TRUE;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            RequestStop(15);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void RequestStop(int signal_number) {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, signal_number);
    SetEvent(StopEvent().get());
}

void BlockStopSignals() {
    (void)StopEvent();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitForStopSignal() {
    // Bounded waits: a lost event handle would otherwise leave the hub waiting for nothing.
    while (StopEvent().valid() && WaitForSingleObject(StopEvent().get(), 1000) == WAIT_TIMEOUT) {
    }
    const int signal_number = g_stop_signal.load();
    return signal_number != 0 ? signal_number : 15;
}

}  // namespace tavik::hub
