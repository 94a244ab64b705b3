#pragma once
// The lock files of the installation: "coordination.lock" (its first byte, shared by a backend
// launch, exclusive by the elevated creation steps), a new tenant's "Locks/backend.lock" (its
// first byte) and "writers.lock" (held by a creating shell; the whole file on Linux).
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "platform/handle.h"

namespace belvanto {

inline constexpr const char* kLockMissingOrUnreadable = "Installationssperre fehlt oder ist nicht lesbar";
inline constexpr const char* kLockNotAcquired = "Installationssperre konnte nicht exklusiv erworben werden";

// A held one-byte lock at offset 0 of an open lock file. Releasing it (dropping it) unlocks the
// byte and closes the file; neither can fail. It may move to another thread.
class FileLockGuard {
 public:
  explicit FileLockGuard(platform::OwnedHandle file) : file_(std::move(file)) {}
  FileLockGuard(FileLockGuard&&) noexcept = default;
  FileLockGuard& operator=(FileLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard() { release(); }

 private:
  void release();
  platform::OwnedHandle file_;
};

inline constexpr const char* kLockWaitExceeded =
    "Installationssperre ist belegt; der Vorgang kann spaeter erneut gestartet werden";
// How long a lock is waited for: well inside the 120 s an elevated step is given.
inline constexpr std::chrono::milliseconds kInstallationLockWait{30000};

// Opens the existing lock file and waits until the byte is held in the asked mode, trying
// again until `limit` has passed (kLockWaitExceeded then).
Result<FileLockGuard> acquire_installation_lock(const std::filesystem::path& path, bool exclusive,
                                                std::chrono::milliseconds limit = kInstallationLockWait);

// "writers.lock", held exclusively while a shell creates a tenant: taken at once or not at all
// (kLockWaitExceeded), through a handle open for reading, so that an ordinary user's shell can
// hold it.
Result<FileLockGuard> try_writers_lock(const std::filesystem::path& path);

// "coordination.lock" under the machine data root in shared mode; no lock when the file cannot
// be looked up (the caller then goes on without coordination).
Result<std::optional<FileLockGuard>> open_coordination_lock(std::chrono::milliseconds limit = kInstallationLockWait);

}  // namespace belvanto
