#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/handle.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

void OwnedHandle::reset() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

bool wait_readable(const OwnedHandle& handle, std::chrono::milliseconds timeout) {
  pollfd entry{handle.get(), POLLIN, 0};
  const int result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  // An interrupted or failed wait lets the caller read, which then tells what happened.
  return result != 0;
}

Status write_all(const OwnedHandle& handle, std::string_view bytes) {
  // A write to a pipe without reader raises SIGPIPE, which would end the whole shell: hold the
  // signal back on this thread and swallow the one the write raised.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err != 0) return fail_errno(err);
  return {};
}

Result<std::size_t> read_some(const OwnedHandle& handle, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

namespace {

// A folder whose files live in memory (tmpfs, ramfs).
bool in_memory(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

Result<OwnedHandle> scratch_file_in(const std::string& folder) {
  // A file without a name where the file system has them; otherwise a named one, only the
  // user's, whose name goes at once.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return OwnedHandle(unnamed);
  std::string name = folder + "/belvanto-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return fail_errno(errno);
  ::unlink(name.c_str());
  return OwnedHandle(named);
}

}  // namespace

Result<OwnedHandle> open_scratch_file() {
  // The folder the user named; otherwise the system's, on disk before one in memory: a scratch
  // file in memory would take the memory it is there to spare.
  const char* given = std::getenv("TMPDIR");
  if (given != nullptr && *given != '\0') return scratch_file_in(given);
  const bool tmp_in_memory = in_memory("/tmp");
  const std::string first = tmp_in_memory ? "/var/tmp" : "/tmp";
  auto file = scratch_file_in(first);
  if (file || !tmp_in_memory) return file;
  return scratch_file_in("/tmp");
}

Status reserve_file_space(const OwnedHandle& handle, std::uint64_t size) {
  if (size == 0) return {};
  const int err = ::posix_fallocate(handle.get(), 0, static_cast<off_t>(size));
  if (err != 0) return fail_win32(win32_from_errno(err));
  return {};
}

Status seek_to(const OwnedHandle& handle, std::uint64_t offset) {
  if (::lseek(handle.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno);
  return {};
}

Status flush_to_disk(const OwnedHandle& handle) {
  if (::fsync(handle.get()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace belvanto::platform
