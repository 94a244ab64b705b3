/*
 * Takes and releases an advisory lock on the first byte of an existing file through LockFileEx. A
 * caller first opens the file with open_lock_file, then passes that handle to the blocking lock,
 * the non-blocking try-lock and the unlock.
 */
#include <windows.h>

#include "platform/file_lock.h"

namespace belvanto::platform {

Result<OwnedHandle> open_lock_file(const std::filesystem::path& path, bool) {
  // A synchronous handle: LockFileEx on an overlapped one never completes under Wine.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  return OwnedHandle(h);
}

Status lock_first_byte(const OwnedHandle& handle, bool exclusive) {
  // A zeroed OVERLAPPED puts the range's start at offset 0, and with length 1 low and 0 high the
  // lock covers byte 0 only; on this synchronous handle the call waits until granted.
  OVERLAPPED at_start{};
  if (!LockFileEx(handle.get(), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at_start)) {
    return fail_win32(last_error());
  }
  return {};
}

void unlock_first_byte(const OwnedHandle& handle) {
  OVERLAPPED at_start{};
  // The unlock must name the same range that was locked, byte 0 with length 1; its result is not
  // checked.
  UnlockFileEx(handle.get(), 0, 1, 0, &at_start);
}

Result<bool> try_lock_first_byte(const OwnedHandle& handle, bool exclusive) {
  OVERLAPPED at_start{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handle.get(), flags, 0, 1, 0, &at_start)) return true;
  const Win32Code code = last_error();
  // A lock held elsewhere is an ordinary "not taken" (false), not an error.
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail_win32(code);
}

// Takes the byte exclusively, not shared, through the same non-blocking attempt.
Result<bool> try_lock_exclusive_for_reader(const OwnedHandle& handle) { return try_lock_first_byte(handle, true); }

}  // namespace belvanto::platform
