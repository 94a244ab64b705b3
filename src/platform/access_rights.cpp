#include "platform/access_rights.h"

namespace belvanto::platform {

Result<void> run_tool_commands(const std::vector<ToolCommand>& commands) {
  for (const auto& command : commands) {
    const auto code = run_tool(command);
    if (!code) return fail_win32(code.error().code);
    if (*code != 0) return fail_win32(kErrorGenFailure);
  }
  return {};
}

}  // namespace belvanto::platform
