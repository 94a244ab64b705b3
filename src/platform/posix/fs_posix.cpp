#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/fs.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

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
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> rename_durably(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // The replacement's content must be on disk before it takes the target's name.
  const int fd = ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_win32(last_error());
  const bool synced = ::fsync(fd) == 0;
  const Win32Code sync_error = synced ? 0 : last_error();
  ::close(fd);
  if (!synced) return fail_win32(sync_error);
  if (::rename(replacement.c_str(), target.c_str()) != 0) return fail_win32(last_error());
  sync_parent_folder(target);
  return {};
}

}  // namespace

Result<Metadata> metadata_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_win32(last_error());
  return from_stat(st, false);
}

Result<Metadata> metadata_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_win32(last_error());
  return from_stat(st, S_ISLNK(st.st_mode));
}

Result<std::string> final_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_win32(last_error());
  return std::string(resolved.get());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_win32(last_error());
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Win32Code code = last_error();
      ::close(fd);
      return fail_win32(code);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> replace_existing_file(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  // ReplaceFileW refuses a target that is a folder; rename would accept an empty one.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail_win32(kErrorAccessDenied);
  return rename_durably(replacement, target);
}

Result<void> move_file_replacing(const std::filesystem::path& replacement, const std::filesystem::path& target) {
  return rename_durably(replacement, target);
}

bool is_administrator() { return ::geteuid() == 0; }

std::filesystem::path program_data_fallback() { return std::filesystem::path("/var/lib"); }

std::filesystem::path executable_path() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace belvanto::platform
