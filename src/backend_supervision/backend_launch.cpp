/*
 * Starts one tenant's backend process and hands it to a handshake task. launch_backend_with takes
 * the coordination file lock unless an isolated launch context exists. Inside the backend's
 * process lock it then finds the backend program beside the shell's executable, resolves the
 * tenant root and draws a random id, token and secret. It spawns the program suspended with these
 * values in its environment, puts it into a kill-on-close job, resumes it and writes the release
 * byte. The output pipe, identity and lock then move into a shared HandshakeContext, which a
 * spawned application task passes to the handshake body.
 */
#include "backend_supervision/backend_launch.h"

#include <memory>

#include "backend_supervision/ready_handshake.h"
#include "backend_supervision/shell_state.h"
#include "common/fatal.h"
#include "context/app_configuration.h"
#include "context/window_title.h"
#include "instance_control/running_backend.h"
#include "instance_control/startup_log.h"
#include "platform/fs.h"
#include "records/backend_state.h"
#include "records/data_root.h"
#include "records/isolated_context.h"

namespace belvanto {

namespace {

constexpr const char* kBackendStem = "belvanto-backend";
constexpr const char* kAlreadyStarted = "Ein Mandant wurde bereits gestartet";
constexpr const char* kNoProgramFolder = "Desktop-Programmverzeichnis fehlt";
constexpr const char* kBackendMissing = "Backend fehlt: ";
constexpr const char* kIsolatedOnlyM1 = "Buildtest darf nur M1 verwenden";
constexpr const char* kRootNotCreated = "Bestandsroot konnte nicht angelegt werden";
constexpr const char* kReleaseMissing = "Backendfreigabe fehlt";
constexpr const char* kReleaseFailed = "Backendfreigabe fehlgeschlagen";
constexpr const char* kReadinessMissing = "Backend-Readiness fehlt";

// What the span under the process lock hands on to the handshake.
struct Released {
  // The read end of the backend's standard output, moved out of the stored child.
  platform::OwnedHandle output;
  std::string home;
  std::string instance_id;
  std::string token;
};

using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Gives the value only when the condition holds, so an entry whose flag is off carries no value;
// for example, when(false, "1") is nullopt.
std::optional<std::string> when(bool condition, std::string value) {
  if (!condition) return std::nullopt;
  return value;
}

// Home, tenant id, picker title, instance id, token and secret always carry values. Name, colour
// and the multi-tenant flag are set only with several tenants, the smoke flag only for an isolated
// launch, and the coordination flag only outside isolation when coordination is installed.
std::vector<EnvChange> backend_environment(const Tenant& tenant, bool multi_tenant, bool isolated,
                                           const std::string& home, const std::string& instance_id,
                                           const std::string& token, const std::string& secret) {
  // With several tenants, the title joins the product name, tenant id and tenant name with en
  // dashes; otherwise it is the shell's window title.
  const std::string picker_title =
      multi_tenant ? std::string(kProductName) + " \u2013 " + tenant.id + " \u2013 " + tenant.name : window_title();
  return {
      {"BELVANTO_HOME", home},
      {"BELVANTO_TENANT_ID", tenant.id},
      {"BELVANTO_FOLDER_PICKER_OWNER_TITLE", picker_title},
      {"BELVANTO_INSTANCE_ID", instance_id},
      {"BELVANTO_INSTANCE_TOKEN", token},
      {"BELVANTO_SESSION_SECRET", secret},
      {"BELVANTO_MM_ACTIVE", when(multi_tenant, "1")},
      {"BELVANTO_TENANT_NAME", when(multi_tenant, tenant.name)},
      {"BELVANTO_TENANT_COLOR", when(multi_tenant, tenant.color)},
      {"BELVANTO_SMOKE_CONTEXT", when(isolated, "1")},
      {"BELVANTO_COORDINATION_REQUIRED", when(!isolated && coordination_installed(), "1")},
  };
}

}  // namespace

Status launch_backend(webview::Application& app, ShellState& state, Tenant tenant, bool multi_tenant,
                      std::uint16_t port) {
  // The application and its state outlive every task of the application.
  const HandshakeBody handshake = [&app, &state](HandshakeContext context) {
    run_backend_handshake(std::move(context), app, state);
  };
  return launch_backend_with(app, state.backend, std::move(tenant), multi_tenant, port, handshake, LaunchSystem{});
}

Status launch_backend_with(webview::AppHandle& app, BackendState& backend, Tenant tenant, bool multi_tenant,
                           std::uint16_t port, const HandshakeBody& handshake, const LaunchSystem& system) {
  startup_trace("launch:begin");
  const auto context = read_isolated_launch_context();
  // A failed read of the launch context ends the launch before any lock is taken; a present
  // context marks the launch as isolated.
  TRY(context);
  const bool isolated = context->has_value();

  // Taken before any of the shell's mutexes; it may wait for an elevated creation step.
  std::optional<FileLockGuard> coordination;
  if (!isolated) {
    ASSIGN_OR_RETURN(auto lock, open_coordination_lock());
    coordination = std::move(lock);
  }

  // A failed resume must run stop_backend, which takes the process lock itself: it runs after
  // the span below has released that lock.
  std::optional<std::string> resume_error;
  auto released = backend.process.child.with([&](std::optional<platform::ChildProcess>& stored) -> Result<Released> {
    // A stored child means this state already holds a backend; a second launch is refused without
    // touching it.
    if (stored) return fail(kAlreadyStarted);

    const auto executable = platform::executable_path();
    if (executable.empty()) return fail(platform::win32_text(platform::last_error()));
    const auto program_folder = executable.parent_path();
    if (program_folder.empty()) return fail(kNoProgramFolder);
    const auto program = program_folder / platform::path_from_utf8(platform::executable_file_name(kBackendStem));
    const auto program_meta = platform::metadata_follow(program);
    // A missing entry, or anything other than a regular file after following links, fails with the
    // full path in the text.
    if (!program_meta || program_meta->type != platform::EntryType::file) {
      return fail(kBackendMissing + platform::path_to_utf8(program));
    }

    std::filesystem::path root;
    if (isolated) {
      // An isolated launch serves only tenant M1 and uses the home from the context instead of
      // tenant_root_path.
      if (tenant.id != "M1") return fail(kIsolatedOnlyM1);
      root = (*context)->home;
    } else {
      ASSIGN_OR_RETURN(auto path, tenant_root_path(tenant.id));
      root = std::move(path);
    }
    // Only M1's root is created when absent; roots of other tenants are not created here.
    if (tenant.id == "M1" && !platform::metadata_follow(root)) {
      std::error_code error;
      std::filesystem::create_directories(root, error);
      if (error) return fail(kRootNotCreated);
    }
    ASSIGN_OR_RETURN(auto home, resolve_tenant_root(root));
    set_log_root(home);

    // Three separate draws: 16 bytes become 32 hex digits for the id, and 32 bytes each become 43
    // unpadded base64url characters for the token and the secret. Any failed draw stops the launch
    // before a process exists.
    const auto id_bytes = system.id_bytes();
    if (!id_bytes) return fail(kRandomUnavailable);
    const auto token_bytes = system.secret_bytes();
    if (!token_bytes) return fail(kRandomUnavailable);
    auto secret_bytes = system.secret_bytes();
    if (!secret_bytes) return fail(kRandomUnavailable);
    Released out;
    out.home = home;
    out.instance_id = hex_lower(*id_bytes);
    out.token = base64_url_unpadded(*token_bytes);

    platform::SpawnRequest request;
    request.program = program;
    request.arguments = {"--port", std::to_string(port)};
    // The session secret lives only in this request; nothing keeps it after the spawn.
    request.environment_changes = backend_environment(tenant, multi_tenant, isolated, out.home, out.instance_id,
                                                      out.token, base64_url_unpadded(*secret_bytes));
    // The raw secret bytes are zeroed as soon as their encoded text is in the environment list.
    secret_bytes->fill(0);
    auto spawned = system.spawn(request);
    request.environment_changes.clear();
    if (!spawned) return fail(platform::win32_text(spawned.error().code));
    // From here on the child is stored, so later failures leave a record for stop_backend. The job
    // failure below is the exception, because it cleans up itself.
    stored = std::move(*spawned);

    auto job = system.create_job(*stored);
    // Without a job, the suspended child is terminated with exit code 1, waited for and forgotten,
    // so no backend runs outside a job and a new launch can start.
    if (!job) {
      (void)platform::terminate_process(*stored, 1);
      (void)platform::wait_for_exit(*stored);
      stored.reset();
      return fail(job.error());
    }
    // Only inside the process lock, and released at once. With a damaged job lock the job is
    // dropped, which ends the child; its record stays for the caller's stop_backend.
    const auto kept = backend.job.job.with([&](std::optional<platform::KillOnCloseJob>& slot) { slot = std::move(*job); });
    if (!kept) return fail(kJobLockDamaged);

    startup_trace("backend:prozess-gestartet");
    // A failed resume is noted in resume_error, so that the caller can stop the backend once this
    // span has released the process lock.
    if (auto resumed = system.resume(*stored); !resumed) {
      resume_error = resumed.error().text;
      return fail(resumed.error());
    }

    {
      platform::OwnedHandle input = std::move(stored->stdin_write);
      if (!input) return fail(kReleaseMissing);
      if (!platform::write_all(input, "1")) return fail(kReleaseFailed);
    }  // standard input is closed here in both outcomes
    // A missing output handle fails even though the backend already runs; its record stays for the
    // caller.
    out.output = std::move(stored->stdout_read);
    if (!out.output) return fail(kReadinessMissing);
    return out;
  });

  // A damaged process lock gets its own text; every other failure keeps its text.
  if (!released && released.error().kind == Error::Kind::lock_damaged) return fail(kBackendLockDamaged);
  // This is checked before TRY so that the stop runs outside the process lock and the caller still
  // gets the resume's own text.
  if (resume_error) {
    stop_backend(backend);
    return fail(*resume_error);
  }
  TRY(released);

  HandshakeContext handshake_context;
  handshake_context.output_pipe = std::move(released->output);
  handshake_context.tenant_home = std::move(released->home);
  handshake_context.tenant_id = tenant.id;
  handshake_context.instance_id = std::move(released->instance_id);
  handshake_context.instance_token = std::move(released->token);
  handshake_context.coordination_lock = std::move(coordination);
  handshake_context.requested_port = port;
  // The handshake owns its context; the application asks it to stop and joins it.
  auto owned = std::make_shared<HandshakeContext>(std::move(handshake_context));
  const auto started = app.spawn("backend-handshake", [body = handshake, owned](std::stop_token stop) {
    // The task's stop token goes into the context before the body runs, so the handshake can see
    // the application ending.
    owned->stop = std::move(stop);
    if (body) body(std::move(*owned));
  });
  if (!started) {
    // An application that is ending starts no handshake; its exit road stops the backend.
    if (app.ending()) return ok();
    // A live application that cannot start the handshake task leaves a started backend with no
    // handshake, so the shell ends.
    fatal_error("handshake thread could not be started");
  }
  return ok();
}

}  // namespace belvanto
