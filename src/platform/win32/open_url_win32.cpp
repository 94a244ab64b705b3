#include <windows.h>
#include <shellapi.h>

#include "platform/open_url.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

void native_open_url(const std::string& url) {
  // The call runs in the shell's own process, which no job of the shell holds: only the browser
  // engine and the backend are put into kill-on-close jobs. The program started for the address
  // (the user's browser or mail program) is therefore in none of them and outlives the shell.
  const std::wstring address = widen(url);
  ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace belvanto::platform
