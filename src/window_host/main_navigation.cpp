#include "window_host/main_navigation.h"

#include <optional>

#include "backend_supervision/close_completion.h"
#include "instance_control/running_backend.h"
#include "web_transport/app_origin.h"
#include "window_host/navigation_policy.h"

namespace belvanto {

namespace {

// What follows the running tenant's origin in the URL; nothing before a handshake succeeded.
std::optional<std::string> rest_after_origin(ActiveInstance& active, const std::string& url) {
  const auto instance = active_instance(active);
  if (!instance) return std::nullopt;
  return strip_app_origin(url, instance->tenant_id);
}

// A navigation that was cancelled for a close whose task cannot start leaves the window open.
void start_close_thread(webview::Application& app) {
  webview::Application* owner = &app;  // joins the task before its run ends
  (void)app.spawn("close-main", [owner](std::stop_token stop) {
    if (!stop.stop_requested()) send_main_window_command(owner);
  });
}

}  // namespace

bool handle_main_navigation(webview::Application& app, ShellState& state, const std::string& url) {
  const auto rest = rest_after_origin(state.backend.active, url);
  if (rest && *rest == kLogoutExitAction && multi_tenant_active(state.selection)) {
    start_close_thread(app);
    return false;
  }
  if (rest && (*rest == kRestartAction || *rest == kTenantListAction)) {
    state.restart.restart_requested.exchange(true);
    state.restart.selector_requested.exchange(*rest == kTenantListAction);
    start_close_thread(app);
    return false;
  }
  return navigation_allowed(state.backend.active, url);
}

void send_main_window_command(webview::Application* app) {
  if (const auto main = app->get_window("main")) (void)main->close();
}

}  // namespace belvanto
