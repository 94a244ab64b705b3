/*
 * Writes and flushes through a NewFile's handle, failing with ERROR_INVALID_HANDLE when the file
 * was closed or never opened.
 */
#include "platform/file_write.h"

namespace belvanto::platform {

Status NewFile::write_all(std::string_view bytes) {
  // A default-constructed or closed NewFile holds no handle, so no system call is attempted.
  if (!handle_) return fail_win32(kErrorInvalidHandle);
  return platform::write_all(handle_, bytes);
}

Status NewFile::flush() {
  if (!handle_) return fail_win32(kErrorInvalidHandle);
  return flush_to_disk(handle_);
}

}  // namespace belvanto::platform
