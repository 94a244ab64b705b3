#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/browser_process.h"
#include "platform/env.h"
#include "platform/posix/errno_map.h"
#include "platform/posix/launch.h"
#include "platform/posix/process_tree.h"

namespace belvanto::platform {

namespace fs = std::filesystem;

struct BrowserProcess::Impl {
  pid_t pid = -1;
  int to_browser = -1;    // our end of the browser's descriptor 3
  int from_browser = -1;  // our end of the browser's descriptor 4
  bool reaped = false;
  std::mutex wait_mutex;  // guards reaped
};

namespace {

// The size asked for each end of the browser's pipe (the usual upper limit for users).
constexpr int kPipeBytes = 1 << 20;

}  // namespace

BrowserProcess::BrowserProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserProcess::~BrowserProcess() {
  if (!impl_) return;
  if (!impl_->reaped) {
    kill();
    wait_exit(std::chrono::seconds(5));
  }
  if (impl_->to_browser >= 0) close(impl_->to_browser);
  if (impl_->from_browser >= 0) close(impl_->from_browser);
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const fs::path& exe, const std::vector<std::string>& args,
                                                                const EnvironmentChanges& environment_changes) {
  int commands[2];
  int events[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return fail_errno(errno);
  if (pipe2(events, O_CLOEXEC) != 0) {
    const int err = errno;
    close(commands[0]);
    close(commands[1]);
    return fail_errno(err);
  }
  // A body of many megabytes crosses the pipe in far fewer turns between the two processes
  // when the pipe holds more than the system's 64 KiB; where the system refuses, the default
  // stays.
  for (const int end : {commands[1], events[0]}) static_cast<void>(fcntl(end, F_SETPIPE_SZ, kPipeBytes));
  // A browser that dies must not take the shell with it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  LaunchOptions options;
  options.program = exe;
  options.arguments = args;
  options.environment_changes = environment_changes;
  // Its standard streams go nowhere; the pipe is on 3 (commands in) and 4 (events out).
  options.descriptors = {{3, commands[0]}, {4, events[1]}};
  options.tie = ChildTie::shell;
  auto pid = launch_process(options);
  close(commands[0]);
  close(events[1]);
  if (!pid) {
    close(commands[1]);
    close(events[0]);
    return std::unexpected(pid.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->to_browser = commands[1];
  impl->from_browser = events[0];
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(std::move(impl)));
}

Status BrowserProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->to_browser, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> BrowserProcess::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(impl_->from_browser, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

bool BrowserProcess::wait_exit(std::chrono::milliseconds timeout, Leftovers leftovers) {
  {
    std::lock_guard lock(impl_->wait_mutex);
    if (impl_->reaped) return true;
  }
  // The guard, its parent, kills the browser's process group (its helpers) as it reaps it.
  if (!process_tree::wait_tied(impl_->pid, timeout)) return false;
  {
    std::lock_guard lock(impl_->wait_mutex);
    impl_->reaped = true;
  }
  // Its crash handler leaves the group and the session: it was handed to the guard.
  if (leftovers == Leftovers::adopted) process_tree::end_adopted_orphans();
  return true;
}

void BrowserProcess::kill() {
  std::lock_guard lock(impl_->wait_mutex);
  if (!impl_->reaped) process_tree::kill_tied(impl_->pid);
}

unsigned long BrowserProcess::pid() const { return static_cast<unsigned long>(impl_->pid); }

namespace {

bool is_executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_path(const std::string& name) {
  const auto path = env_get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path->native);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / name;
      if (is_executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<fs::path> find_browser_executable() {
  if (auto chosen = env_get("BELVANTO_BROWSER"); chosen && !chosen->native.empty()) return fs::path(chosen->native);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    auto found = on_path(name);
    if (!found) continue;
    // Debian's /usr/bin/chromium is a wrapper script around the real binary; calling the binary
    // directly saves about 100 ms of start-up.
    if (fs::path real = "/usr/lib/chromium/chromium"; found->filename() == "chromium" && is_executable(real)) return real;
    return found;
  }
  return std::nullopt;
}

bool display_available() {
  const auto x11 = env_get("DISPLAY");
  const auto wayland = env_get("WAYLAND_DISPLAY");
  return (x11 && !x11->native.empty()) || (wayland && !wayland->native.empty());
}

bool running_as_root() { return geteuid() == 0; }

}  // namespace belvanto::platform
