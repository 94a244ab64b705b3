/*
 * Wraps Win32 named mutexes, named events and an unnamed wake event. A named mutex is created
 * without being owned, and the caller learns whether the name already existed; named_mutex_exists
 * only probes for the name. A named event is created as auto-reset, so that one side waits on it
 * while another opens it with modify rights and signals it. wait_named_event_or_wake blocks until
 * either the named event or a manual-reset wake event set from another thread is signalled.
 */
#include <windows.h>

#include "platform/named_sync.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

Result<MutexCreation> create_named_mutex(const std::string& name) {
  const std::wstring wide_name = widen(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide_name.c_str());
  // Read straight after CreateMutexW: on success it still holds ERROR_ALREADY_EXISTS when the name
  // was taken, and any later call could overwrite it.
  const DWORD code = GetLastError();
  if (mutex == nullptr) return fail_win32(code);
  return MutexCreation{OwnedHandle(mutex), code == ERROR_ALREADY_EXISTS};
}

Result<bool> named_mutex_exists(const std::string& name) {
  const std::wstring wide_name = widen(name);
  // SYNCHRONIZE is the smallest right that opens the mutex; only whether the open succeeds
  // matters, so the handle is closed at once.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide_name.c_str());
  if (mutex != nullptr) {
    CloseHandle(mutex);
    return true;
  }
  const DWORD code = GetLastError();
  // Only a missing name means false; any other error, such as access denied, is a failure and not
  // an answer.
  if (code == ERROR_FILE_NOT_FOUND) return false;
  return fail_win32(code);
}

Result<OwnedHandle> create_named_event(const std::string& name) {
  const std::wstring wide_name = widen(name);
  // Auto-reset and initially unset: each SetEvent releases one wait and then clears itself.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, wide_name.c_str());
  if (event == nullptr) return fail_win32(last_error());
  return OwnedHandle(event);
}

Result<OwnedHandle> open_named_event(const std::string& name) {
  const std::wstring wide_name = widen(name);
  // EVENT_MODIFY_STATE allows SetEvent but not waiting, so this handle is only good for
  // signal_named_event.
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide_name.c_str());
  if (event == nullptr) return fail_win32(last_error());
  return OwnedHandle(event);
}

Status signal_named_event(const OwnedHandle& event) {
  // An invalid handle reports kErrorInvalidHandle, because no system call ran that could have set
  // the last error.
  if (!event.valid() || !SetEvent(event.get())) return fail_win32(event.valid() ? last_error() : kErrorInvalidHandle);
  return {};
}

WaitOutcome wait_named_event(const OwnedHandle& event, std::chrono::milliseconds timeout) {
  if (!event.valid()) return WaitOutcome::failed;
  // Any result other than signalled or timed out, including WAIT_FAILED, maps to failed.
  switch (WaitForSingleObject(event.get(), static_cast<DWORD>(timeout.count()))) {
    case WAIT_OBJECT_0: return WaitOutcome::signalled;
    case WAIT_TIMEOUT: return WaitOutcome::timed_out;
    default: return WaitOutcome::failed;
  }
}

Result<OwnedHandle> create_wake_event() {
  // Manual-reset and unnamed: once set, it stays set, so every later wait_named_event_or_wake
  // returns woken at once.
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return fail_win32(last_error());
  return OwnedHandle(wake);
}

Status set_wake_event(const OwnedHandle& wake) {
  if (!wake.valid() || !SetEvent(wake.get())) return fail_win32(wake.valid() ? last_error() : kErrorInvalidHandle);
  return {};
}

WaitOutcome wait_named_event_or_wake(const OwnedHandle& event, const OwnedHandle& wake) {
  if (!event.valid() || !wake.valid()) return WaitOutcome::failed;
  // The wake event first: when both are set, the wait reports it and leaves the event's signal.
  const HANDLE handles[2] = {wake.get(), event.get()};
  switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
    case WAIT_OBJECT_0: return WaitOutcome::woken;
    case WAIT_OBJECT_0 + 1: return WaitOutcome::signalled;
    default: return WaitOutcome::failed;
  }
}

}  // namespace belvanto::platform
