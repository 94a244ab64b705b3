#include "startup/select_tenant.h"

#include "startup/setup_app.h"

#include <mutex>

#include "backend_supervision/backend_launch.h"
#include "backend_supervision/close_completion.h"
#include "backend_supervision/ready_handshake.h"
#include "context/app_configuration.h"
#include "instance_control/focus_listener.h"
#include "instance_control/instance_lock.h"
#include "instance_control/running_backend.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "records/backend_state.h"
#include "tenant_management/startup_decision.h"
#include "window_host/download_handler.h"
#include "window_host/main_navigation.h"
#include "window_host/new_window.h"
#include "window_host/password_autosave.h"

namespace belvanto {

namespace {

struct Chosen {
  Tenant tenant;
  bool multi_tenant = false;
};

// The listed tenant of that id and whether several tenants are in use, while the selection is
// still asked for. The lock of the held decision is taken only here.
Result<Chosen> choose_listed_tenant(StartupSelection& selection, const std::string& id) {
  auto chosen = selection.with([&](StartupDecision& decision) -> Result<Chosen> {
    if (!decision.view.selectionRequired) return fail(kSelectionNotActive);
    for (const Tenant& tenant : decision.view.tenants) {
      if (tenant.id == id) return Chosen{tenant, decision.multi_tenant_active};
    }
    return fail(kTenantNotListed);
  });
  if (!chosen && chosen.error().kind == Error::Kind::lock_damaged) return fail(kSelectionLockDamaged);
  return chosen;
}

// The first window template of the application context, as the web-view layer takes it.
Result<webview::WindowTemplate> main_window_template(const AppConfiguration& config) {
  if (config.windows.empty()) return fail(kMainWindowConfigMissing);
  return layer_window_template(config.windows.front());
}

// Starts the chosen tenant in its window: password autosave on, the backend launched, the
// tenant's focus listener started.
Status launch_selected_tenant(webview::Application& app, ShellState& state, webview::Window& window,
                              const Tenant& tenant, bool multi_tenant) {
  TRY(window.with_webview(enable_password_autosave));
  if (auto launched = launch_backend(app, state, tenant, multi_tenant, 0); !launched) return launched;
  return start_tenant_focus_listener(app, tenant.id);
}

// One selection at a time in this process.
std::mutex& selection_in_flight() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<std::filesystem::path> tenant_web_data_folder(const std::string& id) {
  const auto roaming = platform::roaming_app_data_folder();
  if (!roaming) return fail(kAppDataFolderMissing);
  return *roaming / kAppIdentifier / "tenants" / platform::path_from_utf8(id);
}

Status select_tenant(webview::Application& app, ShellState& state, const std::string& id) {
  std::lock_guard one_at_a_time(selection_in_flight());

  ASSIGN_OR_RETURN(auto chosen, choose_listed_tenant(state.selection, id));
  if (app.get_window("main")) return fail(kTenantStartRunning);

  ASSIGN_OR_RETURN(auto lock, acquire_tenant_instance_lock(id));
  if (!lock.has_value()) {
    // The other process was signalled and brings its window to the front; this one ends.
    (void)app.request_exit(0);
    return ok();
  }
  InstanceLock held = std::move(*lock);

  ASSIGN_OR_RETURN(const auto data_folder, tenant_web_data_folder(id));
  ASSIGN_OR_RETURN(auto tpl, main_window_template(state.configuration));
  tpl.label = "main";
  tpl.url = kStartPage;
  tpl.title = std::string(kProductName) + " \u2013 " + id + " \u2013 " + chosen.tenant.name;
  tpl.data_folder = data_folder;

  webview::WindowHooks hooks;
  hooks.on_navigation = [&app, &state](webview::Window&, const std::string& url) {
    return handle_main_navigation(app, state, url);
  };
  auto downloads = [&app, &state](webview::Window&, webview::DownloadEvent& event) {
    return on_download_requested(app, state.backend.active, event);
  };
  hooks.on_download = downloads;
  hooks.on_page_back = [&state](webview::Window& window, const std::string& why) {
    bring_page_back(state, window, kStartPage, why);
  };
  TenantNewWindowContext popups{&app, &state.backend.active, &state.transport, data_folder, downloads};
  hooks.on_new_window = [popups](webview::Window&, const webview::NewWindowRequest& request) {
    return handle_new_window(popups, request);
  };
  const webview::WindowHooks kept_hooks = hooks;
  auto window = app.build_window(tpl, std::move(hooks));
  TRY(window);
  remember_main_window(state, tpl, kept_hooks);

  if (auto launched = launch_selected_tenant(app, state, **window, chosen.tenant, chosen.multi_tenant); !launched) {
    // Only what this call built is undone: the serialisation above keeps any other
    // selection from having started a backend or a window meanwhile.
    stop_backend(state.backend);
    (void)(*window)->destroy();
    held.reset();
    return fail(launched.error());
  }
  // The tenant stays marked as open for the life of the process.
  (void)held.release();
  return ok();
}

}  // namespace belvanto
