// Named shared memory on Windows.
//
// WhileHeld blocks are file mappings on the paging file: the system discards them when the last
// handle closes, so the next creation starts from zero bytes. Persistent objects (the virtual bus)
// must outlive every holder, so they are backed by a file in the user's temp folder
// ("<temp>\<name>.tavikbus") and mapped under "Local\<name>", the session's own namespace.
#include <windows.h>

#include <cstring>

#include "owned_handle.h"
#include "shared_memory.h"

namespace tavik {

namespace {

// Persistent names become file names and object names: only plain characters, so a name cannot
// leave the temp folder or the local namespace.
bool PlainName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    std::size_t length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok || length >= 48) return false;
    }
    return !(name[0] == '.');
}

// "<temp>\<name>.tavikbus"; false when it does not fit.
bool BackingFilePath(const char* name, char* out, std::size_t size) {
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) return false;
    const char suffix[] = ".tavikbus";
    const std::size_t need = n + std::strlen(name) + sizeof suffix;
    if (need > size) return false;
    std::memcpy(out, temp, n);
    std::strcpy(out + n, name);
    std::strcat(out, suffix);
    return true;
}

}  // namespace

ShmStatus SharedMemory::Open(const char* name, std::size_t bytes, Lifetime lifetime,
                             OpenMode mode) {
    Close();
    if (name == nullptr || bytes == 0 || bytes > 0x7fffffff || std::strlen(name) >= sizeof name_)
        return ShmStatus::CreateFailed;

    HANDLE mapping = nullptr;
    if (lifetime == Lifetime::WhileHeld) {
        if (mode == OpenMode::OpenExisting) {
            mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
            if (mapping == nullptr)
                return GetLastError() == ERROR_FILE_NOT_FOUND ? ShmStatus::NotFound
                                                              : ShmStatus::CreateFailed;
        } else {
            mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         static_cast<DWORD>(bytes), name);
            if (mapping == nullptr) return ShmStatus::CreateFailed;
        }
    } else {
        if (!PlainName(name)) return ShmStatus::CreateFailed;
        char path[MAX_PATH + 64];
        if (!BackingFilePath(name, path, sizeof path)) return ShmStatus::CreateFailed;
        // The mapping keeps the file open for as long as it lives; ours is closed on every way out.
        const OwnedHandle file(
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        mode == OpenMode::OpenExisting ? OPEN_EXISTING : OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD error = GetLastError();
            return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                       ? ShmStatus::NotFound
                       : ShmStatus::CreateFailed;
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) return ShmStatus::CreateFailed;
        // An existing object must be at least `bytes` long; only a new (empty) file is grown,
        // which the mapping does by itself, zero-filled.
        if (mode == OpenMode::OpenExisting && size.QuadPart < static_cast<LONGLONG>(bytes))
            return ShmStatus::MapFailed;
        char object[sizeof name_ + 8] = "Local\\";
        std::strcat(object, name);
        mapping = CreateFileMappingA(file.get(), nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(bytes), object);
        if (mapping == nullptr) return ShmStatus::CreateFailed;
    }

    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, bytes);
    if (view == nullptr) {
        OwnedHandle(mapping).reset();
        return ShmStatus::MapFailed;
    }
    view_ = view;
    bytes_ = bytes;
    handle_ = reinterpret_cast<std::intptr_t>(mapping);
    lifetime_ = lifetime;
    std::strcpy(name_, name);
    return ShmStatus::Ok;
}

void SharedMemory::Close() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    CloseStored(handle_);
    view_ = nullptr;
    bytes_ = 0;
    name_[0] = '\0';
}

bool SharedMemory::Remove(const char* name) {
    if (!PlainName(name)) return false;
    char path[MAX_PATH + 64];
    if (!BackingFilePath(name, path, sizeof path)) return false;
    // Holders keep their views (the file was opened with delete sharing); the next creation
    // starts from a new, zeroed file.
    return DeleteFileA(path) != 0;
}

}  // namespace tavik
