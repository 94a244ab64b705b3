#include <windows.h>

#include "platform/access_rights.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

// Never by bare name: a program search could find another "icacls.exe" first.
std::filesystem::path icacls_path() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32\\icacls.exe");
  return std::filesystem::path(std::wstring(folder, n)) / L"icacls.exe";
}

}  // namespace

std::vector<ToolCommand> restrictive_rights_commands(const std::filesystem::path& target) {
  const std::string path = narrow(target.native());
  return {
      ToolCommand{icacls_path(), {path, "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)", "*S-1-5-32-545:(R)"}},
      ToolCommand{icacls_path(), {path, "/inheritance:r"}},
  };
}

std::vector<ToolCommand> child_deletion_denial_commands(const std::filesystem::path& folder) {
  return {ToolCommand{icacls_path(), {narrow(folder.native()), "/deny", "*S-1-5-32-545:(DC)"}}};
}

Result<void> apply_restrictive_rights(const std::filesystem::path& target) {
  return run_tool_commands(restrictive_rights_commands(target));
}

Result<void> deny_child_deletion(const std::filesystem::path& folder) {
  return run_tool_commands(child_deletion_denial_commands(folder));
}

}  // namespace belvanto::platform
