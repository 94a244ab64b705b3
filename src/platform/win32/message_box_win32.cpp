/*
 * Shows a system message box with no owner window, passing the widened caption and text along with
 * the flags, and returns the result of MessageBoxW.
 */
#include <windows.h>

#include "platform/message_box.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

int show_system_message_box(const std::string& caption, const std::string& text, unsigned flags) {
  return MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), flags);
}

}  // namespace belvanto::platform
