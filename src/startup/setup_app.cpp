/*
 * Builds the shell's first window on the embedded start page and, when a target tenant is given,
 * launches that tenant's backend. setup_app adapts the first configured template and converts it
 * with layer_window_template. It wires the window's handlers through first_window_hooks, builds
 * the window and enables password autosave. A window labelled "main" has its settings, hooks and
 * preparation stored in the shared ShellState. The selector's focus listener goes into the state's
 * selector slot under its lock.
 */
#include "startup/setup_app.h"

#include "backend_supervision/backend_launch.h"
#include "backend_supervision/close_completion.h"
#include "backend_supervision/ready_handshake.h"
#include "common/fatal.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "startup/page_load.h"
#include "window_host/download_handler.h"
#include "window_host/main_navigation.h"
#include "window_host/new_window.h"
#include "window_host/password_autosave.h"

namespace belvanto {

namespace {

// Each shell mark becomes a timing-log line whose label starts with kShellMarkPrefix.
void mark(const char* label) { startup_trace(std::string(kShellMarkPrefix) + label); }

}  // namespace

void lock_selector_focus(SelectorFocus& focus, const std::function<void(std::optional<FocusListener>&)>& step) {
  // A false result from with is treated as fatal here.
  if (!focus.listener.with([&](std::optional<FocusListener>& listener) { step(listener); })) {
    fatal_error(kSelectorFocusLockPoisoned);
  }
}

void remember_main_window(ShellState& state, const webview::WindowTemplate& window, const webview::WindowHooks& hooks,
                          std::function<Status(webview::Window&)> prepare) {
  (void)state.main_recipe.with([&](std::optional<MainWindowRecipe>& slot) {
    slot = MainWindowRecipe{window, hooks, std::move(prepare), std::nullopt};
  });
}

webview::WindowTemplate layer_window_template(const WindowTemplate& config) {
  webview::WindowTemplate window;
  window.label = config.label;
  window.url = config.page.address;
  window.title = config.title;
  window.width = config.inner_size.width;
  window.height = config.inner_size.height;
  window.centred = config.centered;
  window.visible = config.window.visible;
  window.focused = config.window.focused;
  if (config.web_view.data_folder) window.data_folder = *config.web_view.data_folder;
  return window;
}

webview::WindowHooks first_window_hooks(webview::Application& app, ShellState& state, const SetupInputs& inputs,
                                       std::optional<std::filesystem::path> data_folder) {
  // The application and its state live until the process ends.
  webview::Application* handle = &app;
  ShellState* shared = &state;
  webview::WindowHooks hooks;
  hooks.on_navigation = [handle, shared](webview::Window&, const std::string& url) {
    return handle_main_navigation(*handle, *shared, url);
  };
  hooks.on_page_load = page_load_hook(app, state, inputs.selection_required);
  hooks.on_page_back = [shared](webview::Window& window, const std::string& why) {
    bring_page_back(*shared, window, kStartPage, why);
  };
  // This window has no download handler of its own; its popups have one.
  MainNewWindowContext popups{handle, &state.backend.active, &state.transport, std::move(data_folder), inputs.title,
                              [handle, shared](webview::Window&, webview::DownloadEvent& event) {
                                return on_download_requested(*handle, shared->backend.active, event);
                              }};
  // popups is copied into the hook, so its context lives as long as the hooks do, including the
  // copy kept for a rebuild of main.
  hooks.on_new_window = [popups](webview::Window&, const webview::NewWindowRequest& request) {
    return handle_new_window_main(popups, request);
  };
  return hooks;
}

Status setup_app(webview::Application& app, ShellState& state, const std::vector<WindowTemplate>& windows,
                 SetupInputs inputs) {
  mark("setup-begin");
  if (windows.empty()) return fail(kWindowConfigurationMissing);
  // Only the first template is used, and whatever page it names is replaced by the embedded start
  // page.
  WindowTemplate config = windows.front();
  config.page = WindowPage{WindowPage::Kind::embedded, kStartPage};
  // The selector gets its own label, a fixed 800 x 600 size and its title; otherwise the
  // template's label and size stay and only the title comes from the inputs.
  if (inputs.selection_required) {
    config.label = kSelectorWindowLabel;
    config.inner_size = LogicalSize{kSelectorWidth, kSelectorHeight};
    config.title = kSelectorWindowTitle;
  } else {
    config.title = inputs.title;
  }
  mark("fenster-config-fertig");

  const webview::WindowTemplate settings = layer_window_template(config);
  // The hooks receive the same data folder the window is built with, for the popups it opens.
  const webview::WindowHooks hooks = first_window_hooks(app, state, inputs, settings.data_folder);
  ASSIGN_OR_RETURN(auto window, app.build_window(settings, hooks));
  mark("hauptfenster-gebaut");

  // prepare runs once here and, for main, is stored with the recipe, so a rebuilt main gets
  // password autosave too.
  const auto prepare = [](webview::Window& built) { return built.with_webview(enable_password_autosave); };
  TRY(prepare(*window));
  if (settings.label == "main") remember_main_window(state, settings, hooks, prepare);

  // Moving the listener into the shared slot keeps it alive after this step returns.
  if (inputs.selection_required && inputs.multi_tenant_active) {
    ASSIGN_OR_RETURN(auto listener, start_focus_listener(app, kSelectorMutexName, kSelectorWindowLabel));
    lock_selector_focus(state.selector_focus, [&](std::optional<FocusListener>& slot) { slot = std::move(listener); });
  }
  mark("vor-launch_backend");

  // Without a target, set-up ends after the window, and no tenant focus listener or backend is
  // started.
  if (!inputs.target) return ok();
  const Tenant target = *inputs.target;
  mark("focus-receiver-begin");
  // If the tenant's focus listener fails to start, set-up returns before any backend launch.
  TRY(start_tenant_focus_listener(app, target.id));
  mark("focus-receiver-ende");
  // The handshake thread that the launch starts awaits the backend; the step ends here.
  return launch_backend(app, state, target, inputs.multi_tenant_active, inputs.port);
}

}  // namespace belvanto
