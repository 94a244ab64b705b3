#pragma once
// Focus listeners: one thread per window kind (selector, tenant) that waits on the ".focus"
// event of its mutex and, each time another process signals it, restores the window of its
// label when minimised and brings it to the foreground.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/handle.h"
#include "webview/app_handle.h"

namespace belvanto {

inline constexpr const char* kFocusEventNotCreated = "Windows-Fokussignal konnte nicht angelegt werden";

// One running listener: its stop flag and its thread. Dropping it without stopping leaves the
// thread running, detached, until the process ends.
struct FocusListener {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;

  FocusListener(std::shared_ptr<std::atomic<bool>> stop_flag, std::thread listener_thread)
      : stop(std::move(stop_flag)), thread(std::move(listener_thread)) {}
  FocusListener(FocusListener&&) = default;
  FocusListener& operator=(FocusListener&& other) noexcept {
    if (this != &other) {
      if (thread.joinable()) thread.detach();
      stop = std::move(other.stop);
      thread = std::move(other.thread);
    }
    return *this;
  }
  ~FocusListener() {
    if (thread.joinable()) thread.detach();
  }
};

// The selector window's listener while the selector is open. Registered in the application's
// managed state at start-up, empty; the set-up step stores the listener.
struct SelectorFocus {
  Guarded<std::optional<FocusListener>> listener;
};

// Creates the auto-reset event "<mutex name>.focus" and starts the listener for the window
// labelled `label`. The application must outlive the thread: the tenant's listener is never
// stopped. A thread that cannot be started is a fatal error.
Result<FocusListener> start_focus_listener(webview::AppHandle& app, const std::string& mutex_name,
                                           const std::string& label);

// The listener of the tenant window "main", on the mutex name acquire_tenant_instance_lock
// uses. It runs until the process ends.
Status start_tenant_focus_listener(webview::AppHandle& app, std::string_view tenant_id);

// Ends the selector's listener (joins its thread) and then closes the selector mutex, so that
// another process can open a selector. Runs on the handshake thread at the hand-over to a
// tenant window, and must never run on the UI thread: a signalled listener waits for the UI
// thread to hand it the window, and this call waits for the listener.
void stop_selector_focus(webview::AppHandle& app);

// The body of a listener thread; it owns the event handle and ends when the flag is set.
void run_activation_listener(const std::string& label, webview::AppHandle& app, platform::OwnedHandle event,
                             std::shared_ptr<std::atomic<bool>> stop);

}  // namespace belvanto
