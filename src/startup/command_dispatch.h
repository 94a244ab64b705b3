#pragma once
// The start page's commands: the page's call is routed by its exact name to the command
// body, whose value or German error text answers the page. The quick commands are answered
// on the UI thread; the long ones run as tasks of the application.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend_supervision/shell_state.h"
#include "common/result.h"
#include "context/command_permissions.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kCommandStartupState = "startup_state";
inline constexpr const char* kCommandRunningTenants = "running_tenants";
inline constexpr const char* kCommandUpdateTenantMetadata = "update_tenant_metadata";
inline constexpr const char* kCommandSelectTenant = "select_tenant";
inline constexpr const char* kCommandCreateTenant = "create_tenant";
inline constexpr const char* kCommandPrepareTenantCoordination = "prepare_tenant_coordination";

// The command handler of the application. True when the call was taken over (answered, or
// handed to a task that answers it); false leaves the rejection "Command <name> not found"
// to the web-view layer.
bool dispatch_ipc_command(webview::Application& app, ShellState& state, webview::CommandCall call);

// The command bridge that the start-up sequence gives the application: every page call meets
// the permission set first. A built-in command of the shell ("<group>:<command>", such as
// "window:close") that the set refuses is rejected with the shell's refusal; every other name
// goes to dispatch_ipc_command. The layer runs no built-in command itself, so one that a set
// allowed would be left to the layer's "not found", as any name the dispatcher does not take.
webview::CommandHandler command_bridge(webview::Application& app, ShellState& state, CommandPermissions permissions);

// One named argument of a call: the value under `key` when it is a JSON string, else the
// argument error naming the argument and the command.
Result<std::string> command_argument(const nlohmann::json& args, std::string_view command, std::string_view key);

inline constexpr const char* kCommandTaskNotStarted = "Befehl konnte nicht gestartet werden";

// The body of a long command: reads its arguments from the call, runs, and answers the call.
using CommandTaskBody = std::function<void(webview::Application&, const webview::CommandCall&)>;

// Hands a long command to the application's command runner (a few workers, joined before the
// application's run ends) and returns true at once. A command the runner does not take (the
// application is ending, or no worker) answers the page with kCommandTaskNotStarted, so no
// call is left pending.
bool run_command_as_task(webview::Application& app, webview::CommandCall call, CommandTaskBody body);

}  // namespace belvanto
