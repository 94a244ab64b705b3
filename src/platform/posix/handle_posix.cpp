#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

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
  if (err != 0) return fail_win32(win32_from_errno(err));
  return {};
}

Result<std::size_t> read_some(const OwnedHandle& handle, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_win32(last_error());
  }
}

Status flush_to_disk(const OwnedHandle& handle) {
  if (::fsync(handle.get()) != 0) return fail_win32(last_error());
  return {};
}

}  // namespace belvanto::platform
