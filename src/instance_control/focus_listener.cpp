#include "instance_control/focus_listener.h"

#include <chrono>
#include <utility>

#include "common/fatal.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "platform/named_sync.h"

namespace belvanto {

namespace {

constexpr const char* kMainWindowLabel = "main";

// Where the wait for the event and the wake cannot be had: a stop is seen within one slice.
constexpr std::chrono::milliseconds kFallbackSlice(100);

}  // namespace

void run_activation_listener(const std::stop_token& stop, const std::string& label, webview::AppHandle& app,
                             platform::OwnedHandle event, const platform::OwnedHandle& wake) {
  while (!stop.stop_requested()) {
    // Asleep until another process signals or the listener is stopped.
    auto outcome = platform::wait_named_event_or_wake(event, wake);
    if (outcome == platform::WaitOutcome::failed) outcome = platform::wait_named_event(event, kFallbackSlice);
    if (outcome != platform::WaitOutcome::signalled) continue;
    if (stop.stop_requested()) continue;
    // Nothing when the window is gone (the selector after the hand-over): the signal is spent.
    const auto window = app.native_window(label);
    if (!window) continue;
    if (window->is_minimised()) window->restore();
    window->bring_to_foreground();
  }
}

Result<FocusListener> start_focus_listener(webview::AppHandle& app, const std::string& mutex_name,
                                           const std::string& label) {
  startup_trace("focus:createevent-begin");
  auto event = platform::create_named_event(mutex_name + kFocusEventSuffix);
  startup_trace("focus:createevent-ende");
  if (!event) return fail(kFocusEventNotCreated);
  // The stop's way into the listener's wait.
  auto wake = platform::create_wake_event();
  if (!wake) return fail(kFocusEventNotCreated);
  startup_trace("focus:thread-spawn-begin");
  auto owned_event = std::make_shared<platform::OwnedHandle>(std::move(*event));
  auto owned_wake = std::make_shared<platform::OwnedHandle>(std::move(*wake));
  webview::AppHandle* owner = &app;  // joins the task before its run ends
  auto task = app.spawn("focus " + label, [owner, label, owned_event, owned_wake](std::stop_token stop) {
    run_activation_listener(stop, label, *owner, std::move(*owned_event), *owned_wake);
  });
  // An application that is ending needs no listener: an empty one stands for it.
  if (!task && !app.ending()) fatal_error("focus listener thread could not be started");
  // The waker keeps the wake event alive as long as the task may be stopped.
  if (task) task->set_waker([owned_wake] { (void)platform::set_wake_event(*owned_wake); });
  startup_trace("focus:thread-spawn-ende");
  return FocusListener(std::move(task));
}

Status start_tenant_focus_listener(webview::AppHandle& app, std::string_view tenant_id) {
  ASSIGN_OR_RETURN(const auto name, tenant_lock_name(tenant_id));
  ASSIGN_OR_RETURN(auto listener, start_focus_listener(app, name, kMainWindowLabel));
  // Left running: the application stops it when it ends.
  listener.task.reset();
  return ok();
}

void stop_selector_focus(SelectorFocus& focus, SelectorInstance& instance) {
  const auto stopped = focus.listener.with([](std::optional<FocusListener>& held) {
    std::optional<FocusListener> listener = std::exchange(held, std::nullopt);
    if (listener) listener->stop();
  });
  if (!stopped) fatal_error("selector focus lock poisoned");

  const auto closed = instance.lock.with([](std::optional<InstanceLock>& held) { held.reset(); });
  if (!closed) fatal_error("selector instance lock poisoned");
}

}  // namespace belvanto
