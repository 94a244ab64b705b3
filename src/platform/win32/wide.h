#pragma once
// UTF-8 <-> UTF-16 for the Windows calls.
#include <optional>
#include <string>
#include <string_view>

namespace belvanto::platform {

std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Absent when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

}  // namespace belvanto::platform
