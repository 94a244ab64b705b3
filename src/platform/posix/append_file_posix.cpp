/*
 * Opens a file for appending, creating it when missing, and wraps its descriptor in an
 * OwnedHandle.
 */
#include <fcntl.h>

#include "platform/append_file.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

Result<OwnedHandle> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  return OwnedHandle(fd);
}

}  // namespace belvanto::platform
