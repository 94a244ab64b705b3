#pragma once
// The shell's command-line switches, each spelled once: the process entry reads them, the
// start-up sequence reads the restart switch, and the relaunch passes them on.
#include <string>
#include <string_view>
#include <vector>

namespace belvanto {

// A relaunch after the backend's restart action; the tenant lock is then waited for.
inline constexpr const char* kSwitchRestart = "--neustart";
// Passed with the restart switch when the tenant list was asked for.
inline constexpr const char* kSwitchTenantList = "--mandantenauswahl";
// The elevated modes, each the process's only argument.
inline constexpr const char* kSwitchPrepareCoordination = "--prepare-coordination";
inline constexpr const char* kSwitchTenantCreatePrepare = "--tenant-create-prepare";
inline constexpr const char* kSwitchTenantCreatePublish = "--tenant-create-publish";

// True when an argument after the program path is exactly `name` (same case, same length).
bool has_switch(const std::vector<std::string>& args, std::string_view name);

}  // namespace belvanto
