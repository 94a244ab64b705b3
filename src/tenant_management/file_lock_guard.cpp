#include "tenant_management/file_lock_guard.h"

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "records/data_root.h"

namespace belvanto {

void FileLockGuard::release() {
  if (!file_) return;
  platform::unlock_first_byte(file_);
  file_.reset();
}

Result<FileLockGuard> acquire_installation_lock(const std::filesystem::path& path, bool exclusive) {
  auto file = platform::open_lock_file(path, exclusive);
  if (!file) return fail(kLockMissingOrUnreadable);
  // The handle closes with `file` when the lock is refused.
  if (!platform::lock_first_byte(*file, exclusive)) return fail(kLockNotAcquired);
  return FileLockGuard(std::move(*file));
}

Result<std::optional<FileLockGuard>> open_coordination_lock() {
  const auto path = machine_data_root() / platform::path_from_utf8("MultiMandant/coordination.lock");
  if (!platform::metadata_follow(path)) return std::optional<FileLockGuard>();
  ASSIGN_OR_RETURN(auto guard, acquire_installation_lock(path, false));
  return std::optional<FileLockGuard>(std::move(guard));
}

}  // namespace belvanto
