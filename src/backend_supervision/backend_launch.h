#pragma once
// Starting one tenant's backend: suspended in a kill-on-close job, resumed, released with the
// byte "1" on its standard input, then handed to the handshake thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "context/launch_values.h"
#include "platform/process.h"
#include "records/backend_state.h"
#include "records/records.h"
#include "tenant_management/file_lock_guard.h"
#include "webview/application.h"

namespace belvanto {

// The waits of the handshake; the defaults are the product's, tests shorten them.
struct HandshakeLimits {
  std::chrono::milliseconds ready_wait{30000};     // for the ready line
  int health_tries = 120;                          // authenticated health checks ...
  std::chrono::milliseconds health_pause{250};     // ... this far apart
  std::chrono::milliseconds splash_minimum{1200};  // the splash shows at least this long
};

// What the launch hands to the handshake task, which owns it.
struct HandshakeContext {
  std::stop_token stop;                     // requested when the application is ending
  platform::OwnedHandle output_pipe;        // read end of the backend's standard output
  std::string tenant_home;                  // the value of BELVANTO_HOME
  std::string tenant_id;
  std::string instance_id;                  // 32 lower-case hexadecimal digits
  std::string instance_token;               // the access token
  std::optional<FileLockGuard> coordination_lock;  // released when the handshake ends
  std::uint16_t requested_port = 0;
  HandshakeLimits limits;
};

using HandshakeBody = std::function<void(HandshakeContext)>;

// The job of the suspended backend: "Backend-Job konnte nicht erstellt werden" or
// "Backend-Job konnte nicht zugeordnet werden".
Result<platform::KillOnCloseJob> create_backend_job(const platform::ChildProcess& child);

// Resumes the backend's first thread: "Backend-Threadliste fehlt" or
// "Backend konnte nicht freigegeben werden".
Status resume_backend_thread(const platform::ChildProcess& child);

// The operating-system steps of a launch, replaceable one by one so that tests can make a
// single step fail; the defaults are the real ones.
struct LaunchSystem {
  std::function<Result<std::array<std::uint8_t, 16>>()> id_bytes = random_id_bytes;
  std::function<Result<std::array<std::uint8_t, 32>>()> secret_bytes = random_secret_bytes;
  std::function<Result<platform::ChildProcess>(const platform::SpawnRequest&)> spawn =
      platform::spawn_suspended;
  std::function<Result<platform::KillOnCloseJob>(const platform::ChildProcess&)> create_job =
      create_backend_job;
  std::function<Status(const platform::ChildProcess&)> resume = resume_backend_thread;
};

struct ShellState;

// The launch into state.backend; its handshake runs as a task of app and hands app's windows
// over to the backend.
Status launch_backend(webview::Application& app, ShellState& state, Tenant tenant, bool multi_tenant,
                      std::uint16_t port);

// The launch with its handshake body and its system steps given by the caller; the body runs
// as a task of app.
Status launch_backend_with(webview::AppHandle& app, BackendState& backend, Tenant tenant, bool multi_tenant,
                           std::uint16_t port, const HandshakeBody& handshake, const LaunchSystem& system);

}  // namespace belvanto
