/*
 * Appends one line per window event to the file named by BELVANTO_TEST_EVENT_LOG; a build without
 * BELVANTO_TEST_HOOKS stops compiling here.
 */
#include "webview/event_log.h"

#if !BELVANTO_TEST_HOOKS
#error "test hooks are built only with BELVANTO_TEST_HOOKS"
#endif

#include <fstream>
#include <mutex>

#include "platform/env.h"

namespace belvanto::webview {

void log_window_event(std::string_view event, std::string_view label) {
  const auto file = platform::env_get("BELVANTO_TEST_EVENT_LOG");
  if (!file || file->native.empty()) return;
  // One mutex for all callers keeps lines from different threads from interleaving.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(std::filesystem::path(file->native), std::ios::binary | std::ios::app);
  out << event << ' ' << label << '\n';
}

}  // namespace belvanto::webview
