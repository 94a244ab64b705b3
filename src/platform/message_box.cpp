#include "platform/message_box.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace belvanto::platform {

namespace {

struct HookSlot {
  std::mutex mutex;
  MessageBoxHook hook;
};

HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

// The answer of the process's n-th box: the n-th of the comma-separated values, the last one
// for every further box.
int test_answer() {
  static std::mutex mutex;
  static std::size_t boxes_shown = 0;
  const auto answer = env_get("BELVANTO_TEST_MESSAGE_BOX_ANSWER");
  if (!answer || !answer->utf8) return kIdCancel;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    index = boxes_shown++;
  }
  const std::string& values = *answer->utf8;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto comma = values.find(',', begin);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  const auto end = values.find(',', begin);
  const auto value = parse_unsigned_decimal(values.substr(begin, end == std::string::npos ? end : end - begin), 0x7FFFFFFF, false);
  return value ? static_cast<int>(*value) : kIdCancel;
}

}  // namespace

void set_message_box_hook(MessageBoxHook hook) {
  HookSlot& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

int show_message_box(const std::string& caption, const std::string& text, unsigned flags) {
  MessageBoxHook hook;
  {
    HookSlot& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook) return hook(caption, text, flags);
  const auto log = env_get("BELVANTO_TEST_MESSAGE_BOX_LOG");
  if (log && !log->native.empty()) {
    const nlohmann::json line = {{"caption", caption}, {"text", text}, {"flags", flags}};
    std::ofstream out(std::filesystem::path(log->native), std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return test_answer();
  }
  return show_system_message_box(caption, text, flags);
}

}  // namespace belvanto::platform
