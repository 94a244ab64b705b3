#include "platform/access_rights.h"

#include "platform/child_run.h"

namespace belvanto::platform {

namespace {

// A rights tool that has not ended by then is stuck: the elevated step must end well inside the
// limit its caller waits for it.
constexpr std::chrono::seconds kToolLimit{30};

}  // namespace

Result<std::uint32_t> run_tool(const ToolCommand& command) {
  // The rights tools start nothing of their own: they need no console.
  ASSIGN_OR_RETURN(const auto end,
                   run_child_and_wait({command.program, command.arguments, {}, /*console=*/false}, kToolLimit));
  if (end.timed_out) return fail_win32(kErrorTimeout);
  return end.exit_code;
}

Status run_tool_commands(const std::vector<ToolCommand>& commands) {
  for (const auto& command : commands) {
    const auto code = run_tool(command);
    if (!code) return fail_win32(code.error().code);
    if (*code != 0) return fail_win32(kErrorGenFailure);
  }
  return {};
}

}  // namespace belvanto::platform
