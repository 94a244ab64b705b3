#pragma once
// The shell's state: every value that outlives one call and that several threads share. The
// start-up sequence owns the one instance for the life of the application and hands it, or
// the one part a step needs, to whatever uses it; nothing looks it up. Each value carries its
// own lock (or is atomic), so holding a reference is enough to use it from any thread.
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "common/guarded.h"
#include "context/app_configuration.h"
#include "instance_control/focus_listener.h"
#include "instance_control/instance_lock.h"
#include "records/backend_state.h"
#include "tenant_management/startup_decision.h"
#include "web_transport/transport_failure.h"
#include "webview/window.h"

namespace belvanto {

// Set by the restart and tenant-list actions of "main", read by the close completion; never
// reset within one run.
struct RestartFlags {
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> selector_requested{false};
};

// How the tenant window "main" was built, so that a window "main" that went without the user's
// agreement can be built again: its template, its hooks and what was done to it once built.
struct MainWindowRecipe {
  webview::WindowTemplate window;
  webview::WindowHooks hooks;
  std::function<Status(webview::Window&)> prepare;  // may be empty
  // Where the window stood when it went.
  std::optional<webview::WindowPlace> place;
};

struct ShellState {
  ShellState() = default;
  ShellState(StartupDecision decision, AppConfiguration config)
      : selection(std::move(decision)), configuration(std::move(config)) {}
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  BackendState backend;
  StartupSelection selection;   // what this start shows, changed by the start page's commands
  SelectorInstance selector;    // declared before its listener, which goes first
  SelectorFocus selector_focus;
  AppConfiguration configuration;  // the compiled-in context the windows are built from
  RestartFlags restart;
  TransportRecord transport;  // the request transport's failures, for every window
  // Set once "main" or "selector" went away by itself and its close runs: a start that then
  // misses its window ends quietly, as the close completion ends the shell.
  std::atomic<bool> window_lost{false};
  // Set once "main" is built; nothing before.
  Guarded<std::optional<MainWindowRecipe>> main_recipe;
};

}  // namespace belvanto
