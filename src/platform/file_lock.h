#pragma once
// One-byte locks at offset 0 of a lock file, in shared or exclusive mode, between processes
// and between handles of one process (LockFileEx on a synchronous handle; open-file-description
// locks on Linux).
#include <filesystem>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

// Opens an existing lock file for reading, shared for reading, writing and deletion. A folder is
// refused as Windows refuses it (ERROR_ACCESS_DENIED). On Linux an exclusive lock needs a
// descriptor open for writing, so `exclusive` opens it for reading and writing there.
Result<OwnedHandle> open_lock_file(const std::filesystem::path& path, bool exclusive);

// Waits as long as it takes until the byte is granted.
Status lock_first_byte(const OwnedHandle& handle, bool exclusive);
void unlock_first_byte(const OwnedHandle& handle);
// Takes the byte only when it is free at once: true when held now, false when another handle
// holds it in a conflicting mode.
Result<bool> try_lock_first_byte(const OwnedHandle& handle, bool exclusive);

// The exclusive lock of a file that only this program's processes take, each exclusively, and
// that an ordinary user must be able to hold ("writers.lock"), through a handle open for reading
// only (open_lock_file without `exclusive`). Windows takes the first byte as above; Linux locks
// the whole file (flock), which a descriptor open for reading can hold and which never meets the
// byte locks. Released when the handle closes. True when held now, false when another handle
// holds it.
Result<bool> try_lock_exclusive_for_reader(const OwnedHandle& handle);

}  // namespace belvanto::platform
