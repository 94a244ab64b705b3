/*
 * Quotes arguments by the C runtime's parsing rules and joins them into one command line.
 */
#include "platform/win32/command_line.h"

#include <windows.h>


#include "platform/win32/wide.h"

namespace belvanto::platform {

std::wstring quote_argument(std::wstring_view arg) {
  // An argument with no blank, tab, line break, vertical tab or quote passes through unchanged. An
  // empty argument is still quoted, since otherwise it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself. For example
      // a\"b becomes a\\\"b.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& arguments) {
  std::wstring out = quote_argument(program);
  for (const auto& a : arguments) {
    out.push_back(L' ');
    out += quote_argument(a);
  }
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& arguments) {
  std::vector<std::wstring> wide;
  wide.reserve(arguments.size());
  for (const auto& a : arguments) wide.push_back(widen(a));
  return command_line(program, wide);
}

}  // namespace belvanto::platform
