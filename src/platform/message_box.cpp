/*
 * Shows a message box, letting a test hook answer first and falling back to the system's own box
 * otherwise.
 */
#include "platform/message_box.h"

#include "platform/test_hooks.h"

namespace belvanto::platform {

int show_message_box(const std::string& caption, const std::string& text, unsigned flags) {
  if (auto answer = hooked_message_box(caption, text, flags)) return *answer;
  return show_system_message_box(caption, text, flags);
}

}  // namespace belvanto::platform
