#include "platform/open_url.h"

#include <fstream>
#include <mutex>

#include "platform/env.h"
#include "platform/fs.h"

namespace belvanto::platform {

namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
OpenUrlHook& hook_slot() {
  static OpenUrlHook hook;
  return hook;
}
}  // namespace

void set_open_url_hook(OpenUrlHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void open_url(const std::string& url) {
  OpenUrlHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    hook(url);
    return;
  }
  if (auto log = env_get("BELVANTO_TEST_OPEN_URL_LOG"); log && !log->native.empty()) {
    std::lock_guard lock(hook_mutex());
    std::ofstream out(std::filesystem::path(log->native), std::ios::binary | std::ios::app);
    out << url << '\n';
    return;
  }
  native_open_url(url);
}

}  // namespace belvanto::platform
