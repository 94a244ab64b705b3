#include "platform/posix/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/handle.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/forked_child.h"
#include "platform/posix/process_tree.h"
#include "platform/thread.h"

extern char** environ;

namespace belvanto::platform {

namespace {

// One start as the launcher thread runs it.
struct ForkOrder {
  ForkedChild child;
  ChildTie tie = ChildTie::none;
  // Filled by the launcher thread.
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

[[noreturn]] void fail_in_child(int report, int err) {
  if (report >= 0) (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

bool is_target(const ForkedChild& order, int fd) {
  for (std::size_t i = 0; i < order.count; ++i) {
    if (order.targets[i] == fd) return true;
  }
  return false;
}

}  // namespace

sigset_t ignored_signals() {
  sigset_t out;
  sigemptyset(&out);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      sigaddset(&out, sig);
    }
  }
  return out;
}

[[noreturn]] void run_forked_child(const ForkedChild& order) {
  if (order.tie != ForkedTie::detached) {
    if (order.tie == ForkedTie::group) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between the fork and the line above.
    if (::getppid() != order.parent) ::_exit(127);
  } else {
    ::close(order.noted_write);
    char end = 0;
    while (::read(order.noted_read, &end, 1) < 0 && errno == EINTR) {
    }
    ::setsid();
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, !order.default_signals && sigismember(&order.ignored, sig) == 1 ? SIG_IGN : SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Every source goes above the highest target first, so that placing one descriptor cannot
  // overwrite the source of another.
  const int above = order.highest + 1;
  int report = order.report;
  if (report >= 0 && report < above) report = ::fcntl(report, F_DUPFD_CLOEXEC, above);
  if (order.report >= 0 && report < 0) ::_exit(127);
  int moved[kMaxChildDescriptors];
  for (std::size_t i = 0; i < order.count; ++i) {
    moved[i] = ::fcntl(order.sources[i], F_DUPFD_CLOEXEC, above);
    if (moved[i] < 0) fail_in_child(report, errno);
  }
  for (std::size_t i = 0; i < order.count; ++i) {
    if (::dup2(moved[i], order.targets[i]) < 0) fail_in_child(report, errno);
  }
  for (int fd = 3; fd < above; ++fd) {
    if (!is_target(order, fd)) ::close(fd);
  }
  // Above the targets only the report stays until the exec, which closes it.
  if (report > above) ::close_range(static_cast<unsigned>(above), static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(std::max(above, report + 1)), ~0U, 0);

  if (order.stopped) ::raise(SIGSTOP);
  ::execve(order.path, order.argv, order.envp);
  fail_in_child(report, errno);
}

namespace {

// Forks one child, or has the guard start one tied to the shell. Runs on the launcher thread.
void fork_one(ForkOrder& order) {
  if (order.tie == ChildTie::shell) {
    const pid_t pid = process_tree::start_in_guard(order.child);
    if (pid < 0) order.error = errno;
    order.pid = pid;
    return;
  }
  // A detached child outlives the shell: only the reaper waits for it. Every other child's
  // starter waits for it.
  const pid_t pid =
      process_tree::fork_noted(order.tie == ChildTie::detached ? process_tree::Bond::free : process_tree::Bond::waited);
  if (pid < 0) {
    order.error = errno;
    if (order.child.noted_write >= 0) ::close(order.child.noted_write);
    return;
  }
  if (pid == 0) run_forked_child(order.child);
  // Noted: now it may leave the shell's session.
  if (order.tie == ChildTie::detached) ::close(order.child.noted_write);
  order.pid = pid;
}

// The one thread that forks every child. A child's death signal is tied to the thread that
// forked it, so this thread lives as long as the process: it is never joined or ended.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread outlives static destruction
    return *launcher;
  }

  void run(ForkOrder& order) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&order);
    cv_.notify_all();
    cv_.wait(lock, [&] { return order.done; });
  }

 private:
  Launcher() {
    start_process_lifetime_thread([this] { loop(); });
  }

  void loop() {
    // Every signal open but the child signal, which the shell's reaper takes (its children's
    // masks are emptied after the fork).
    sigset_t child_only;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &child_only, nullptr);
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

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ForkOrder*> queue_;
};

// The shell's environment in its own order, with the changes.
std::vector<std::string> changed_environment(const LaunchOptions& options) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (values.emplace(name, entry).second) order.push_back(name);
  }
  auto changes = options.environment_changes;
  for (const auto& [name, value] : changes) {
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

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: a bare name found on the PATH (in the forked child no search may run).
Result<std::string> program_path(const LaunchOptions& options) {
  const std::string& name = options.program.native();
  if (!options.search_path || name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail_errno(ENOENT);
}

bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

Result<pid_t> launch_process(const LaunchOptions& options) {
  if (options.descriptors.size() + 3 > kMaxChildDescriptors) return fail_win32(kErrorInvalidParameter);
  if (options.stopped && options.tie != ChildTie::shell) return fail_win32(kErrorInvalidParameter);
  ASSIGN_OR_RETURN(std::string path, program_path(options));

  std::vector<std::string> argv_texts{options.program.native()};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = changed_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  OwnedHandle null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return fail_errno(errno);

  ForkOrder order;
  order.child.path = path.c_str();
  order.child.argv = argv.data();
  order.child.envp = envp.data();
  order.tie = options.tie;
  order.child.tie = options.tie == ChildTie::shell      ? ForkedTie::group
                    : options.tie == ChildTie::detached ? ForkedTie::detached
                                                        : ForkedTie::waited;
  order.child.default_signals = options.default_signals;
  if (!options.default_signals) order.child.ignored = ignored_signals();
  order.child.stopped = options.stopped;
  order.child.parent = ::getpid();
  const auto give = [&order, &null_device](int target, int source) {
    ForkedChild& child = order.child;
    child.targets[child.count] = target;
    child.sources[child.count] = is_open(source) ? source : null_device.get();
    child.highest = std::max(child.highest, target);
    ++child.count;
  };
  for (const int standard : {0, 1, 2}) {
    const auto named = std::find_if(options.descriptors.begin(), options.descriptors.end(),
                                    [standard](const auto& d) { return d.first == standard; });
    give(standard, named != options.descriptors.end() ? named->second : -1);
  }
  for (const auto& [target, source] : options.descriptors) {
    if (target < 0) return fail_win32(kErrorInvalidParameter);
    if (target > 2) give(target, source);
  }

  // A failed exec reports its errno through this pipe; a successful one closes it.
  OwnedHandle report_read;
  OwnedHandle report_write;
  if (!options.stopped) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail_errno(errno);
    report_read = OwnedHandle(report[0]);
    report_write = OwnedHandle(report[1]);
    order.child.report = report_write.get();
  }

  OwnedHandle noted_read;
  if (options.tie == ChildTie::detached) {
    int noted[2];
    if (::pipe2(noted, O_CLOEXEC) != 0) return fail_errno(errno);
    noted_read = OwnedHandle(noted[0]);
    order.child.noted_read = noted[0];
    order.child.noted_write = noted[1];  // closed by the launcher thread after the fork
  }

  Launcher::instance().run(order);
  if (order.pid < 0) return fail_errno(order.error);
  if (options.stopped) return order.pid;

  report_write = OwnedHandle();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_error)) return order.pid;
  if (options.tie == ChildTie::shell) {
    static_cast<void>(process_tree::wait_tied(order.pid, std::nullopt));
  } else {
    while (::waitpid(order.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return fail_errno(child_error);
}

}  // namespace belvanto::platform
