/*
 * Runs a child program with all three standard streams on the null device. It waits up to a time
 * limit and reports either a timeout or the child's exit code. Only the null-device handle is
 * passed on, through an attribute list, so no other inheritable handle of the process reaches the
 * child.
 */
#include <windows.h>

#include <cwctype>
#include <map>

#include "platform/child_run.h"
#include "platform/handle.h"
#include "platform/win32/command_line.h"
#include "platform/win32/create_process.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

Result<ChildRunEnd> run_child_and_wait(const ChildRunRequest& request, std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE raw_null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw_null == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  OwnedHandle null_device(raw_null);

  // Only the null device is inherited.
  InheritedHandles inherited;
  TRY(inherited.set({null_device.get()}));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_device.get();
  si.StartupInfo.hStdOutput = null_device.get();
  si.StartupInfo.hStdError = null_device.get();
  si.lpAttributeList = inherited.list();

  std::wstring cmd = command_line(request.program.native(), request.arguments);
  std::wstring env = environment_block(request.environment_changes);
  PROCESS_INFORMATION pi{};
  // A console child gets a console with no window; any other child gets no console at all.
  const DWORD flags = (request.console ? CREATE_NO_WINDOW : DETACHED_PROCESS) | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!create_process(request.program.c_str(), cmd.data(), TRUE, flags, env.data(), &si.StartupInfo, &pi)) {
    return fail_win32(last_error());
  }
  CloseHandle(pi.hThread);
  OwnedHandle process(pi.hProcess);
  const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  // On timeout the child is killed and then waited for without limit, so it has surely ended
  // before the call returns. The exit code is then reported as 0, with the timed-out flag set.
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return ChildRunEnd{true, 0};
  }
  // WAIT_FAILED, or any other result that is neither a timeout nor an end, is reported as an
  // error.
  if (waited != WAIT_OBJECT_0) return fail_win32(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail_win32(last_error());
  return ChildRunEnd{false, static_cast<std::uint32_t>(code)};
}

}  // namespace belvanto::platform
