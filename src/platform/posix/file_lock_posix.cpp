/*
 * Locks the first byte of a lock file with open-file-description locks, shared or exclusive,
 * blocking or not. Such locks belong to the open file rather than the process, so two handles in
 * one process still exclude each other, and a lock ends with the last descriptor of its open file.
 * A separate flock trial takes a whole-file exclusive lock without waiting.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

int set_lock(int fd, short type, int command) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // Open-file-description lock commands require l_pid to be 0.
  lock.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, command, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<OwnedHandle> open_lock_file(const std::filesystem::path& path, bool exclusive) {
  // An exclusive (write) lock needs a descriptor open for writing, hence O_RDWR.
  OwnedHandle fd(::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_win32(kErrorAccessDenied);
  return fd;
}

Status lock_first_byte(const OwnedHandle& handle, bool exclusive) {
  const int err = set_lock(handle.get(), exclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLKW);
  if (err != 0) return fail_errno(err);
  return {};
}

void unlock_first_byte(const OwnedHandle& handle) { set_lock(handle.get(), F_UNLCK, F_OFD_SETLK); }

Result<bool> try_lock_first_byte(const OwnedHandle& handle, bool exclusive) {
  const int err = set_lock(handle.get(), exclusive ? F_WRLCK : F_RDLCK, F_OFD_SETLK);
  if (err == 0) return true;
  // Either errno means another holder has the byte, which is reported as false rather than as an
  // error.
  if (err == EAGAIN || err == EACCES) return false;
  return fail_errno(err);
}

Result<bool> try_lock_exclusive_for_reader(const OwnedHandle& handle) {
  for (;;) {
    if (::flock(handle.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail_errno(errno);
  }
}

}  // namespace belvanto::platform
