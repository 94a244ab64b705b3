#include <windows.h>

#include "platform/file_write.h"

namespace belvanto::platform {

SysResult<NewFile> create_new_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error());
  return NewFile(OwnedHandle(h));
}

SysResult<void> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return sys_fail(last_error());
  return {};
}

}  // namespace belvanto::platform
