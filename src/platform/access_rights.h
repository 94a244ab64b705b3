#pragma once
// Access rights of the coordination folder and the protected files.
//
// Windows: "icacls.exe" from the system folder. The restrictive rights are exactly Local System
// and Administrators with full control and Users with read, explicit, without inheritance flags
// and with inherited entries removed; the data root gets a deny entry that keeps Users from
// deleting its children.
//
// Linux, with the same intent: restrictive means owner root:root, mode 0644 (files) or 0755
// (folders: reading a folder's entries needs the search bit) and every extended ACL entry,
// default entries included, removed with setfacl; the data root gets the sticky bit, so that
// only the owner of an entry (or root) may delete it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace belvanto::platform {

struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The tool runs behind apply_restrictive_rights, in order.
std::vector<ToolCommand> restrictive_rights_commands(const std::filesystem::path& target);
// The tool runs behind deny_child_deletion, in order (none on Linux).
std::vector<ToolCommand> child_deletion_denial_commands(const std::filesystem::path& folder);

// Runs the tool to its end (standard handles on the null device, no window), ended after a
// limit. Result: its exit code, or the error of starting it or of a run past the limit.
Result<std::uint32_t> run_tool(const ToolCommand& command);

// Runs the commands in order; the first that cannot run or ends with a code other than 0
// ends the run.
Status run_tool_commands(const std::vector<ToolCommand>& commands);

// Each stops at the first run that cannot start or ends with an exit code other than 0.
Status apply_restrictive_rights(const std::filesystem::path& target);
Status deny_child_deletion(const std::filesystem::path& folder);

}  // namespace belvanto::platform
