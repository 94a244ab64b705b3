/*
 * Asks the shell for the current user's roaming application-data folder and returns it as a path.
 */
#include <windows.h>
#include <shlobj.h>

#include "platform/user_folders.h"

namespace belvanto::platform {

Result<std::filesystem::path> roaming_app_data_folder() {
  // CSIDL_APPDATA is the known folder RoamingAppData.
  wchar_t folder[MAX_PATH] = {};
  const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  // A failing HRESULT is reduced to its Win32 code before it is reported.
  if (FAILED(result)) return fail_win32(static_cast<Win32Code>(HRESULT_CODE(result)));
  return std::filesystem::path(folder);
}

}  // namespace belvanto::platform
