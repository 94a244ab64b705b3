#pragma once
// Named synchronisation objects of the logon session: a mutex whose mere existence marks a
// role (one selector, one process per tenant) and an auto-reset event that another process
// signals to ask the holder for its window.
//
// Windows: named kernel objects (CreateMutexW, OpenMutexW, CreateEventW, OpenEventW). A mutex
// exists while any handle to it is open, also after its holder died abnormally.
// Linux: files in the user's private runtime folder ($XDG_RUNTIME_DIR/belvanto, else
// /tmp/belvanto-<uid>, mode 0700). A mutex is a lock file on which the holder keeps an
// open-file-description lock; it "exists" while someone holds that lock, and the kernel drops
// the lock with the holder's last descriptor, also on kill -9. An event is a FIFO: signalling
// writes one byte without blocking (no waiter: nothing happens), a wait polls and drains every
// byte, so several signals between two waits count as one.
#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

struct MutexCreation {
  OwnedHandle handle;
  // ERROR_ALREADY_EXISTS: the mutex existed before this call; the handle refers to it but
  // gives this process no role.
  bool already_existed = false;
};

// Creates the named mutex without initial ownership, or opens the existing one.
Result<MutexCreation> create_named_mutex(const std::string& name);

// Whether the named mutex exists, without creating it or keeping it alive (OpenMutexW with
// SYNCHRONIZE and an immediate close). A missing mutex is false, not ERROR_FILE_NOT_FOUND;
// every other failure carries its code.
Result<bool> named_mutex_exists(const std::string& name);

// Creates the named auto-reset event unsignalled, or opens it when it exists already.
Result<OwnedHandle> create_named_event(const std::string& name);

// Opens an existing named event for signalling (OpenEventW with EVENT_MODIFY_STATE).
// ERROR_FILE_NOT_FOUND when nobody has it open.
Result<OwnedHandle> open_named_event(const std::string& name);

// SetEvent.
Status signal_named_event(const OwnedHandle& event);

enum class WaitOutcome { signalled, timed_out, failed, woken };

// Waits up to the timeout for the event; a signalled wait resets it.
WaitOutcome wait_named_event(const OwnedHandle& event, std::chrono::milliseconds timeout);

// An event of this process alone that ends a wait for a named event from another thread
// (Windows: an unnamed manual-reset event; Linux: an eventfd). Once set it stays set.
Result<OwnedHandle> create_wake_event();
Status set_wake_event(const OwnedHandle& wake);

// Waits, with no time limit, until the named event is signalled (the wait resets it) or the
// wake event is set (woken; it stays set). Both at once count as woken.
WaitOutcome wait_named_event_or_wake(const OwnedHandle& event, const OwnedHandle& wake);

}  // namespace belvanto::platform
