#pragma once
// What the tests of the tenant start and of the exit road share: the shell's state for a fake
// application, a temporary data root, message boxes answered by a script and recorded, and the
// stand-in backend as the real child of a launch.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_supervision/backend_launch.h"
#include "backend_supervision/shell_state.h"
#include "instance_control/focus_listener.h"
#include "instance_control/instance_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "records/backend_state.h"
#include "support/box_recorder.h"
#include "support/child.h"
#include "support/fake_webview.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "tenant_management/startup_decision.h"

namespace belvanto::test {

inline StartupDecision selector_decision(std::vector<Tenant> tenants) {
  StartupDecision decision;
  decision.view.selectionRequired = true;
  decision.view.tenants = std::move(tenants);
  decision.multi_tenant_active = true;
  return decision;
}

inline void store_instance(ShellState& state, const BackendInstance& instance) {
  (void)state.backend.active.instance.with([&](std::optional<BackendInstance>& slot) { slot = instance; });
}

inline bool backend_record_empty(ShellState& state) {
  const auto empty = state.backend.process.child.with(
      [](std::optional<platform::ChildProcess>& child) { return !child.has_value(); });
  return empty && *empty;
}

// A launch whose spawn step tells the test the backend's process id.
inline LaunchSystem pid_recording_system(std::shared_ptr<std::uint32_t> pid) {
  LaunchSystem system;
  system.spawn = [pid](const platform::SpawnRequest& request) {
    auto child = platform::spawn_suspended(request);
    if (child) *pid = child->pid;
    return child;
  };
  return system;
}

// The handshake's last step brings "main" to the front; only then has its thread let go of the
// application, which a fixture destroys at the end of its test.
inline bool wait_for_hand_over(FakeApplication& app) {
  return wait_until(
      [&] {
        const auto main = app.window("main");
        if (!main) return false;
        const auto commands = main->commands();
        return !commands.empty() && commands.back() == "focus";
      },
      std::chrono::seconds(40));
}

// An isolated environment: a data root of its own, no isolated launch context.
struct MainRoadEnvironment {
  TempDir temp;
  // Named mutexes and events of their own (Linux keeps them in the runtime folder).
  bool runtime_folder = std::filesystem::create_directories(temp / "run");
  ScopedEnv runtime{"XDG_RUNTIME_DIR", platform::path_to_utf8(temp / "run").c_str()};
  ScopedEnv programdata{"PROGRAMDATA", platform::path_to_utf8(temp / "pd").c_str()};
  ScopedEnv xdg{"XDG_DATA_HOME", platform::path_to_utf8(temp / "userdata").c_str()};
  ScopedEnv home{"BELVANTO_HOME", nullptr};
  ScopedEnv port{"BELVANTO_DESKTOP_PORT", nullptr};
  ScopedEnv instance{"BELVANTO_SINGLE_INSTANCE_ID", nullptr};
  ScopedEnv title{"BELVANTO_WINDOW_TITLE", nullptr};
  ScopedEnv request_log{"BELVANTO_DOUBLE_REQUEST_LOG", platform::path_to_utf8(temp / "requests.jsonl").c_str()};
  ScopedEnv backup_status{"BELVANTO_DOUBLE_BACKUP_STATUS", nullptr};
  ScopedEnv mode{"BELVANTO_DOUBLE_MODE", nullptr};
};

}  // namespace belvanto::test
