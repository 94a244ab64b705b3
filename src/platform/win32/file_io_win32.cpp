#include <windows.h>

#include "platform/file_io.h"

namespace belvanto::platform {

SysResult<void> create_folder(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return sys_fail(last_error());
  return {};
}

SysResult<std::uint64_t> size_nofollow(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error());
  LARGE_INTEGER size{};
  const BOOL got = GetFileSizeEx(h, &size);
  const Win32Code code = got ? 0 : last_error();
  CloseHandle(h);
  if (!got) return sys_fail(code);
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace belvanto::platform
