/*
 * Implements the platform's file operations on POSIX: metadata from stat or lstat, path
 * resolution, whole-file reads, and replacing or moving files by rename. Each rename is made
 * durable by fsyncing the new content first and the target's folder afterwards. A move between
 * file systems copies into a staged file beside the target and renames that into place, so the
 * target never appears half-written. Failures carry the errno, except a folder given as a
 * replacement target, which reports a Win32 access-denied code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/fs.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

// The caller supplies is_link because stat follows links; any mode that is neither folder nor
// regular file (link under lstat, FIFO, socket, device) becomes other.
Metadata from_stat(const struct stat& st, bool is_link) {
  Metadata m;
  m.is_link = is_link;
  if (S_ISDIR(st.st_mode)) {
    m.type = EntryType::directory;
  } else if (S_ISREG(st.st_mode)) {
    m.type = EntryType::file;
  } else {
    m.type = EntryType::other;
  }
  return m;
}

// Flushes a folder so that a rename inside it survives a power loss.
void sync_parent_folder(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  // A bare name such as "a.txt" has an empty parent; "." is the working directory it is relative
  // to.
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so flushing the folder is best effort and its failure is not
  // reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status rename_durably(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // The replacement's content must be on disk before it takes the target's name.
  const int fd = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  const bool synced = ::fsync(fd) == 0;
  // errno is saved here because the close below may overwrite it.
  const int sync_error = synced ? 0 : errno;
  ::close(fd);
  if (!synced) return fail_errno(sync_error);
  if (::rename(replacement.c_str(), target.c_str()) != 0) return fail_errno(errno);
  sync_parent_folder(target);
  return {};
}

}  // namespace

// stat follows links, so is_link is always false here.
Result<Metadata> metadata_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  return from_stat(st, false);
}

Result<Metadata> metadata_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  // lstat describes the link itself, so a link comes back as type other with is_link true.
  return from_stat(st, S_ISLNK(st.st_mode));
}

Result<std::string> final_path(const std::filesystem::path& path) {
  // realpath with a null buffer allocates with malloc, hence the free deleter; the path must
  // exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_errno(errno);
  return std::string(resolved.get());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status replace_existing_file(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // ReplaceFileW refuses a target that is a folder; rename would accept an empty one.
  struct stat st {};
  // stat follows links, so a link to a folder is refused as well; a missing target falls through
  // to rename.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail_win32(kErrorAccessDenied);
  return rename_durably(replacement, target);
}

Status move_file_replacing(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  return rename_durably(replacement, target);
}

namespace {

// Copies the file's bytes into a new file that the call creates (never one that exists).
Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail_errno(errno);
  // O_EXCL fails with EEXIST if `to` exists, so a failed copy can unlink it without touching
  // another file.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail_errno(err);
  }
  char buffer[65536];
  int failure = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    if (n == 0) break;
    // write may be partial: with n = 65536 and w = 40000, the next write sends 25536 bytes from
    // offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errno;
        break;
      }
      done += w;
    }
    if (failure != 0) break;
  }
  // Only a complete copy is synced, so its content is on disk before it is renamed.
  if (failure == 0 && ::fsync(out) != 0) failure = errno;
  ::close(in);
  ::close(out);
  if (failure != 0) {
    ::unlink(to.c_str());
    return fail_errno(failure);
  }
  return {};
}

}  // namespace

Status move_file_to(const std::filesystem::path& from, const std::filesystem::path& to, bool replace_existing) {
  if (replace_existing) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      sync_parent_folder(to);
      return {};
    }
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    sync_parent_folder(to);
    return {};
  }
  // Only EXDEV (source and target on different file systems) goes on to the copy; every other
  // rename error is returned.
  if (errno != EXDEV) return fail_errno(errno);
  // Another volume: a copy next to the target, which then takes the target's name the same way.
  std::filesystem::path staged = to;
  // "/data/x.db" is staged as "/data/x.db.belvanto-part", on the target's file system, so the
  // final rename stays within it.
  staged += ".belvanto-part";
  ::unlink(staged.c_str());
  if (auto copied = copy_to_new_file(from, staged); !copied) return copied;
  const int moved = replace_existing ? ::rename(staged.c_str(), to.c_str())
                                     : ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return fail_errno(err);
  }
  sync_parent_folder(to);
  ::unlink(from.c_str());
  return {};
}

bool is_administrator() { return ::geteuid() == 0; }

std::filesystem::path program_data_fallback() { return std::filesystem::path("/var/lib"); }

std::filesystem::path executable_path() {
  char buffer[PATH_MAX + 1];
  // readlink writes no terminating null, so only the n bytes it reports are used; a failure gives
  // an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace belvanto::platform
