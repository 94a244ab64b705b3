#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/named_sync.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

// The per-user folder of the named objects. It must be ours and closed to everybody else:
// anyone who could write there could take a tenant's role or signal its window.
Result<std::string> runtime_folder() {
  std::string folder;
  const auto xdg = env_get("XDG_RUNTIME_DIR");
  if (xdg && !xdg->native.empty() && xdg->native.front() == '/') {
    folder = xdg->native + "/belvanto";
  } else {
    folder = "/tmp/belvanto-" + std::to_string(::geteuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail_win32(kErrorAccessDenied);
  return folder;
}

// Object names become file names one to one: letters, digits, '-', '_' and a '.' that does not
// lead stay as they are, every other byte becomes "%XX". Since '%' itself is always escaped,
// two different names never share a file.
std::string escape_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> object_path(const std::string& name, std::string_view suffix) {
  auto folder = runtime_folder();
  if (!folder) return fail_win32(folder.error().code);
  return *folder + "/" + escape_name(name) + std::string(suffix);
}

constexpr std::string_view kMutexSuffix = ".lock";
constexpr std::string_view kEventSuffix = ".event";

bool is_fifo(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// The role is an exclusive lock on the mutex file's first byte, owned by the open file
// description: other descriptions (also of this process) see it, and it ends with the holder's
// last descriptor.
Result<MutexCreation> create_named_mutex(const std::string& name) {
  const auto path = object_path(name, kMutexSuffix);
  if (!path) return fail_win32(path.error().code);
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail_errno(errno);
  MutexCreation created{OwnedHandle(fd), false};
  const auto held = try_lock_first_byte(created.handle, true);
  if (!held) return fail_win32(held.error().code);
  created.already_existed = !*held;
  return created;
}

Result<bool> named_mutex_exists(const std::string& name) {
  const auto path = object_path(name, kMutexSuffix);
  if (!path) return fail_win32(path.error().code);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return fail_errno(errno);
  }
  const OwnedHandle probe(fd);
  // Only asks which lock would stand in the way; places none, so a concurrent creator is
  // never turned away by the probe itself.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return fail_errno(errno);
  return fl.l_type != F_UNLCK;
}

Result<OwnedHandle> create_named_event(const std::string& name) {
  const auto path = object_path(name, kEventSuffix);
  if (!path) return fail_win32(path.error().code);
  if (::mkfifo(path->c_str(), 0600) != 0 && errno != EEXIST) return fail_errno(errno);
  // Read and write: the waiter is its own writer, so the FIFO never reports a hang-up when a
  // signalling process closes its end.
  const int fd = ::open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno(errno);
  OwnedHandle event(fd);
  if (!is_fifo(fd)) return fail_win32(kErrorInvalidHandle);
  return event;
}

Result<OwnedHandle> open_named_event(const std::string& name) {
  const auto path = object_path(name, kEventSuffix);
  if (!path) return fail_win32(path.error().code);
  // Write-only without blocking fails with ENXIO when no process waits on the FIFO: the event
  // does not exist then.
  const int fd = ::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENXIO) return fail_win32(kErrorFileNotFound);
    return fail_errno(errno);
  }
  OwnedHandle event(fd);
  if (!is_fifo(fd)) return fail_win32(kErrorInvalidHandle);
  return event;
}

Status signal_named_event(const OwnedHandle& event) {
  if (!event.valid()) return fail_win32(kErrorInvalidHandle);
  // A full FIFO (EAGAIN) means the event is signalled already; a waiter that ended between our
  // open and this write (a broken pipe) has nothing left to signal.
  const auto written = write_all(event, "1");
  if (written || written.error().code == kErrorLockViolation || written.error().code == kErrorBrokenPipe) return {};
  return written;
}

WaitOutcome wait_named_event(const OwnedHandle& event, std::chrono::milliseconds timeout) {
  if (!event.valid()) return WaitOutcome::failed;
  pollfd waiting{event.get(), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return WaitOutcome::timed_out;
  if (ready < 0 || (waiting.revents & POLLIN) == 0) return WaitOutcome::failed;
  char drained[64];
  while (read_some(event, drained).value_or(0) > 0) {
  }
  return WaitOutcome::signalled;
}

Result<OwnedHandle> create_wake_event() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail_errno(errno);
  return OwnedHandle(fd);
}

Status set_wake_event(const OwnedHandle& wake) {
  if (!wake.valid()) return fail_win32(kErrorInvalidHandle);
  const std::uint64_t one = 1;
  // A counter at its limit (EAGAIN) is set already.
  if (::write(wake.get(), &one, sizeof one) < 0 && errno != EAGAIN) return fail_errno(errno);
  return {};
}

WaitOutcome wait_named_event_or_wake(const OwnedHandle& event, const OwnedHandle& wake) {
  if (!event.valid() || !wake.valid()) return WaitOutcome::failed;
  pollfd waiting[2] = {{event.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(waiting, 2, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return WaitOutcome::failed;
  }
  if ((waiting[1].revents & POLLIN) != 0) return WaitOutcome::woken;
  if ((waiting[0].revents & POLLIN) == 0) return WaitOutcome::failed;
  char drained[64];
  while (read_some(event, drained).value_or(0) > 0) {
  }
  return WaitOutcome::signalled;
}

}  // namespace belvanto::platform
