/*
 * Turns Win32 error codes into text: the system's message with the code appended, or the bare code
 * when the system has no message for it.
 */
#include <windows.h>

#include "platform/error.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

std::string win32_text(Win32Code code) { return "Win32 " + std::to_string(code); }

std::string system_error_text(Win32Code code) {
  wchar_t* buffer = nullptr;
  // Language 0: the user's language, else the system's, else English.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocates the buffer, and it is freed with LocalFree whether or not any text
  // came back.
  std::wstring reason = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  // The system's text ends with a line break.
  while (!reason.empty() && (reason.back() == L'\r' || reason.back() == L'\n' || reason.back() == L' ')) reason.pop_back();
  // An empty message gives just "Win32 5"; otherwise the result is "<message> (Win32 5)".
  return reason.empty() ? win32_text(code) : narrow(reason) + " (" + win32_text(code) + ")";
}

std::string system_error_text(const Error& error) { return system_error_text(static_cast<Win32Code>(error.code)); }

Win32Code last_error() { return static_cast<Win32Code>(GetLastError()); }

}  // namespace belvanto::platform
