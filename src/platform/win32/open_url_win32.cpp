#include <windows.h>
#include <shellapi.h>

#include "platform/open_url.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

void native_open_url(const std::string& url) {
  const std::wstring address = widen(url);
  ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace belvanto::platform
