/*
 * Finds the per-user data folder in this order: XDG_DATA_HOME when it is absolute, then HOME's
 * .local/share, then the password database's home with that suffix, and otherwise a path-not-found
 * failure. A relative XDG_DATA_HOME is ignored.
 */
#include <pwd.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/user_folders.h"

namespace belvanto::platform {

Result<std::filesystem::path> roaming_app_data_folder() {
  if (const auto data = env_get("XDG_DATA_HOME"); data && !data->native.empty() && data->native.front() == '/') {
    return std::filesystem::path(data->native);
  }
  if (const auto home = env_get("HOME"); home && !home->native.empty()) {
    return std::filesystem::path(home->native) / ".local" / "share";
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir) / ".local" / "share";
  }
  return fail_win32(kErrorPathNotFound);
}

}  // namespace belvanto::platform
