/*
 * Completes an accepted close of a window: on_window_closed tells the running work to stop, then
 * either relaunches the shell with the restart switch, relaunches it into the tenant selector, or
 * just ends. Every branch stops the backend before the loop is asked to exit. The relaunch goes
 * through a RelaunchSystem, so tests can replace the operating-system steps that
 * real_relaunch_system supplies. A shell with a valid isolated launch context or the
 * single-instance variable set counts as standalone and is never relaunched.
 */
#include "backend_supervision/close_completion.h"

#include <optional>

#include "common/switches.h"
#include "instance_control/running_backend.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/relaunch.h"
#include "records/backend_state.h"
#include "records/isolated_context.h"
#include "tenant_management/startup_decision.h"

namespace belvanto {

namespace {

// True only when the context could be read and holds a value: a read error and an empty record
// both count as none.
bool valid_isolated_context() {
  const auto context = read_isolated_launch_context();
  return context && context->has_value();
}

bool single_instance_variable_set() { return platform::env_get(kEnvSingleInstanceId).has_value(); }

// Without restart the new shell gets no arguments. With restart it gets the restart switch, plus
// the tenant-list switch when the selector was asked for.
void relaunch(webview::Application& app, const RestartFlags& flags, bool restart, const RelaunchSystem& system) {
  std::vector<std::string> arguments;
  if (restart) {
    arguments.emplace_back(kSwitchRestart);
    if (flags.selector_requested.load()) arguments.emplace_back(kSwitchTenantList);
  }
  bool started = false;
  const auto program = system.executable();
  // An empty executable path, or a failed start, leaves started false.
  if (!program.empty()) {
    if (const auto pid = system.start(program, arguments)) {
      system.allow_foreground(*pid);
      started = true;
    }
  }
  // "main" is hidden even when the start failed, so the error box does not stand before a live
  // window.
  if (const auto main = app.get_window("main")) (void)main->hide();
  if (!started) show_app_message(restart ? kRestartFailed : kSelectorReopenFailed, true);
  (void)app.request_exit(0);
}

}  // namespace

bool multi_tenant_active(StartupSelection& selection) {
  const auto active = selection.with([](StartupDecision& decision) { return decision.multi_tenant_active; });
  return active && *active;
}

RelaunchSystem real_relaunch_system() {
  return RelaunchSystem{platform::executable_path, platform::start_detached_process, platform::allow_foreground_for};
}

void on_window_closed(webview::Application& app, ShellState& state, const std::string& label) {
  on_window_closed_with(app, state, label, real_relaunch_system());
}

void on_window_closed_with(webview::Application& app, ShellState& state, const std::string& label,
                           const RelaunchSystem& system) {
  // Every branch ends the application: the work still running (a handshake waiting for its
  // backend) learns it before the backend goes, so it reads the stop as an end, not a failure.
  app.request_task_stop();
  const bool standalone = valid_isolated_context() || single_instance_variable_set();
  // A requested restart wins over the selector relaunch when both apply.
  if (label == "main" && state.restart.restart_requested.load() && !standalone) {
    stop_backend(state.backend);
    relaunch(app, state.restart, true, system);
    return;
  }
  // The selector relaunch needs multi-tenant operation and an active backend. Without an active
  // backend the close falls through to a plain exit.
  if (label == "main" && multi_tenant_active(state.selection) && active_instance(state.backend.active).has_value() &&
      !standalone) {
    stop_backend(state.backend);
    relaunch(app, state.restart, false, system);
    return;
  }
  stop_backend(state.backend);
  (void)app.request_exit(0);
}

void show_app_message(const std::string& text, bool error) {
  (void)platform::show_message_box(kAppMessageCaption, text,
                                   platform::kMbOk | (error ? platform::kMbIconError : platform::kMbIconInformation));
}

}  // namespace belvanto
