#pragma once
// Windows command lines: each argument quoted so that the C runtime's parser gives it back.
#include <string>
#include <string_view>
#include <vector>

namespace belvanto::platform {

std::wstring quote_argument(std::wstring_view arg);
// The program followed by its arguments, each quoted where needed, separated by one blank.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& arguments);
// The same with the arguments in UTF-8.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments);

}  // namespace belvanto::platform
