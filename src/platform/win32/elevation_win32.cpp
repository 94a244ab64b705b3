/*
 * Starts a program through the shell's runas verb, which asks the user to consent to elevation. It
 * then waits for the program and reports how it ended.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& arguments,
                         std::chrono::milliseconds timeout) {
  const std::wstring file = program.native();
  const std::wstring parameters = widen(arguments);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;  // the process handle comes back
  info.hwnd = nullptr;                   // the consent prompt has no owner window
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  // A refused prompt or a failed start gives not_started; the process handle is needed in order to
  // wait.
  if (!ShellExecuteExW(&info) || info.hProcess == nullptr) return {ElevatedOutcome::not_started, 0};
  const DWORD waited = WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count()));
  DWORD code = 0;
  const BOOL read = GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  // The exit code is read before the timeout check so that the handle is closed in one place.
  // After a timeout the child is left running and the reported code is 0.
  if (waited != WAIT_OBJECT_0) return {ElevatedOutcome::timed_out, 0};
  if (!read) return {ElevatedOutcome::status_unreadable, 0};
  return {ElevatedOutcome::ended, static_cast<std::uint32_t>(code)};
}

}  // namespace belvanto::platform
