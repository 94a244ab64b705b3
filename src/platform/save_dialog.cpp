/*
 * Each dialog asks the test hooks first and returns any hook answer unchanged, a cancel included.
 * The native dialog opens only when no hook answered.
 */
#include "platform/save_dialog.h"

#include "platform/test_hooks.h"

namespace belvanto::platform {

std::optional<std::string> show_save_dialog(const SaveDialogRequest& request) {
  if (auto answer = hooked_save_dialog(request)) return *answer;
  return native_save_dialog(request);
}

std::optional<std::vector<std::string>> show_open_dialog(const OpenDialogRequest& request) {
  if (auto answer = hooked_open_dialog(request)) return *answer;
  return native_open_dialog(request);
}

}  // namespace belvanto::platform
