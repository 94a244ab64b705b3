/*
 * Opens lock files and wraps a held first-byte lock in a FileLockGuard, which unlocks the byte and
 * closes the file on release. Installation locks are retried every 20 ms until a deadline.
 * "writers.lock" is tried only once. "coordination.lock" is taken in shared mode, and only when
 * the file can be looked up.
 */
#include "tenant_management/file_lock_guard.h"

#include <thread>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "records/data_root.h"

namespace belvanto {

namespace {
constexpr std::chrono::milliseconds kLockPollStep{20};
}

// The handle is empty after a move or an earlier release, so a second release and the destructor
// of a moved-from guard do nothing.
void FileLockGuard::release() {
  if (!file_) return;
  platform::unlock_first_byte(file_);
  file_.reset();
}

Result<FileLockGuard> acquire_installation_lock(const std::filesystem::path& path, bool exclusive,
                                                std::chrono::milliseconds limit) {
  auto file = platform::open_lock_file(path, exclusive);
  if (!file) return fail(kLockMissingOrUnreadable);
  // Polled rather than waited on: a holder that never lets go must not hold the caller (and
  // whatever it holds itself) for good. The handle closes with `file` on every failure.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is checked only after an attempt, so even a zero limit tries once. With the 30 s
  // default there are at most about 1500 attempts.
  for (;;) {
    const auto taken = platform::try_lock_first_byte(*file, exclusive);
    if (!taken) return fail(kLockNotAcquired);
    if (*taken) return FileLockGuard(std::move(*file));
    if (std::chrono::steady_clock::now() >= deadline) return fail(kLockWaitExceeded);
    std::this_thread::sleep_for(kLockPollStep);
  }
}

Result<FileLockGuard> try_writers_lock(const std::filesystem::path& path) {
  auto file = platform::open_lock_file(path, false);
  if (!file) return fail(kLockMissingOrUnreadable);
  const auto taken = platform::try_lock_exclusive_for_reader(*file);
  if (!taken) return fail(kLockNotAcquired);
  // A held lock fails at once with kLockWaitExceeded; nothing is retried.
  if (!*taken) return fail(kLockWaitExceeded);
  return FileLockGuard(std::move(*file));
}

Result<std::optional<FileLockGuard>> open_coordination_lock(std::chrono::milliseconds limit) {
  const auto path = machine_data_root() / platform::path_from_utf8("MultiMandant/coordination.lock");
  // The lookup follows links, and any failure to look the file up, not only its absence, gives no
  // lock instead of an error.
  if (!platform::metadata_follow(path)) return std::optional<FileLockGuard>();
  ASSIGN_OR_RETURN(auto guard, acquire_installation_lock(path, false, limit));
  return std::optional<FileLockGuard>(std::move(guard));
}

}  // namespace belvanto
