#include "tenant_management/installation_coordination.h"

#include <utility>

#include "platform/access_rights.h"
#include "platform/append_file.h"
#include "platform/creation_fs.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/crash_steps.h"
#include "tenant_creation/protected_write.h"

namespace belvanto {

namespace {

constexpr const char* kFolderNotCreated = "Installationskoordination kann nicht angelegt werden";
constexpr const char* kParentNotProtected = "ProgramData-Elternschutz kann nicht gesetzt werden";
constexpr const char* kDataRootInvalid = "Datenstamm ist kein echter Ordner";
constexpr const char* kCoordinationInvalid = "Installationskoordination ist ungueltig";
constexpr const char* kLockInvalid = "Installationssperre ist ungueltig";
constexpr const char* kLockNotInitialised = "Installationssperre kann nicht initialisiert werden";
constexpr const char* kLockUnreadable = "Installationssperre ist nicht lesbar";
constexpr const char* kLockNotCreated = "Installationssperre kann nicht angelegt werden";
constexpr const char* kRegistryNotRegular = "Mandantenliste ist kein regulaerer Dateibestand";
constexpr const char* kRegistryUncheckable = "Mandantenliste kann nicht geprueft werden";

Status ensure_folder(const std::filesystem::path& folder) {
  if (!platform::metadata_follow(folder)) {
    // Not recursive: a missing data root is not created here.
    // Born with its final rights: never open to others until a tool has run.
    if (!platform::create_folder_with_rights(folder, platform::FolderRights::restrictive)) {
      return fail(kFolderNotCreated);
    }
    crash_after(CrashStep::coordination_folder);
    return ok();
  }
  const auto meta = platform::metadata_nofollow(folder);
  if (!meta || meta->is_link || meta->type != platform::EntryType::directory) return fail(kCoordinationInvalid);
  return ok();
}

// A lock file holds exactly one byte; only its size is judged, never its value.
Status ensure_lock_file(const std::filesystem::path& path) {
  if (!platform::metadata_follow(path)) {
    auto file = platform::create_new_file(path);
    if (!file) return fail(kLockNotCreated);
    if (!file->write_all(std::string_view("\0", 1)) || !file->flush()) {
      return fail(kLockNotInitialised);
    }
  } else {
    const auto meta = platform::metadata_nofollow(path);
    if (!meta) return fail(kLockUnreadable);
    if (meta->is_link || meta->type != platform::EntryType::file) return fail(kLockInvalid);
    const auto size = platform::size_nofollow(path);
    if (!size) return fail(kLockUnreadable);
    // Empty: created, but the power went before its byte was flushed. Nothing ever used it
    // as a lock file of one byte, so the byte is completed in place (the file itself stays,
    // since someone may hold a lock on it already).
    if (*size == 0) {
      auto file = platform::open_for_append(path);
      if (!file || !platform::write_all(*file, std::string_view("\0", 1)) || !platform::flush_to_disk(*file)) {
        return fail(kLockNotInitialised);
      }
    } else if (*size != 1) {
      return fail(kLockInvalid);
    }
  }
  return apply_restrictive_acl(path);
}

// The tenant list is never created here; an existing one gets its rights again.
Status protect_existing_registry(const std::filesystem::path& path) {
  const auto meta = platform::metadata_nofollow(path);
  if (!meta) {
    if (meta.error().code == platform::kErrorFileNotFound || meta.error().code == platform::kErrorPathNotFound) return ok();
    return fail(kRegistryUncheckable);
  }
  if (meta->is_link || meta->type == platform::EntryType::directory) return fail(kRegistryNotRegular);
  return apply_restrictive_acl(path);
}

}  // namespace

Result<std::filesystem::path> ensure_installation_coordination(const std::filesystem::path& data_root) {
  // The data root itself is never followed through a link to somewhere else.
  // A missing one fails below, when the folder cannot be created in it.
  const auto root = platform::metadata_nofollow(data_root);
  if (root && (root->is_link || root->type != platform::EntryType::directory)) return fail(kDataRootInvalid);
  const auto folder = data_root / kCoordinationFolder;
  TRY(ensure_folder(folder));
  TRY(apply_restrictive_acl(folder));
  if (!platform::deny_child_deletion(data_root)) return fail(kParentNotProtected);
  crash_after(CrashStep::coordination_rights);
  for (const auto& [name, step] : {std::pair{kCoordinationLockFile, CrashStep::coordination_lock_file},
                                   std::pair{kWritersLockFile, CrashStep::writers_lock_file}}) {
    TRY(ensure_lock_file(folder / name));
    crash_after(step);
  }
  TRY(protect_existing_registry(folder / kRegistryFile));
  return folder;
}

}  // namespace belvanto
