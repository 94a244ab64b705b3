#pragma once
// The permission set of page-to-native commands. It is empty: no page is granted any of the
// web-view shell's built-in commands, and the program's own commands are not subject to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belvanto {

// One permission manifest of the web-view shell: a command group and the permissions it defines.
struct PermissionManifest {
  std::string group;
  std::vector<std::string> permissions;
};

struct CommandPermissions {
  // The shell's own manifests: the default set, the built-in command groups and the
  // shell-integration component.
  std::vector<PermissionManifest> manifests;
  // The resolution: all empty.
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> command_scopes;
  std::vector<std::string> global_scopes;
  std::optional<PermissionManifest> program_manifest;
};

// Built-in commands of the shell are named "<group>:<command>", with a group of the manifests
// (for example "window:close" or "shell-integration:open"); every other name belongs to the
// program's dispatcher.
inline constexpr char kBuiltinCommandSeparator = ':';
inline constexpr std::string_view kShellIntegrationGroup = "shell-integration";

enum class CommandRoute {
  refused,  // a built-in command the permission set does not allow: the bridge rejects the call
  builtin,  // a built-in command the permission set allows: the shell runs it itself
  program,  // handed to the program's dispatcher, which answers or leaves it "not found"
};

CommandPermissions empty_command_permissions();

CommandRoute route_command(const CommandPermissions& permissions, std::string_view command);

// The bridge's rejection of a refused built-in command.
std::string command_refused_text(std::string_view command);

}  // namespace belvanto
