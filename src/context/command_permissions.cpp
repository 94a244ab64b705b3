/*
 * Builds the shell's permission set and routes each page command by its name. route_command splits
 * the name at its first ':' and treats the part before it as a built-in group only when a manifest
 * carries that group; any other name goes to the program's dispatcher.
 */
#include "context/command_permissions.h"

#include <algorithm>

namespace belvanto {

CommandPermissions empty_command_permissions() {
  CommandPermissions permissions;
  permissions.manifests = {
      {"default", {}}, {"app", {}},  {"event", {}},   {"image", {}},  {"menu", {}},
      {"path", {}},    {"resources", {}}, {"tray", {}}, {"webview", {}}, {"window", {}},
      {std::string(kShellIntegrationGroup),
       {"allow-run", "deny-run", "allow-start", "deny-start", "allow-stop", "deny-stop", "allow-write-stdin",
        "deny-write-stdin", "allow-open-address", "deny-open-address"}},
  };
  return permissions;
}

CommandRoute route_command(const CommandPermissions& permissions, std::string_view command) {
  // Only the first ':' counts: "window:set:title" has the group "window", while "save" has no
  // group and goes to the program.
  const auto separator = command.find(kBuiltinCommandSeparator);
  if (separator == std::string_view::npos) return CommandRoute::program;
  const std::string_view group = command.substr(0, separator);
  const bool builtin = std::any_of(permissions.manifests.begin(), permissions.manifests.end(),
                                   [&](const PermissionManifest& manifest) { return manifest.group == group; });
  if (!builtin) return CommandRoute::program;
  const auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), command) != names.end();
  };
  // Denial wins over allowance; with the empty lists from empty_command_permissions,
  // "window:close" is not on the allowed list and is refused.
  if (listed(permissions.denied_commands) || !listed(permissions.allowed_commands)) return CommandRoute::refused;
  return CommandRoute::builtin;
}

std::string command_refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed";
}

}  // namespace belvanto
