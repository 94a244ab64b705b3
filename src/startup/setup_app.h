#pragma once
// The set-up step: run once on the UI thread when the event loop is ready, it builds the
// shell's first window on the embedded start page: the tenant selector, or on a direct start
// the tenant window "main" whose backend it launches.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend_supervision/shell_state.h"
#include "common/result.h"
#include "context/app_configuration.h"
#include "instance_control/focus_listener.h"
#include "records/records.h"
#include "webview/application.h"

namespace belvanto {

// What the start-up sequence hands to the set-up step.
struct SetupInputs {
  std::string title;
  std::optional<Tenant> target;
  std::uint16_t port = 0;
  bool selection_required = false;
  bool multi_tenant_active = false;
};

inline constexpr const char* kSelectorWindowLabel = "selector";
inline constexpr const char* kSelectorWindowTitle = "Belvanto – Mandantenauswahl";
inline constexpr double kSelectorWidth = 800;
inline constexpr double kSelectorHeight = 600;
inline constexpr const char* kWindowConfigurationMissing = "main window configuration is missing";
inline constexpr const char* kSelectorFocusLockPoisoned = "selector focus lock poisoned";

// Builds the first window from the first template of `windows`; see the steps in the source.
Status setup_app(webview::Application& app, ShellState& state, const std::vector<WindowTemplate>& windows,
                 SetupInputs inputs);

// Runs step with the selector's listener slot under its lock. A damaged lock is a fatal
// error ("selector focus lock poisoned").
void lock_selector_focus(SelectorFocus& focus, const std::function<void(std::optional<FocusListener>&)>& step);

// Keeps how "main" was built, for a window "main" that has to be built again.
void remember_main_window(ShellState& state, const webview::WindowTemplate& window, const webview::WindowHooks& hooks,
                          std::function<Status(webview::Window&)> prepare = {});

// The layer's window settings for a configured template.
webview::WindowTemplate layer_window_template(const WindowTemplate& config);

// The handlers of the first window; data_folder is its own web data folder, when it has one.
webview::WindowHooks first_window_hooks(webview::Application& app, ShellState& state, const SetupInputs& inputs,
                                        std::optional<std::filesystem::path> data_folder);

}  // namespace belvanto
