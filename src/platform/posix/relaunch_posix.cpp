#include <unistd.h>

#include "platform/posix/launch.h"
#include "platform/relaunch.h"

namespace belvanto::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::uint32_t> start_detached_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  // Nothing of the shell but the three standard handles: above all no lock descriptor, which
  // would keep the shell's named mutexes alive in the new copy. The new shell carries a marker
  // of its own; this shell's guard must never take it for ours.
  LaunchOptions options;
  options.program = program;
  options.arguments = arguments;
  options.descriptors = {{0, 0}, {1, 1}, {2, 2}};
  options.tie = ChildTie::detached;
  ASSIGN_OR_RETURN(const pid_t pid, launch_process(options));
  return static_cast<std::uint32_t>(pid);
}

void allow_foreground_for(std::uint32_t) {}

}  // namespace belvanto::platform
