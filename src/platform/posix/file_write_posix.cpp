/*
 * Creates a new file for writing, failing when the name already exists, and removes files by
 * unlinking them.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/file_write.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

Result<NewFile> create_new_file(const std::filesystem::path& path) {
  // O_EXCL makes an existing name fail with EEXIST.
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail_errno(errno);
  return NewFile(std::move(fd));
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace belvanto::platform
