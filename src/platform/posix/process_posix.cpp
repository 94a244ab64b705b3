/*
 * Starts, resumes, kills and waits for children that the process_tree guard starts on the shell's
 * behalf, and reads process state from /proc. spawn_suspended has launch_process start the program
 * stopped, leading its own process group, with pipes on its standard input and output.
 * resume_first_thread then continues it with SIGCONT. A KillOnCloseJob holds that group's leader
 * once assign_to_job has recorded it, and its close kills the group and whatever the guard adopted
 * from it. wait_for_exit turns the guard's wait status into an exit code.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/launch.h"
#include "platform/posix/process_tree.h"
#include "platform/process.h"

namespace belvanto::platform {

namespace {

// The state letter of /proc/<pid>[/task/<tid>]/stat, or 0 when it cannot be read. Read with
// plain reads: a file stream throws where the process ends between the open and the read.
char proc_state(const std::string& stat_path) {
  const auto read = read_regular_file_head(stat_path, 4096, LinkRule::follow);
  if (!read) return 0;
  const std::string& text = read->bytes;
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is taken and
  // the state letter sits two bytes after it: "12 (a) b) S 1" gives 'S'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Zombies ('Z'), dead entries ('X', 'x') and an unreadable stat file (0) all count as ended.
bool live_state(char state) { return state != 0 && state != 'Z' && state != 'X' && state != 'x'; }

}  // namespace

std::string executable_file_name(const std::string& stem) { return stem; }

Result<ChildProcess> spawn_suspended(const SpawnRequest& request) {
  struct stat st {};
  // These checks run here because a stopped launch has no report pipe, so a failed exec in the
  // child would not come back as an error.
  if (::stat(request.program.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_win32(kErrorAccessDenied);
  if (::access(request.program.c_str(), X_OK) != 0) return fail_errno(errno);

  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec; the child's copies made by dup2 onto descriptors 0 and 1 lose
  // that flag and survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  OwnedHandle in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  OwnedHandle out_read(out_pipe[0]), out_write(out_pipe[1]);

  LaunchOptions options;
  options.program = request.program;
  options.arguments = request.arguments;
  options.environment_changes = request.environment_changes;
  // Standard error stays on the null device.
  options.descriptors = {{0, in_read.get()}, {1, out_write.get()}};
  options.tie = ChildTie::shell;
  options.default_signals = true;
  // launch_process accepts stopped only with the shell tie; the child raises SIGSTOP just before
  // its exec.
  options.stopped = true;
  ASSIGN_OR_RETURN(const pid_t pid, launch_process(options));

  ChildProcess child;
  child.pid = static_cast<std::uint32_t>(pid);
  child.process = process_tree::descriptor_of(pid);
  child.stdin_write = std::move(in_write);
  child.stdout_read = std::move(out_read);
  return child;
}

void KillOnCloseJob::close() {
  if (open_ && value_ > 0) {
    // value_ is the group leader's pid set by assign_to_job; a job created with 0 and never
    // assigned kills nothing.
    process_tree::kill_tied(static_cast<pid_t>(value_));
    // Descendants that left the group were handed to the guard when their parent ended.
    process_tree::end_adopted_orphans();
  }
  open_ = false;
  value_ = 0;
}

Result<KillOnCloseJob> create_job() { return KillOnCloseJob::adopt(0); }

Status set_kill_on_close(KillOnCloseJob& job) {
  if (!job.valid()) return fail_win32(kErrorInvalidHandle);
  return {};
}

Status assign_to_job(KillOnCloseJob& job, const ChildProcess& child) {
  if (!job.valid()) return fail_win32(kErrorInvalidHandle);
  // One process group per job: the child leads its own group from its first instruction.
  if (job.value() != 0) return fail_win32(kErrorNotSupported);
  const pid_t pid = static_cast<pid_t>(child.pid);
  if (::getpgid(pid) != pid) return fail_win32(kErrorAccessDenied);
  job.set_value(pid);
  return {};
}

ResumeOutcome resume_first_thread(const ChildProcess& child) {
  const std::string task_dir = "/proc/" + std::to_string(child.pid) + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return errno == ENOENT || errno == ESRCH ? ResumeOutcome::no_thread : ResumeOutcome::no_snapshot;
  std::vector<long> tids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') tids.push_back(tid);
  }
  ::closedir(dir);
  // Sorted ascending, so the lowest live thread id is tried first.
  std::sort(tids.begin(), tids.end());
  for (const long tid : tids) {
    // A thread that has ended cannot be opened: go on with the next.
    if (!live_state(proc_state(task_dir + "/" + std::to_string(tid) + "/stat"))) continue;
    if (::syscall(SYS_tgkill, static_cast<pid_t>(child.pid), static_cast<pid_t>(tid), SIGCONT) != 0) {
      // ESRCH means the thread ended after its state was read, so the next one is tried.
      if (errno == ESRCH) continue;
      return ResumeOutcome::resume_failed;
    }
    return ResumeOutcome::resumed;
  }
  return ResumeOutcome::no_thread;
}

Status terminate_process(const ChildProcess& child, std::uint32_t) {
  long rc = -1;
  if (child.process) {
    // The pidfd signals exactly this process even if its number has been reused; without one the
    // pid is signalled by number. The exit-code argument is ignored: the child always gets
    // SIGKILL.
    rc = ::syscall(SYS_pidfd_send_signal, child.process.get(), SIGKILL, nullptr, 0);
  } else {
    rc = ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  }
  if (rc != 0) return fail_errno(errno);
  return {};
}

Result<std::uint32_t> wait_for_exit(const ChildProcess& child) {
  const auto status = process_tree::wait_tied(static_cast<pid_t>(child.pid), std::nullopt);
  if (!status) return fail_errno(ECHILD);
  if (WIFEXITED(*status)) return static_cast<std::uint32_t>(WEXITSTATUS(*status));
  // A signal death maps to 128 plus the signal: SIGKILL (9) gives 137.
  if (WIFSIGNALED(*status)) return static_cast<std::uint32_t>(128 + WTERMSIG(*status));
  // A status that shows neither an exit nor a signal reports 0.
  return std::uint32_t{0};
}

bool process_alive(std::uint32_t pid) { return live_state(proc_state("/proc/" + std::to_string(pid) + "/stat")); }

}  // namespace belvanto::platform
