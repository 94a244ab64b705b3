#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

SysResult<void> create_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return sys_fail(last_error());
  return {};
}

SysResult<std::uint64_t> size_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_fail(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace belvanto::platform
