#include "platform/access_rights.h"

namespace belvanto::platform {

SysResult<void> run_tool_commands(const std::vector<ToolCommand>& commands) {
  for (const auto& command : commands) {
    const auto code = run_tool(command);
    if (!code) return sys_fail(code.error());
    if (*code != 0) return sys_fail(kErrorGenFailure);
  }
  return {};
}

}  // namespace belvanto::platform
