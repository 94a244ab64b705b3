#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_write.h"

namespace belvanto::platform {

NewFile::~NewFile() { close(); }

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SysResult<void> NewFile::write_all(std::string_view bytes) {
  if (handle_ < 0) return sys_fail(kErrorInvalidHandle);
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

SysResult<void> NewFile::flush() {
  if (handle_ < 0) return sys_fail(kErrorInvalidHandle);
  if (::fsync(static_cast<int>(handle_)) != 0) return sys_fail(last_error());
  return {};
}

void NewFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

SysResult<NewFile> create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return sys_fail(last_error());
  NewFile file;
  file.handle_ = fd;
  return file;
}

SysResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return sys_fail(last_error());
  return {};
}

}  // namespace belvanto::platform
