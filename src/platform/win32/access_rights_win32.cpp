/*
 * Builds icacls command lists that set access rights on a path and runs them through
 * run_tool_commands. The restrictive set grants full control to SYSTEM and Administrators and read
 * to Users, then removes inherited entries. The denial set adds a deny of child deletion for
 * Users.
 */
#include <windows.h>

#include "platform/access_rights.h"
#include "platform/win32/create_process.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

std::vector<ToolCommand> restrictive_rights_commands(const std::filesystem::path& target) {
  const std::string path = narrow(target.native());
  // The explicit grants come before /inheritance:r, so the target keeps its own entries once the
  // inherited ones are removed.
  return {
      ToolCommand{system_program(L"icacls.exe"), {path, "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)", "*S-1-5-32-545:(R)"}},
      ToolCommand{system_program(L"icacls.exe"), {path, "/inheritance:r"}},
  };
}

std::vector<ToolCommand> child_deletion_denial_commands(const std::filesystem::path& folder) {
  return {ToolCommand{system_program(L"icacls.exe"), {narrow(folder.native()), "/deny", "*S-1-5-32-545:(DC)"}}};
}

Status apply_restrictive_rights(const std::filesystem::path& target) {
  return run_tool_commands(restrictive_rights_commands(target));
}

Status deny_child_deletion(const std::filesystem::path& folder) {
  return run_tool_commands(child_deletion_denial_commands(folder));
}

}  // namespace belvanto::platform
