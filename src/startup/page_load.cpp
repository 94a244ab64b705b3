#include "startup/page_load.h"

#include <nlohmann/json.hpp>

#include "backend_supervision/backend_http.h"
#include "instance_control/running_backend.h"
#include "instance_control/startup_log.h"
#include "platform/file_write.h"
#include "platform/relaunch.h"
#include "records/data_root.h"
#include "records/isolated_context.h"
#include "web_transport/app_origin.h"
#include "web_transport/transport_failure.h"

namespace belvanto {

namespace {

constexpr const char* kStageTransport = "Mandantenvermittlung";
constexpr const char* kStageSmoke = "Build-Smoke";
constexpr const char* kSmokeFailed = "Backendseite oder Backupnachweis konnte nicht bestätigt werden";

// The record goes in through a new temporary file beside it, written whole and flushed, and one
// replace, so that a reader that waits for the file sees either none or the whole record.
bool replace_whole_file(const std::filesystem::path& path, const std::string& content) {
  auto temp = path;
  temp += "." + std::to_string(platform::current_process_id()) + ".tmp";
  (void)platform::remove_file(temp);  // one left by an ended process of the same id
  bool replaced = false;
  if (auto file = platform::create_new_file(temp)) {
    replaced = file->write_all(content) && file->flush();
    file->close();
    replaced = replaced && replace_file_atomically(temp, path);
  }
  if (!replaced) (void)platform::remove_file(temp);
  return replaced;
}

}  // namespace

std::string serialize_isolated_run_result(const IsolatedRunResult& result) {
  nlohmann::ordered_json value;
  value["backend_page_loaded"] = result.backend_page_loaded;
  value["backend_pid"] = result.backend_pid;
  value["backup_ok"] = result.backup_ok;
  value["health_authenticated"] = result.health_authenticated;
  value["instance_id"] = result.instance_id;
  value["port"] = result.port;
  value["schema"] = result.schema;
  value["shell_pid"] = result.shell_pid;
  return value.dump();
}

void handle_page_load(const PageLoadContext& context, webview::Window& window, const webview::PageLoadEvent& event) {
  const bool finished = event.kind == webview::PageLoadKind::finished;
  if (context.selection_required && window.label() == "selector" && finished) {
    (void)window.show();
    (void)window.set_focus();
    return;
  }
  webview::Application& app = *context.app;
  ShellState& state = *context.state;
  auto instance = active_instance(state.backend.active);
  if (!instance) return;
  if (!finished || !strip_app_origin(event.url, instance->tenant_id)) return;
  if (!context.first_load_pending->exchange(false)) return;
  // The reaction waits on the backend (the backup of the isolated run) and may show a box: it
  // runs off the UI thread. Nothing when the application is ending already. The application
  // joins the work before its run ends, so the work may hold on to it and the state.
  (void)app.run_off_ui([&app, &state, instance = std::move(*instance),
                        window = window.shared_from_this()](std::stop_token stop) {
    react_to_first_tenant_page(app, state, instance, *window, stop);
  });
}

void react_to_first_tenant_page(webview::AppHandle& app, ShellState& state, const BackendInstance& instance,
                                webview::Window& window, const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  if (transport_failed(state.transport)) {
    report_startup_failure(app, state.backend, instance.root, kStageTransport,
                           take_transport_failure_text(state.transport));
    return;
  }
  (void)window.show();
  (void)window.set_focus();

  const auto isolated = read_isolated_launch_context();
  if (!isolated || !isolated->has_value()) return;

  const auto body = backend_request(instance, "POST", "/internal/desktop/backup-before-exit", 120);
  // An application ending meanwhile stopped the backend: that failure is not the start's.
  if (stop.stop_requested()) return;
  IsolatedRunResult result;
  result.backend_pid = instance.pid;
  result.backup_ok = body && body_confirms_ok(*body);
  result.instance_id = instance.instance_id;
  result.port = instance.port;
  result.shell_pid = platform::current_process_id();
  if (result.backup_ok &&
      replace_whole_file((*isolated)->home / kIsolatedRunResultFile, serialize_isolated_run_result(result))) {
    return;
  }
  report_startup_failure(app, state.backend, instance.root, kStageSmoke, kSmokeFailed);
}

std::function<void(webview::Window&, const webview::PageLoadEvent&)> page_load_hook(webview::Application& app,
                                                                                     ShellState& state,
                                                                                     bool selection_required) {
  PageLoadContext context{&app, &state, selection_required, std::make_shared<std::atomic<bool>>(true)};
  return [context](webview::Window& window, const webview::PageLoadEvent& event) {
    handle_page_load(context, window, event);
  };
}

}  // namespace belvanto
