#pragma once
// The isolated launch context ("Buildtest"): four environment variables that together give a
// self-contained run its own data folder, port, instance name and window title. Read afresh
// from the environment by every caller.
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace belvanto {

// The one fixed name of the build folder that must hold the isolated data folder.
inline constexpr const char* kIsolatedBuildFolder = "belvanto-buildtest";
// The isolated data folder's own name inside the build folder.
inline constexpr const char* kIsolatedDataFolder = "smoke-app-data";

inline constexpr const char* kEnvHome = "BELVANTO_HOME";
inline constexpr const char* kEnvDesktopPort = "BELVANTO_DESKTOP_PORT";
inline constexpr const char* kEnvSingleInstanceId = "BELVANTO_SINGLE_INSTANCE_ID";
inline constexpr const char* kEnvWindowTitle = "BELVANTO_WINDOW_TITLE";

inline constexpr const char* kIsolatedInstancePrefix = "Local\\Norvane.Belvanto.build-test.";
inline constexpr const char* kIsolatedTitlePrefix = "Belvanto Buildtest (";

struct IsolatedLaunchContext {
  std::filesystem::path home;  // the value of BELVANTO_HOME, unchanged
  bool operator==(const IsolatedLaunchContext&) const = default;
};

// No context (none of the four variables set), the context, or the first failing check's
// German text. No side effects.
Result<std::optional<IsolatedLaunchContext>> read_isolated_launch_context();

}  // namespace belvanto
