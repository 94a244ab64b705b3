#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/elevation.h"
#include "platform/posix/launch.h"

namespace belvanto::platform {

namespace {

constexpr const char* kPkexec = "pkexec";
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

// Root runs the program itself; anyone else asks through pkexec, whose refusal (126, 127) is
// the refused consent. The child's end is polled, so that a child left running past the limit
// stays unobserved as on Windows.
ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& arguments,
                         std::chrono::milliseconds timeout) {
  const bool as_root = ::geteuid() == 0;
  LaunchOptions options;
  options.program = as_root ? program : std::filesystem::path(kPkexec);
  if (!as_root) options.arguments.push_back(program.string());
  options.arguments.push_back(arguments);
  options.search_path = !as_root;
  // pkexec may ask on the shell's terminal: the standard handles are the shell's own.
  options.descriptors = {{0, 0}, {1, 1}, {2, 2}};
  const auto started = launch_process(options);
  if (!started) return {ElevatedOutcome::not_started, 0};
  const pid_t pid = *started;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFEXITED(status)) {
        const auto code = static_cast<std::uint32_t>(WEXITSTATUS(status));
        if (!as_root && (code == 126 || code == 127)) return {ElevatedOutcome::not_started, 0};
        return {ElevatedOutcome::ended, code};
      }
      // Ended by a signal: the code a shell would report for it.
      if (WIFSIGNALED(status)) return {ElevatedOutcome::ended, 128u + static_cast<std::uint32_t>(WTERMSIG(status))};
      return {ElevatedOutcome::status_unreadable, 0};
    }
    if (ended < 0) return {ElevatedOutcome::status_unreadable, 0};
    if (std::chrono::steady_clock::now() >= deadline) return {ElevatedOutcome::timed_out, 0};
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace belvanto::platform
