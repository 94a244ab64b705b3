/*
 * Converts between UTF-8 and UTF-16 with the system conversion calls; each direction sizes the
 * output in a first call and fills it in a second.
 */
#include <windows.h>

#include "platform/win32/wide.h"

namespace belvanto::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The call without a buffer returns the needed length in output units; the early return above
  // keeps empty input out of both calls.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const wchar_t c = utf16[i];
    // A high surrogate must be followed by a low one: D83D DE00 passes and skips both units, while
    // a lone D83D at the end gives nullopt.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow(utf16);
}

}  // namespace belvanto::platform
