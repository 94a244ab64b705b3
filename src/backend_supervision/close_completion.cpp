#include "backend_supervision/close_completion.h"

#include <optional>

#include "common/switches.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/relaunch.h"
#include "records/backend_state.h"
#include "records/isolated_context.h"
#include "tenant_management/startup_decision.h"
#include "web_transport/app_origin.h"
#include "window_host/navigation_policy.h"

namespace belvanto {

std::atomic<bool> restart_requested{false};
std::atomic<bool> selector_requested{false};

namespace {

// Multi-tenant operation as the held decision says; a damaged lock counts as off.
bool multi_tenant_active(webview::AppHandle& app) {
  const auto selection = app.state().get<StartupSelection>();
  if (!selection) return false;
  const auto active = selection->with([](StartupDecision& decision) { return decision.multi_tenant_active; });
  return active && *active;
}

// What follows the running tenant's origin in the URL; nothing before a handshake succeeded.
std::optional<std::string> rest_after_origin(webview::AppHandle& app, const std::string& url) {
  const auto instance = active_instance(app);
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

bool valid_isolated_context() {
  const auto context = read_isolated_launch_context();
  return context && context->has_value();
}

bool single_instance_variable_set() { return platform::env_get(kEnvSingleInstanceId).has_value(); }

void relaunch(webview::Application& app, bool restart, const RelaunchSystem& system) {
  std::vector<std::string> arguments;
  if (restart) {
    arguments.emplace_back(kSwitchRestart);
    if (selector_requested.load()) arguments.emplace_back(kSwitchTenantList);
  }
  bool started = false;
  const auto program = system.executable();
  if (!program.empty()) {
    if (const auto pid = system.start(program, arguments)) {
      system.allow_foreground(*pid);
      started = true;
    }
  }
  if (const auto main = app.get_window("main")) (void)main->hide();
  if (!started) show_app_message(restart ? kRestartFailed : kSelectorReopenFailed, true);
  (void)app.request_exit(0);
}

}  // namespace

bool handle_main_navigation(webview::Application& app, const std::string& url) {
  const auto rest = rest_after_origin(app, url);
  if (rest && *rest == kLogoutExitAction && multi_tenant_active(app)) {
    start_close_thread(app);
    return false;
  }
  if (rest && (*rest == kRestartAction || *rest == kTenantListAction)) {
    restart_requested.exchange(true);
    selector_requested.exchange(*rest == kTenantListAction);
    start_close_thread(app);
    return false;
  }
  return navigation_allowed(app, url);
}

void send_main_window_command(webview::Application* app) {
  if (const auto main = app->get_window("main")) (void)main->close();
}

RelaunchSystem real_relaunch_system() {
  return RelaunchSystem{platform::executable_path, platform::start_detached_process, platform::allow_foreground_for};
}

void on_window_closed(webview::Application& app, const std::string& label) {
  on_window_closed_with(app, label, real_relaunch_system());
}

void on_window_closed_with(webview::Application& app, const std::string& label, const RelaunchSystem& system) {
  // Every branch ends the application: the work still running (a handshake waiting for its
  // backend) learns it before the backend goes, so it reads the stop as an end, not a failure.
  app.request_task_stop();
  const bool standalone = valid_isolated_context() || single_instance_variable_set();
  if (label == "main" && restart_requested.load() && !standalone) {
    stop_backend(app);
    relaunch(app, true, system);
    return;
  }
  if (label == "main" && multi_tenant_active(app) && active_instance(app).has_value() && !standalone) {
    stop_backend(app);
    relaunch(app, false, system);
    return;
  }
  stop_backend(app);
  (void)app.request_exit(0);
}

void show_app_message(const std::string& text, bool error) {
  (void)platform::show_message_box(kAppMessageCaption, text,
                                   platform::kMbOk | (error ? platform::kMbIconError : platform::kMbIconInformation));
}

}  // namespace belvanto
