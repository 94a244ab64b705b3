#include "platform/save_dialog.h"

#include <mutex>

#include "platform/env.h"

namespace belvanto::platform {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
SaveDialogHook& save_hook() {
  static SaveDialogHook hook;
  return hook;
}
OpenDialogHook& open_hook() {
  static OpenDialogHook hook;
  return hook;
}

std::optional<std::string> env_answer(std::string_view name) {
  auto value = env_get(name);
  if (!value || !value->utf8 || value->utf8->empty()) return std::nullopt;
  return *value->utf8;
}

}  // namespace

void set_save_dialog_hook(SaveDialogHook hook) {
  std::lock_guard lock(hook_mutex());
  save_hook() = std::move(hook);
}

void set_open_dialog_hook(OpenDialogHook hook) {
  std::lock_guard lock(hook_mutex());
  open_hook() = std::move(hook);
}

std::optional<std::string> show_save_dialog(const SaveDialogRequest& request) {
  SaveDialogHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = save_hook();
  }
  if (hook) return hook(request);
  if (auto answer = env_answer("BELVANTO_TEST_SAVE_DIALOG")) {
    if (*answer == "cancel") return std::nullopt;
    return answer;
  }
  return native_save_dialog(request);
}

std::optional<std::vector<std::string>> show_open_dialog(const OpenDialogRequest& request) {
  OpenDialogHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = open_hook();
  }
  if (hook) return hook(request);
  if (auto answer = env_answer("BELVANTO_TEST_OPEN_FILES")) {
    if (*answer == "cancel") return std::nullopt;
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= answer->size()) {
      const auto end = answer->find('\n', start);
      std::string file = answer->substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!file.empty()) files.push_back(std::move(file));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return files;
  }
  return native_open_dialog(request);
}

}  // namespace belvanto::platform
