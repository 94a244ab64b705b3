/*
 * Gives files and folders restrictive POSIX rights: root ownership, fixed mode bits and every ACL
 * entry stripped by setfacl. It also sets the sticky bit on folders, so that only an entry's
 * owner, the folder's owner or root can delete or rename entries. The command builders return the
 * setfacl runs, which the apply functions pass to run_tool_commands.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/access_rights.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

constexpr const char* kSetfacl = "/usr/bin/setfacl";

}  // namespace

std::vector<ToolCommand> restrictive_rights_commands(const std::filesystem::path& target) {
  return {ToolCommand{kSetfacl, {"--remove-all", "--", target.native()}}};
}

// Returns no commands: deny_child_deletion relies on the sticky bit alone.
std::vector<ToolCommand> child_deletion_denial_commands(const std::filesystem::path&) { return {}; }

Status apply_restrictive_rights(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail_errno(errno);
  if (::lchown(target.c_str(), 0, 0) != 0) return fail_errno(errno);
  // chmod would follow a link to its target, so a link only has its owner changed; folders get
  // 0755, anything else 0644.
  if (!S_ISLNK(st.st_mode) && ::chmod(target.c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644) != 0) {
    return fail_errno(errno);
  }
  return run_tool_commands(restrictive_rights_commands(target));
}

Status deny_child_deletion(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail_errno(errno);
  // Keeps the existing permission bits and adds the sticky bit, e.g. 0755 becomes 01755.
  if (::chmod(folder.c_str(), (st.st_mode & 07777) | S_ISVTX) != 0) return fail_errno(errno);
  return run_tool_commands(child_deletion_denial_commands(folder));
}

}  // namespace belvanto::platform
