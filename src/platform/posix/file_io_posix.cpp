#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

constexpr std::size_t kReadChunk = 65536;

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

BoundedRead refused(ReadOutcome outcome) { return BoundedRead{outcome, {}}; }

// What is read beyond the limit: one byte, to tell a file of more than the limit, or nothing,
// when only the head is wanted.
enum class Beyond { one_byte, nothing };

Result<BoundedRead> read_regular(const std::filesystem::path& path, std::size_t limit, LinkRule links, Beyond beyond) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == LinkRule::refuse) flags |= O_NOFOLLOW;
  const ScopedFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    // ELOOP: the last name is a link that O_NOFOLLOW refused. ENXIO, ENODEV: a socket or a
    // device without a driver, no file either way.
    if ((err == ELOOP && links == LinkRule::refuse) || err == ENXIO || err == ENODEV) {
      return refused(ReadOutcome::not_regular);
    }
    return fail_errno(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return refused(ReadOutcome::not_regular);
  const bool whole = beyond == Beyond::one_byte;
  if (whole && (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)) return refused(ReadOutcome::too_large);

  // The size is only a hint: the file may grow meanwhile, and some files report 0 and hold more.
  const std::size_t most = whole ? limit + 1 : limit;
  BoundedRead result;
  const std::uint64_t hinted = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  result.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hinted, limit)) + 1);
  char buffer[kReadChunk];
  while (result.bytes.size() < most) {
    const std::size_t want = std::min(sizeof buffer, most - result.bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (result.bytes.size() > limit) return refused(ReadOutcome::too_large);
  return result;
}

}  // namespace

Result<OpenedFile> open_file_to_read(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    return fail_win32(err == ENXIO || err == ENODEV ? kErrorAccessDenied : win32_from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_win32(last_error());
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return fail_win32(kErrorAccessDenied);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_opened_file(const OpenedFile& file) {
  if (::lseek(file.handle.get(), 0, SEEK_SET) != 0) return fail_win32(last_error());
  std::string bytes;
  bool changed = false;
  bytes.resize_and_overwrite(static_cast<std::size_t>(file.size), [&](char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(file.handle.get(), out + got, std::min(size - got, std::size_t{1} << 20));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    changed = got != size;
    return got;
  });
  char beyond = 0;
  if (!changed && ::read(file.handle.get(), &beyond, 1) != 0) changed = true;
  if (changed) return fail_win32(kErrorFileInvalid);
  return bytes;
}

Status create_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return fail_errno(errno);
  return {};
}

Result<std::uint64_t> size_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<BoundedRead> read_regular_file(const std::filesystem::path& path, std::size_t limit, LinkRule links) {
  return read_regular(path, limit, links, Beyond::one_byte);
}

Result<BoundedRead> read_regular_file_head(const std::filesystem::path& path, std::size_t count, LinkRule links) {
  return read_regular(path, count, links, Beyond::nothing);
}

}  // namespace belvanto::platform
