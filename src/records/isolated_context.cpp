/*
 * Reads the four build-test environment variables and decides whether this run is isolated: none
 * set means a normal run, all four set and passing every check give the context, and anything in
 * between is an error. The home must be absolute and end in the build folder followed by the data
 * folder, the port must be a nonzero 16-bit number, and the instance name and title must carry
 * their fixed prefixes.
 */
#include "records/isolated_context.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace belvanto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIncomplete = "Unvollstaendiger Buildtest-Kontext";
constexpr const char* kRootMissing = "Buildtest-Root fehlt";
constexpr const char* kRootNotIsolated = "Buildtest-Root ist nicht isoliert";
constexpr const char* kPortMissing = "Buildtest-Port fehlt";
constexpr const char* kPortInvalid = "Buildtest-Port ist ungueltig";
constexpr const char* kIdentityInvalid = "Buildtest-Kennung ist ungueltig";

// The named parts of the path after its root, without "." and the empty part that a
// trailing separator leaves, so "…/smoke-app-data/" still ends in "smoke-app-data".
std::vector<fs::path> named_components(const fs::path& path) {
  std::vector<fs::path> out;
  // relative_path drops the root, so "C:\x\belvanto-buildtest\smoke-app-data\" gives x,
  // belvanto-buildtest, smoke-app-data, plus an empty part that is skipped.
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The isolated run must keep its data inside "<build folder>/smoke-app-data", never in a
// folder that a real installation could use.
bool is_isolated_home(const fs::path& home) {
  if (!home.is_absolute()) return false;
  const auto parts = named_components(home);
  if (parts.size() < 2) return false;
  return parts[parts.size() - 1] == platform::path_from_utf8(kIsolatedDataFolder) &&
         parts[parts.size() - 2] == platform::path_from_utf8(kIsolatedBuildFolder);
}

}  // namespace

Result<std::optional<IsolatedLaunchContext>> read_isolated_launch_context() {
  const auto home = platform::env_get(kEnvHome);
  const auto port = platform::env_get(kEnvDesktopPort);
  const auto instance = platform::env_get(kEnvSingleInstanceId);
  const auto title = platform::env_get(kEnvWindowTitle);

  // Counting the set variables separates a normal launch (0) from a half-configured one (1 to 3).
  const int set = int(home.has_value()) + int(port.has_value()) + int(instance.has_value()) + int(title.has_value());
  if (set == 0) return std::optional<IsolatedLaunchContext>();
  if (set < 4) return fail(kIncomplete);

  // A variable that is set but has no UTF-8 form fails here like a missing one.
  if (!home->utf8) return fail(kRootMissing);
  const fs::path home_path = platform::path_from_utf8(*home->utf8);
  if (!is_isolated_home(home_path)) return fail(kRootNotIsolated);

  if (!port->utf8) return fail(kPortMissing);
  const auto port_number = parse_unsigned_decimal(*port->utf8, UINT16_MAX, /*allow_plus=*/true);
  if (!port_number) return fail(kPortInvalid);
  // Port zero passes the range parse but is reported as an identity failure, not as a port
  // failure.
  if (*port_number == 0) return fail(kIdentityInvalid);

  if (!instance->utf8 || !instance->utf8->starts_with(kIsolatedInstancePrefix)) return fail(kIdentityInvalid);
  if (!title->utf8 || !title->utf8->starts_with(kIsolatedTitlePrefix)) return fail(kIdentityInvalid);

  return std::optional<IsolatedLaunchContext>(IsolatedLaunchContext{home_path});
}

}  // namespace belvanto
