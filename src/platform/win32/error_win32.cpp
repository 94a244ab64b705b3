#include <windows.h>

#include "platform/error.h"

namespace belvanto::platform {

std::string win32_text(Win32Code code) { return "Win32 " + std::to_string(code); }

Win32Code last_error() { return static_cast<Win32Code>(GetLastError()); }

}  // namespace belvanto::platform
