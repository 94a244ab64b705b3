#include "platform/file_write.h"

namespace belvanto::platform {

SysResult<void> NewFile::write_all(std::string_view bytes) {
  if (!handle_) return sys_fail(kErrorInvalidHandle);
  return platform::write_all(handle_, bytes);
}

SysResult<void> NewFile::flush() {
  if (!handle_) return sys_fail(kErrorInvalidHandle);
  return flush_to_disk(handle_);
}

}  // namespace belvanto::platform
