#include "startup/startup_sequence.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/shell_state.h"
#include "common/switches.h"
#include "context/context_handover.h"
#include "context/embedded_assets.h"
#include "instance_control/focus_listener.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "records/backend_state.h"
#include "records/data_root.h"
#include "records/isolated_context.h"
#include "startup/command_dispatch.h"
#include "startup/setup_app.h"
#include "tenant_management/startup_decision.h"
#include "webview/application.h"
#include "window_host/run_events.h"

namespace belvanto {

namespace {

constexpr int kTenantLockAttemptsOnRestart = 50;
constexpr auto kTenantLockPause = std::chrono::milliseconds(200);
constexpr const char* kAppBuildFailed = "error while building Belvanto desktop app";
constexpr const char* kInstanceLockStage = "Instanzsperre";
constexpr const char* kContextBuildFailed = "Der generierte Anwendungskontext konnte nicht erstellt werden: ";

void write_stderr_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A fatal error of the sequence: its text and the underlying failure on standard error.
int fatal_exit(const std::string& text, const std::string& detail) {
  write_stderr_line(text + ": " + detail);
  return 101;
}

// The tenant's lock for a direct start: held (kept for the life of the process), given way
// (another process holds the tenant and was signalled), or the lock's error.
Result<std::optional<InstanceLock>> take_tenant_lock(const std::string& tenant_id, bool restart) {
  const int attempts = restart ? kTenantLockAttemptsOnRestart : 1;
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(auto lock, acquire_tenant_instance_lock(tenant_id));
    if (lock) return lock;
    if (attempt >= attempts) return std::optional<InstanceLock>{};
    std::this_thread::sleep_for(kTenantLockPause);
  }
}

// A lock that cannot be taken ends the start as a failed start: the windowed product has no
// console, so a line on standard error alone would leave the user with nothing at all. The log
// line goes to the home of the tenant being started, for the selector to that of tenant M1; the
// isolated run's tenant lives in its own home and never touches the machine's data root.
int instance_lock_failure(const std::optional<Tenant>& target, const std::string& message) {
  write_stderr_line(message);
  if (const auto context = read_isolated_launch_context(); context && *context) {
    report_startup_failure_before_app(platform::path_to_utf8((*context)->home), FailureHome::make, kInstanceLockStage,
                                      message);
    return 1;
  }
  auto home = tenant_root_path(target ? target->id : "M1");
  if (!home) home = tenant_root_path("M1");
  report_startup_failure_before_app(home ? platform::path_to_utf8(*home) : std::string(), FailureHome::existing_only,
                                    kInstanceLockStage, message);
  return 1;
}

// The layer serves expanded bodies; the configuration keeps them as the build stored them.
std::optional<webview::AssetTable> layer_assets(const EmbeddedAssets& table) {
  webview::AssetTable assets;
  for (const EmbeddedAsset& entry : table.entries) {
    auto served = serve_asset(table, entry.key);
    if (!served) return std::nullopt;
    std::string type = entry.mime_type;
    for (const auto& [name, value] : served->headers) {
      if (name == "Content-Type") type = value;
    }
    assets.assets.push_back({entry.key, type, std::move(served->body)});
  }
  return assets;
}

// The web data of the first window: the web view's default folder, which the shell keeps in
// the user's application-data folder of the application; the layer chooses one of its own
// when that folder cannot be determined.
std::filesystem::path default_web_data_folder(const AppConfiguration& config) {
  auto base = platform::roaming_app_data_folder();
  if (!base) return {};
  return *base / config.package.identifier / "webview";
}

}  // namespace

int run_startup_sequence(const std::vector<std::string>& args, std::uint16_t port, const std::string& title) {
  startup_trace("startup::decide-begin");
  StartupDecision decision = decide_startup();
  startup_trace("startup::decide-ende");

  const bool selection_required = decision.view.selectionRequired;
  const bool multi_tenant_active = decision.multi_tenant_active;
  const std::optional<Tenant> target = decision.target;

  // Held until the process ends; never closed before.
  std::optional<InstanceLock> tenant_lock;
  if (target) {
    auto taken = take_tenant_lock(target->id, has_switch(args, kSwitchRestart));
    if (!taken) return instance_lock_failure(target, taken.error().text);
    if (!*taken) return 0;
    tenant_lock = std::move(*taken);
  }

  std::optional<InstanceLock> selector_lock;
  if (selection_required && multi_tenant_active) {
    auto taken = acquire_instance_lock(kSelectorMutexName);
    if (!taken) {
      // Nobody is to give way to a process that only shows why it cannot start.
      tenant_lock.reset();
      return instance_lock_failure(target, taken.error().text);
    }
    if (!*taken) return 0;  // the tenant lock, if any, closes on the way out
    selector_lock = std::move(*taken);
  }

  // The layer takes its assets when it is made, so the context is built first; nothing else
  // has happened by then that the order would change.
  auto config = build_context_on_thread();
  if (!config) {
    if (config.error().kind == Error::Kind::not_started) {
      return fatal_exit(kContextThreadNotCreated, config.error().text);
    }
    write_stderr_line(kContextBuildFailed + config.error().text);
    return 101;
  }
  auto assets = layer_assets(config->assets);
  if (!assets) return fatal_exit(kAppBuildFailed, "eingebettete Startseite ist nicht lesbar");

  const std::filesystem::path web_data_folder = default_web_data_folder(*config);

  // The shell's state outlives the application: every task and window of the application may
  // hold a reference to it, and the application joins its tasks before it goes. The tenant
  // selection builds its window from the same configuration.
  ShellState state(std::move(decision), std::move(*config));
  if (selector_lock) {
    static_cast<void>(state.selector.lock.with([&](std::optional<InstanceLock>& slot) { slot = std::move(selector_lock); }));
  }

  std::unique_ptr<webview::Application> app = webview::make_application(
      {std::move(*assets), web_data_folder, state.configuration.package.product_name});

  app->set_command_handler(command_bridge(*app, state, state.configuration.permissions));
  SetupInputs inputs{title, target, port, selection_required, multi_tenant_active};
  app->set_setup([&state, inputs](webview::Application& application) {
    return setup_app(application, state, state.configuration.windows, inputs);
  });

  startup_trace(std::string(kShellMarkPrefix) + "app-gebaut");
  // An exception out of the loop (a fatal error on the UI thread, such as a damaged lock in the
  // set-up step) ends the process as main's fatal error, as one before the loop does.
  return app->run(run_event_callback(state));
}

}  // namespace belvanto
