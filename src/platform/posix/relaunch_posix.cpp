#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/errno_map.h"
#include "platform/posix/process_tree.h"
#include "platform/relaunch.h"

extern char** environ;

namespace belvanto::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::uint32_t> start_detached_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new shell carries a marker of its own; this shell's guard must never take it for ours.
  std::vector<char*> envp = process_tree::environment_without_marker();

  // The exec's failure comes back through a pipe that the successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_win32(win32_from_errno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail_win32(win32_from_errno(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the shell but the three standard handles: above all no lock descriptor,
    // which would keep the shell's named mutexes alive in the new copy.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // The new shell outlives this one: neither the job closes nor the guard may end it.
  process_tree::note_free_child(pid);
  ::close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    (void)::waitpid(pid, nullptr, 0);
    return fail_win32(win32_from_errno(child_error));
  }
  return static_cast<std::uint32_t>(pid);
}

void allow_foreground_for(std::uint32_t) {}

}  // namespace belvanto::platform
