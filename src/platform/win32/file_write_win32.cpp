/*
 * Creates a file for writing only when no file of that name exists yet, and deletes files by path;
 * failures carry the Win32 error code.
 */
#include <windows.h>

#include "platform/file_write.h"

namespace belvanto::platform {

Result<NewFile> create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails when the path already exists, so an existing file is never truncated.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  return NewFile(OwnedHandle(h));
}

Status remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return fail_win32(last_error());
  return {};
}

}  // namespace belvanto::platform
