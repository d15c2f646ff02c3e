// Text between the hub's UTF-8 strings and the Windows API: wide strings, and system error codes
// as messages.
#pragma once

#include <windows.h>

#include <string>

namespace tavik::hub {

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);
// "what: the system's message for code" (or "what: error N" when it has none).
std::string ErrorText(const std::string& what, DWORD code);
inline std::string LastError(const std::string& what, DWORD code = GetLastError()) {
    return ErrorText(what, code);
}

}  // namespace tavik::hub
