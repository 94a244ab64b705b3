#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/access_rights.h"
#include "platform/creation_fs.h"
#include "platform/env.h"
#include "platform/win32/create_process.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

// Owner Administrators; protected against inheritance; the same entries that icacls sets.
constexpr const wchar_t* kRestrictiveSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
// Users "modify" (0x1301BF); every entry inherited by files and folders made inside.
constexpr const wchar_t* kTenantRootSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";

}  // namespace

std::filesystem::path known_program_data() {
#if BELVANTO_TEST_HOOKS
  // Read from the process's environment block: the C runtime's copy keeps the value of its first
  // read, and the selector asks again after a test has changed it.
  if (const auto redirected = env_get("BELVANTO_TEST_ELEVATED_PROGRAMDATA"); redirected && !redirected->native.empty()) {
    return std::filesystem::path(redirected->native);
  }
#endif
  PWSTR raw = nullptr;
  std::filesystem::path result(L"C:\\ProgramData");
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &raw)) && raw != nullptr) {
    result = std::filesystem::path(raw);
  }
  CoTaskMemFree(raw);
  return result;
}

std::filesystem::path elevated_program_data() { return known_program_data(); }

Status create_folder_with_rights(const std::filesystem::path& path, FolderRights rights) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const wchar_t* sddl = rights == FolderRights::restrictive ? kRestrictiveSddl : kTenantRootSddl;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail_win32(last_error());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = CreateDirectoryW(path.c_str(), &attributes);
  const Win32Code err = made ? 0 : last_error();
  LocalFree(descriptor);
  if (!made) return fail_win32(err);
  return {};
}

Status rename_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail_win32(last_error());
  return {};
}

Status apply_tenant_root_rights(const std::filesystem::path& folder) {
  const std::string path = narrow(folder.native());
  return run_tool_commands({
      ToolCommand{system_program(L"icacls.exe"),
                  {path, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)(F)", "*S-1-5-32-544:(OI)(CI)(F)",
                   "*S-1-5-32-545:(OI)(CI)(M)"}},
      ToolCommand{system_program(L"icacls.exe"), {path, "/setowner", "*S-1-5-32-544"}},
  });
}

}  // namespace belvanto::platform
