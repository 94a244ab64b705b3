#pragma once
// Focus listeners: one thread per window kind (selector, tenant) that waits on the ".focus"
// event of its mutex and, each time another process signals it, restores the window of its
// label when minimised and brings it to the foreground.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "instance_control/instance_lock.h"
#include "platform/handle.h"
#include "webview/app_handle.h"

namespace belvanto {

inline constexpr const char* kFocusEventNotCreated = "Windows-Fokussignal konnte nicht angelegt werden";

// One running listener: its task of the application. Dropping it stops the task and waits
// for its end; the application joins the thread. Never drop one on the UI thread while it
// runs: a signalled listener waits for the UI thread to hand it the window.
struct FocusListener {
  std::shared_ptr<webview::Task> task;

  explicit FocusListener(std::shared_ptr<webview::Task> listener_task) : task(std::move(listener_task)) {}
  FocusListener(FocusListener&&) = default;
  FocusListener& operator=(FocusListener&& other) noexcept {
    if (this != &other) {
      stop();
      task = std::move(other.task);
    }
    return *this;
  }
  ~FocusListener() { stop(); }

  // Asks the listener to stop and waits until it has.
  void stop() {
    if (!task) return;
    task->request_stop();
    task->wait();
    task.reset();
  }
};

// The selector window's listener while the selector is open. Part of the shell's state, empty
// at start-up; the set-up step stores the listener.
struct SelectorFocus {
  Guarded<std::optional<FocusListener>> listener;
};

// Creates the auto-reset event "<mutex name>.focus" and starts the listener for the window
// labelled `label`, as a task of the application, which stops it when it ends. A task that
// cannot be started is a fatal error, unless the application is ending.
Result<FocusListener> start_focus_listener(webview::AppHandle& app, const std::string& mutex_name,
                                           const std::string& label);

// The listener of the tenant window "main", on the mutex name acquire_tenant_instance_lock
// uses. It runs until the application ends.
Status start_tenant_focus_listener(webview::AppHandle& app, std::string_view tenant_id);

// Ends the selector's listener (joins its thread) and then closes the selector mutex, so that
// another process can open a selector. Runs on the handshake thread at the hand-over to a
// tenant window, and must never run on the UI thread: a signalled listener waits for the UI
// thread to hand it the window, and this call waits for the listener. A damaged lock is a
// fatal error ("selector focus lock poisoned", "selector instance lock poisoned").
void stop_selector_focus(SelectorFocus& focus, SelectorInstance& instance);

// The body of a listener task; it owns the event handle and ends when a stop is requested. It
// waits for the event and for the wake event, which its task's stop sets, and for nothing else.
void run_activation_listener(const std::stop_token& stop, const std::string& label, webview::AppHandle& app,
                             platform::OwnedHandle event, const platform::OwnedHandle& wake);

}  // namespace belvanto
