/*
 * Starts a program as an independent process and lets a process take the foreground.
 */
#include <windows.h>

#include "platform/relaunch.h"
#include "platform/win32/command_line.h"
#include "platform/win32/create_process.h"

namespace belvanto::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

Result<std::uint32_t> start_detached_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  std::wstring cmd = command_line(program.native(), arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited, no flags are set and a null environment passes on the shell's own,
  // so the new process shares no pipes with the shell.
  if (!create_process(program.c_str(), cmd.data(), FALSE, 0, nullptr, &si, &pi)) {
    return fail_win32(last_error());
  }
  const DWORD pid = GetProcessId(pi.hProcess);
  CloseHandle(pi.hThread);
  // Both handles are closed at once; the shell keeps only the pid.
  CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pid);
}

// The result is ignored; the call lets the process with that pid bring its window to the front.
void allow_foreground_for(std::uint32_t pid) { (void)AllowSetForegroundWindow(static_cast<DWORD>(pid)); }

}  // namespace belvanto::platform
