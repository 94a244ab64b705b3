/*
 * Creates and renames data folders under /var/lib with root ownership and the mode that each
 * rights level asks for; test builds may redirect the data folder through an environment variable.
 * A new folder is made private first and only then gets its final owner and mode. Tenant roots
 * also have their ACL entries removed through setfacl.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/access_rights.h"
#include "platform/creation_fs.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

constexpr const char* kTenantRootSetfacl = "/usr/bin/setfacl";
constexpr const char* kSystemDataFolder = "/var/lib";

// Restrictive folders get 0755; every other rights level, tenant_root included, gets 0777.
mode_t mode_of(FolderRights rights) { return rights == FolderRights::restrictive ? 0755 : 0777; }

}  // namespace

std::filesystem::path known_program_data() {
#if BELVANTO_TEST_HOOKS
  if (const char* redirected = std::getenv("BELVANTO_TEST_ELEVATED_PROGRAMDATA"); redirected && *redirected) {
    return std::filesystem::path(redirected);
  }
#endif
  return std::filesystem::path(kSystemDataFolder);
}

std::filesystem::path elevated_program_data() {
  // For a process that is not root, the test redirection is ignored and /var/lib is returned.
  if (::geteuid() == 0) return known_program_data();
  return std::filesystem::path(kSystemDataFolder);
}

Status create_folder_with_rights(const std::filesystem::path& path, FolderRights rights) {
  // Made private first, so that nobody can open it before owner and mode are final.
  if (::mkdir(path.c_str(), 0700) != 0) return fail_errno(errno);
  if (::lchown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), mode_of(rights)) != 0) {
    return fail_errno(errno);
  }
  return {};
}

Status rename_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail_errno(errno);
  }
  return {};
}

Status apply_tenant_root_rights(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  // lstat does not follow links, so a link or file in place of the folder is refused before its
  // owner is changed.
  if (!S_ISDIR(st.st_mode)) return fail_win32(kErrorDirectory);
  if (::lchown(folder.c_str(), 0, 0) != 0) return fail_errno(errno);
  if (::chmod(folder.c_str(), mode_of(FolderRights::tenant_root)) != 0) return fail_errno(errno);
  return run_tool_commands({ToolCommand{kTenantRootSetfacl, {"--remove-all", "--", folder.native()}}});
}

}  // namespace belvanto::platform
