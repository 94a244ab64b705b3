#include <windows.h>

#include "platform/append_file.h"

namespace belvanto::platform {

Result<OwnedHandle> open_for_append(const std::filesystem::path& path) {
  // Append access alone: every write goes to the current end of the file.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  return OwnedHandle(file);
}

}  // namespace belvanto::platform
