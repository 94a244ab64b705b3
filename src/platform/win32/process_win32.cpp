/*
 * Starts child processes with redirected standard handles, puts them into kill-on-close jobs, and
 * queries their exit and liveness. spawn_suspended creates the child suspended, with stdin and
 * stdout on pipes and stderr on NUL, and returns the shell's ends of the pipes in ChildProcess.
 * Calling create_job, set_kill_on_close and assign_to_job before resume_first_thread puts the
 * child into the job before any of its code runs. Closing the job's last handle then ends every
 * process in it.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <map>

#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "platform/win32/create_process.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

std::string executable_file_name(const std::string& stem) { return stem + ".exe"; }

Result<ChildProcess> spawn_suspended(const SpawnRequest& request) {
  // bInheritHandle is TRUE, so both pipes and the NUL handle start out inheritable; the shell's
  // ends are then made non-inheritable.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE raw_in_read = nullptr, raw_in_write = nullptr;
  if (!CreatePipe(&raw_in_read, &raw_in_write, &inherit, 0)) return fail_win32(last_error());
  OwnedHandle in_read(raw_in_read), in_write(raw_in_write);
  HANDLE raw_out_read = nullptr, raw_out_write = nullptr;
  if (!CreatePipe(&raw_out_read, &raw_out_write, &inherit, 0)) return fail_win32(last_error());
  OwnedHandle out_read(raw_out_read), out_write(raw_out_write);
  // The shell's own ends stay in the shell.
  SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
  // With the flag cleared, these ends also stay out of any other process that is started with
  // handle inheritance.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  // stderr goes to the NUL device, which is opened for writing and shares read and write access.
  HANDLE raw_null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw_null == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  OwnedHandle null_device(raw_null);

  // Only the child's three standard handles are inherited.
  InheritedHandles inherited;
  TRY(inherited.set({in_read.get(), out_write.get(), null_device.get()}));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // STARTF_USESTDHANDLES makes the three handles below the child's standard input, output and
  // error.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = null_device.get();
  si.lpAttributeList = inherited.list();

  std::wstring cmd = command_line(request.program.native(), request.arguments);
  std::wstring env = environment_block(request.environment_changes);
  PROCESS_INFORMATION pi{};
  // CREATE_SUSPENDED keeps the main thread from running until it is resumed.
  // CREATE_UNICODE_ENVIRONMENT marks the block as wide characters. EXTENDED_STARTUPINFO_PRESENT
  // makes the lpAttributeList handle list take effect.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // Inheritance must be TRUE for the handle list to apply; the list then limits it to the three
  // handles.
  if (!create_process(request.program.c_str(), cmd.data(), TRUE, flags, env.data(), &si.StartupInfo, &pi)) {
    return fail_win32(last_error());
  }
  ChildProcess child;
  child.process = OwnedHandle(pi.hProcess);
  child.main_thread = OwnedHandle(pi.hThread);
  child.pid = pi.dwProcessId;
  // Only the shell's ends, the stdin write end and the stdout read end, move into the result.
  child.stdin_write = std::move(in_write);
  child.stdout_read = std::move(out_read);
  return child;
}

void KillOnCloseJob::close() {
  // A value of 0 counts as no handle; resetting open_ and value_ makes a second close do nothing.
  if (open_ && value_ != 0) CloseHandle(reinterpret_cast<HANDLE>(value_));
  open_ = false;
  value_ = 0;
}

Result<KillOnCloseJob> create_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail_win32(last_error());
  return KillOnCloseJob::adopt(reinterpret_cast<std::intptr_t>(job));
}

Status set_kill_on_close(KillOnCloseJob& job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // With this limit set, closing the job's last handle terminates every process assigned to it.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(reinterpret_cast<HANDLE>(job.value()), JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    return fail_win32(last_error());
  }
  return {};
}

Status assign_to_job(KillOnCloseJob& job, const ChildProcess& child) {
  if (!AssignProcessToJobObject(reinterpret_cast<HANDLE>(job.value()), child.process.get())) return fail_win32(last_error());
  return {};
}

ResumeOutcome resume_first_thread(const ChildProcess& child) {
  // A snapshot of every thread in the system; the process id argument is ignored for
  // TH32CS_SNAPTHREAD, so the threads are filtered by owner below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ResumeOutcome::no_snapshot;
  const DWORD pid = GetProcessId(child.process.get());
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  ResumeOutcome outcome = ResumeOutcome::no_thread;
  // The first thread listed for the pid that can be opened is resumed. A thread that fails to open
  // is skipped, and if none opens the outcome stays no_thread.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    const DWORD previous = ResumeThread(thread);
    CloseHandle(thread);
    // ResumeThread returns the previous suspend count: 1 means the thread was suspended once and
    // now runs, and (DWORD)-1 means failure.
    outcome = previous == static_cast<DWORD>(-1) ? ResumeOutcome::resume_failed : ResumeOutcome::resumed;
    break;
  }
  CloseHandle(snapshot);
  return outcome;
}

Status terminate_process(const ChildProcess& child, std::uint32_t exit_code) {
  if (!TerminateProcess(child.process.get(), exit_code)) return fail_win32(last_error());
  return {};
}

Result<std::uint32_t> wait_for_exit(const ChildProcess& child) {
  // Waits without limit; only WAIT_FAILED is an error, after which the exit code is read.
  if (WaitForSingleObject(child.process.get(), INFINITE) == WAIT_FAILED) return fail_win32(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return fail_win32(last_error());
  return static_cast<std::uint32_t>(code);
}

bool process_alive(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // An open that fails, whether because no process has the pid or because access is denied,
  // reports not alive.
  if (h == nullptr) return false;
  // A zero-timeout wait that times out means the process object is not yet signalled, so the
  // process is still running.
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace belvanto::platform
