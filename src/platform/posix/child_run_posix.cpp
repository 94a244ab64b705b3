/*
 * Runs a child program with null standard handles and polls waitpid every 10 ms until it ends or
 * the time limit passes. A child that outlives the limit is killed with SIGKILL and reaped, and
 * the result says it timed out.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/child_run.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/launch.h"

namespace belvanto::platform {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

std::uint32_t code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A death by signal reports 128 plus the signal, as shells do, e.g. SIGKILL (9) gives 137; any
  // other status gives 128.
  return static_cast<std::uint32_t>(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace

Result<ChildRunEnd> run_child_and_wait(const ChildRunRequest& request, std::chrono::milliseconds limit) {
  // Its standard handles are the null device: no descriptors given.
  LaunchOptions options;
  options.program = request.program;
  options.arguments = request.arguments;
  options.environment_changes = request.environment_changes;
  ASSIGN_OR_RETURN(const pid_t pid, launch_process(options));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return ChildRunEnd{false, code_of(status)};
    if (got < 0 && errno != EINTR) return fail_errno(errno);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child, retrying on EINTR, so that no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ChildRunEnd{true, 0};
}

}  // namespace belvanto::platform
