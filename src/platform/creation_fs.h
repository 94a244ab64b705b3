#pragma once
// File-system services of the elevated tenant-creation steps: the machine's data folder as the
// system names it, folders created with their final rights, a folder rename that never
// replaces, and the rights of a new tenant's folder.
#include <filesystem>

#include "platform/error.h"

namespace belvanto::platform {

// The machine-wide data folder as the system knows it, never from the caller's environment:
// the known folder ProgramData on Windows, "/var/lib" on Linux. Test builds take
// BELVANTO_TEST_ELEVATED_PROGRAMDATA instead when it is set.
std::filesystem::path known_program_data();

// The data folder that an elevated copy started by run_elevated will take as its
// known_program_data. On Windows the known folder is the machine's, the same for every process
// (Wine also hands the copy this environment, so a test build's redirection reaches it). On
// Linux root runs the copy directly with this environment; pkexec gives it a fresh one, in which
// a test build's redirection does not exist.
std::filesystem::path elevated_program_data();

// Which rights a new folder is born with.
enum class FolderRights {
  // Local System and Administrators full control, Users read; owner Administrators
  // (Linux: root:root, 0755).
  restrictive,
  // Local System and Administrators full control, Users modify, each inherited by everything
  // made inside (Linux: root:root, 0777).
  tenant_root,
};

// One folder; its parent must exist; fails when any entry of that name exists. The rights are
// in place from the moment the folder exists.
Status create_folder_with_rights(const std::filesystem::path& path, FolderRights rights);

// Renames a folder within one parent; fails when anything exists under the new name
// (MoveFileExW without the replace flag, renameat2 with RENAME_NOREPLACE).
Status rename_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the tenant-root rights again on an existing folder, inherited entries removed and the
// owner set (icacls from the system folder on Windows; chown, chmod and setfacl on Linux).
Status apply_tenant_root_rights(const std::filesystem::path& folder);

}  // namespace belvanto::platform
