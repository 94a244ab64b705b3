#include "startup/command_dispatch.h"

#include <exception>
#include <memory>

#include "common/fatal.h"
#include "platform/elevation.h"
#include "records/records.h"
#include "startup/select_tenant.h"
#include "tenant_management/creation_commands.h"
#include "tenant_management/startup_decision.h"
#include "tenant_management/startup_state_commands.h"
#include "tenant_management/tenant_metadata_command.h"

namespace belvanto {

namespace {

using webview::CommandCall;

template <typename T, typename Write>
void answer(const CommandCall& call, const Result<T>& result, Write write) {
  if (result) {
    call.reply->resolve(write(*result));
  } else {
    call.reply->reject(result.error().text);
  }
}

ElevatedRunner elevated_runner() {
  return [](const std::string& arguments, const std::string& purpose) {
    return platform::run_elevated(arguments, purpose);
  };
}

void run_startup_state(StartupSelection& selection, const CommandCall& call) {
  nlohmann::json view = startup_state(selection);
  // The selection is the selector window's: in any other window (the tenant window while its
  // backend starts) the start page stays the splash.
  if (call.window != "selector") view["selectionRequired"] = false;
  call.reply->resolve(std::move(view));
}

void run_running_tenants(StartupSelection& selection, const CommandCall& call) {
  answer(call, running_tenants(selection), [](const std::vector<std::string>& ids) { return nlohmann::json(ids); });
}

void run_update_tenant_metadata(StartupSelection& selection, const CommandCall& call) {
  auto id = command_argument(call.args, kCommandUpdateTenantMetadata, "id");
  if (!id) return call.reply->reject(id.error().text);
  auto name = command_argument(call.args, kCommandUpdateTenantMetadata, "name");
  if (!name) return call.reply->reject(name.error().text);
  auto color = command_argument(call.args, kCommandUpdateTenantMetadata, "color");
  if (!color) return call.reply->reject(color.error().text);
  answer(call, update_tenant_metadata(selection, *id, *name, *color),
         [](const Tenant& tenant) { return nlohmann::json::parse(write_tenant_json(tenant)); });
}

}  // namespace

Result<std::string> command_argument(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const std::string name(key);
  if (args.is_object()) {
    const auto found = args.find(name);
    if (found != args.end() && found->is_string()) return found->get<std::string>();
  }
  return fail("invalid args `" + name + "` for command `" + std::string(command) + "`: expected a string");
}

bool run_command_as_task(webview::Application& app, webview::CommandCall call, CommandTaskBody body) {
  webview::Application* owner = &app;  // stops and joins its runners before its run ends
  auto reply = call.reply;
  // The command runner, not the page requests': a command may wait minutes for an elevated step
  // and must neither hold up nor wait behind the pages' requests.
  const bool started = app.commands().post([owner, call = std::move(call), body = std::move(body)](std::stop_token stop) {
    // Queued while the application began to end: the page goes with it.
    if (stop.stop_requested()) return;
    // A fatal error inside a command body ends the task without an answer; the text is on
    // standard error already, and the shared value it held stays damaged.
    try {
      body(*owner, call);
    } catch (const std::exception&) {
    }
  });
  if (!started) reply->reject(kCommandTaskNotStarted);
  return true;
}

webview::CommandHandler command_bridge(webview::Application& app, ShellState& state, CommandPermissions permissions) {
  // The handler lives in the application and ends with it; the state outlives both.
  webview::Application* owner = &app;
  ShellState* shared = &state;
  return [owner, shared, permissions = std::move(permissions)](CommandCall call) {
    switch (route_command(permissions, call.name)) {
      case CommandRoute::refused:
        call.reply->reject(command_refused_text(call.name));
        return true;
      case CommandRoute::builtin:
        return false;
      case CommandRoute::program:
        break;
    }
    return dispatch_ipc_command(*owner, *shared, std::move(call));
  };
}

bool dispatch_ipc_command(webview::Application& app, ShellState& state, webview::CommandCall call) {
  ShellState* shared = &state;  // outlives every task of the application
  const std::string_view name = call.name;
  // First by length, then by the exact bytes: neither a prefix nor another case matches.
  switch (name.size()) {
    case 13:
      if (name == kCommandStartupState) {
        run_startup_state(state.selection, call);
        return true;
      }
      if (name == kCommandSelectTenant) {
        const auto id = command_argument(call.args, kCommandSelectTenant, "id");
        if (!id) {
          call.reply->reject(id.error().text);
          return true;
        }
        return run_command_as_task(app, std::move(call), [shared, id = *id](webview::Application& owner, const CommandCall& c) {
          const Status selected = select_tenant(owner, *shared, id);
          if (selected) {
            c.reply->resolve(nullptr);
          } else {
            c.reply->reject(selected.error().text);
          }
        });
      }
      if (name == kCommandCreateTenant) {
        return run_command_as_task(app, std::move(call), [shared](webview::Application&, const CommandCall& c) {
          answer(c, create_tenant(shared->selection, elevated_runner()),
                 [](const std::string& id) { return nlohmann::json(id); });
        });
      }
      return false;
    case 15:
      if (name == kCommandRunningTenants) {
        run_running_tenants(state.selection, call);
        return true;
      }
      return false;
    case 22:
      if (name == kCommandUpdateTenantMetadata) {
        run_update_tenant_metadata(state.selection, call);
        return true;
      }
      return false;
    case 27:
      if (name == kCommandPrepareTenantCoordination) {
        return run_command_as_task(app, std::move(call), [shared](webview::Application&, const CommandCall& c) {
          answer(c, prepare_tenant_coordination(shared->selection, elevated_runner()),
                 [](const nlohmann::json& value) { return value; });
        });
      }
      return false;
    default:
      return false;
  }
}

}  // namespace belvanto
