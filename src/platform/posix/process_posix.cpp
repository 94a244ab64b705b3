#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/posix/errno_map.h"
#include "platform/posix/process_tree.h"
#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

namespace belvanto::platform {

namespace {

// Everything the forked child touches, prepared before the fork: after it only
// async-signal-safe calls may run.
struct ForkOrder {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  pid_t parent = 0;
  // Filled by the spawner thread.
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

[[noreturn]] void run_forked_child(const ForkOrder& order) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The shell may have ended between the fork and the line above.
  if (::getppid() != order.parent) ::_exit(127);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(order.stdin_fd, 0) < 0 || ::dup2(order.stdout_fd, 1) < 0 || ::dup2(order.stderr_fd, 2) < 0) ::_exit(127);
  // Nothing but the three standard handles crosses into the child.
  ::close_range(3, ~0U, 0);
  // Suspended until the shell resumes it.
  ::raise(SIGSTOP);
  ::execve(order.program, order.argv, order.envp);
  ::_exit(127);
}

// The one thread that forks every child. A child's death signal is tied to the thread that
// forked it, so that thread must live as long as the process: it is never joined or ended.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread outlives static destruction
    return *spawner;
  }

  void run(ForkOrder& order) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&order);
    cv_.notify_all();
    cv_.wait(lock, [&] { return order.done; });
  }

 private:
  Spawner() {
    start_process_lifetime_thread([this] { loop(); });
  }

  void loop() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) {
      ForkOrder* order = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        order = queue_.front();
        queue_.pop_front();
      }
      fork_one(*order);
      std::lock_guard lock(mutex_);
      order->done = true;
      cv_.notify_all();
    }
  }

  static void fork_one(ForkOrder& order) {
    process_tree::prepare();
    const pid_t pid = ::fork();
    if (pid < 0) {
      order.error = errno;
      return;
    }
    if (pid == 0) run_forked_child(order);
    process_tree::note_own_child(pid);
    // Wait until the child has stopped itself, so that a later SIGCONT cannot come too early.
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WUNTRACED);
      if (got == pid) break;
      if (got < 0 && errno != EINTR) {
        order.error = errno;
        return;
      }
    }
    if (!WIFSTOPPED(status)) {
      order.error = ECHILD;
      return;
    }
    order.pid = pid;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ForkOrder*> queue_;
};

std::vector<std::string> changed_environment(const SpawnRequest& request) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (values.emplace(name, entry).second) order.push_back(name);
  }
  for (const auto& [name, value] : request.environment_changes) {
    if (value) {
      if (values.find(name) == values.end()) order.push_back(name);
      values[name] = name + "=" + *value;
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    const auto it = values.find(name);
    if (it != values.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The state letter of /proc/<pid>[/task/<tid>]/stat, or 0 when it cannot be read.
char proc_state(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

bool live_state(char state) { return state != 0 && state != 'Z' && state != 'X' && state != 'x'; }

}  // namespace

std::string executable_file_name(const std::string& stem) { return stem; }

Result<ChildProcess> spawn_suspended(const SpawnRequest& request) {
  struct stat st {};
  if (::stat(request.program.c_str(), &st) != 0) return fail_win32(last_error());
  if (!S_ISREG(st.st_mode)) return fail_win32(kErrorAccessDenied);
  if (::access(request.program.c_str(), X_OK) != 0) return fail_win32(last_error());

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail_win32(last_error());
  OwnedHandle in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_win32(last_error());
  OwnedHandle out_read(out_pipe[0]), out_write(out_pipe[1]);
  OwnedHandle null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_device) return fail_win32(last_error());

  std::vector<std::string> argv_texts{request.program.native()};
  argv_texts.insert(argv_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_texts = changed_environment(request);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  ForkOrder order;
  order.program = request.program.c_str();
  order.argv = argv.data();
  order.envp = envp.data();
  order.stdin_fd = in_read.get();
  order.stdout_fd = out_write.get();
  order.stderr_fd = null_device.get();
  order.parent = ::getpid();
  Spawner::instance().run(order);
  if (order.pid < 0) return fail_win32(win32_from_errno(order.error));

  ChildProcess child;
  child.pid = static_cast<std::uint32_t>(order.pid);
  child.process = OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, order.pid, 0)));
  child.stdin_write = std::move(in_write);
  child.stdout_read = std::move(out_read);
  return child;
}

void KillOnCloseJob::close() {
  if (open_ && value_ > 0) {
    ::killpg(static_cast<pid_t>(value_), SIGKILL);
    // Descendants that left the group were handed to the shell when their parent ended.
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
  std::sort(tids.begin(), tids.end());
  for (const long tid : tids) {
    // A thread that has ended cannot be opened: go on with the next.
    if (!live_state(proc_state(task_dir + "/" + std::to_string(tid) + "/stat"))) continue;
    if (::syscall(SYS_tgkill, static_cast<pid_t>(child.pid), static_cast<pid_t>(tid), SIGCONT) != 0) {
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
    rc = ::syscall(SYS_pidfd_send_signal, child.process.get(), SIGKILL, nullptr, 0);
  } else {
    rc = ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  }
  if (rc != 0) return fail_win32(last_error());
  return {};
}

Result<std::uint32_t> wait_for_exit(const ChildProcess& child) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(static_cast<pid_t>(child.pid), &status, 0);
    if (got >= 0) break;
    if (errno != EINTR) return fail_win32(last_error());
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return std::uint32_t{0};
}

bool process_alive(std::uint32_t pid) { return live_state(proc_state("/proc/" + std::to_string(pid) + "/stat")); }

}  // namespace belvanto::platform
