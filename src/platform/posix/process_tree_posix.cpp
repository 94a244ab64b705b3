#include "platform/posix/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.h"

namespace belvanto::platform::process_tree {

namespace {

// ---- what crosses the channel between the shell and the guard ----------------------------------

enum class Kind : std::int32_t {
  // From the shell.
  start = 1,         // a StartOrder, the strings after it, the descriptors alongside
  kill = 2,          // a Note: kill the child and its group
  end_orphans = 3,   // a Note: kill what was taken over
  // From the guard.
  started = 4,       // a Note: pid (or -1 and value the errno), its process descriptor alongside
  ended = 5,         // a Note: pid and its wait status in value
  orphans_ended = 6, // a Note
};

struct Note {
  Kind kind;
  std::int32_t pid;
  std::int32_t value;
};

struct StartOrder {
  Kind kind;
  std::int32_t count;  // descriptors handed over (the report pipe's comes after them)
  std::int32_t targets[kMaxChildDescriptors];
  std::int32_t has_report;
  std::int32_t default_signals;
  std::int32_t stopped;
  std::uint64_t ignored;  // bit n-1 for signal n
  std::uint32_t argc;
  std::uint32_t envc;
  // Then the program's path, the arguments and the environment, each ending in a NUL.
};

// The largest start the channel carries; the shell asks the system for a send buffer this big.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kMaxPassed = static_cast<int>(kMaxChildDescriptors) + 1;

// ---- the guard: after the fork only system calls, no allocation -------------------------------

constexpr int kMaxTied = 4096;
constexpr int kMaxStrings = 16384;
constexpr int kMaxChildren = 8192;

alignas(16) char g_message[kMaxMessage];
char* g_argv[kMaxStrings + 1];
char* g_envp[kMaxStrings + 1];
ForkedChild g_child;
// The children the guard started for the shell and has not reaped yet.
pid_t g_tied[kMaxTied];
int g_tied_count = 0;
pid_t g_children[kMaxChildren];

bool is_tied(pid_t pid) {
  for (int i = 0; i < g_tied_count; ++i) {
    if (g_tied[i] == pid) return true;
  }
  return false;
}

bool forget_tied(pid_t pid) {
  for (int i = 0; i < g_tied_count; ++i) {
    if (g_tied[i] == pid) {
      g_tied[i] = g_tied[--g_tied_count];
      return true;
    }
  }
  return false;
}

void send_note(int channel, Kind kind, pid_t pid, int value, int descriptor = -1) {
  Note note{kind, static_cast<std::int32_t>(pid), static_cast<std::int32_t>(value)};
  iovec part{&note, sizeof note};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The guard's children, zombies included, into g_children; their number.
int list_children() {
  char path[64] = "/proc/self/task/";
  int at = 16;
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(::getpid()); v != 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/children", 10);
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return 0;
  int count = 0;
  pid_t pid = 0;
  char text[4096];
  for (ssize_t got; (got = ::read(fd, text, sizeof text)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
      } else if (pid != 0) {
        if (count < kMaxChildren) g_children[count++] = pid;
        pid = 0;
      }
    }
  }
  if (pid != 0 && count < kMaxChildren) g_children[count++] = pid;
  ::close(fd);
  return count;
}

void pause_briefly() {
  const struct timespec pause {0, 2 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// Reaps every child that has ended. A child started for the shell takes its process group with
// it (killed while the child's number still holds the group's) and is reported to the shell.
void reap_ended(int channel) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    const bool tied = forget_tied(pid);
    if (tied) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (tied) send_note(channel, Kind::ended, pid, status);
  }
}

// Kills the children the guard took over, and what they leave to it in turn, and reaps them.
void end_adopted() {
  for (int round = 0; round < 64; ++round) {
    int killed = 0;
    const int count = list_children();
    for (int i = 0; i < count; ++i) {
      if (is_tied(g_children[i])) continue;
      ::kill(g_children[i], SIGKILL);
      g_children[killed++] = g_children[i];
    }
    if (killed == 0) return;
    for (int i = 0; i < killed; ++i) {
      for (int tries = 0; tries < 500; ++tries) {
        const pid_t got = ::waitpid(g_children[i], nullptr, WNOHANG);
        if (got != 0 && !(got < 0 && errno == EINTR)) break;
        pause_briefly();
      }
    }
  }
}

// The shell is gone: kill every child and the group of every child started for the shell, take
// over what they leave, and so on until no child is left.
[[noreturn]] void end_everything() {
  for (int round = 0; round < 20000; ++round) {
    for (int i = 0; i < g_tied_count; ++i) {
      ::kill(-g_tied[i], SIGKILL);
      ::kill(g_tied[i], SIGKILL);
    }
    const int count = list_children();
    for (int i = 0; i < count; ++i) ::kill(g_children[i], SIGKILL);
    bool reaped = false;
    for (;;) {
      const pid_t got = ::waitpid(-1, nullptr, WNOHANG);
      if (got < 0 && errno == ECHILD) ::_exit(0);
      if (got <= 0) break;
      forget_tied(got);
      reaped = true;
    }
    if (!reaped) pause_briefly();
  }
  ::_exit(0);
}

std::uint64_t signal_bits(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    if (sigismember(&set, sig) == 1) bits |= std::uint64_t{1} << (sig - 1);
  }
  return bits;
}

// Starts what the shell asked for; the descriptors it handed over are closed afterwards.
void start_child(int channel, std::size_t size, const int* passed, int passed_count) {
  StartOrder order{};
  const auto refuse = [&](int error) { send_note(channel, Kind::started, -1, error); };
  if (size < sizeof order) return refuse(EINVAL);
  std::memcpy(&order, g_message, sizeof order);
  const int wanted = order.count + (order.has_report != 0 ? 1 : 0);
  if (order.count < 3 || order.count > static_cast<int>(kMaxChildDescriptors) || wanted != passed_count ||
      order.argc > kMaxStrings || order.envc > kMaxStrings) {
    return refuse(EINVAL);
  }
  // The strings: the path, then argc arguments, then envc entries.
  char* p = g_message + sizeof order;
  char* const end = g_message + size;
  const auto next = [&]() -> char* {
    char* s = p;
    while (p < end && *p != '\0') ++p;
    if (p >= end) return nullptr;
    ++p;
    return s;
  };
  ForkedChild& child = g_child;
  child = ForkedChild{};
  child.path = next();
  bool complete = child.path != nullptr;
  for (std::uint32_t i = 0; complete && i < order.argc; ++i) complete = (g_argv[i] = next()) != nullptr;
  for (std::uint32_t i = 0; complete && i < order.envc; ++i) complete = (g_envp[i] = next()) != nullptr;
  if (!complete) return refuse(EINVAL);
  g_argv[order.argc] = nullptr;
  g_envp[order.envc] = nullptr;
  child.argv = g_argv;
  child.envp = g_envp;
  child.count = static_cast<std::size_t>(order.count);
  for (int i = 0; i < order.count; ++i) {
    child.targets[i] = order.targets[i];
    child.sources[i] = passed[i];
    if (order.targets[i] > child.highest) child.highest = order.targets[i];
  }
  child.report = order.has_report != 0 ? passed[order.count] : -1;
  child.tie = ForkedTie::group;
  child.default_signals = order.default_signals != 0;
  sigemptyset(&child.ignored);
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    if ((order.ignored >> (sig - 1)) & 1) sigaddset(&child.ignored, sig);
  }
  child.stopped = order.stopped != 0;
  child.parent = ::getpid();
  if (g_tied_count == kMaxTied) return refuse(EAGAIN);

  const pid_t pid = ::fork();
  if (pid == 0) run_forked_child(child);
  const int fork_error = errno;
  if (pid < 0) return refuse(fork_error);
  if (child.stopped) {
    int status = 0;
    pid_t got = -1;
    while ((got = ::waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (got != pid || !WIFSTOPPED(status)) {
      // Reaped already (or never to be waited for): it is nobody's any more.
      if (got == pid) return refuse(ECHILD);
      ::kill(pid, SIGKILL);
      return refuse(ECHILD);
    }
  }
  g_tied[g_tied_count++] = pid;
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  send_note(channel, Kind::started, pid, 0, descriptor);
  if (descriptor >= 0) ::close(descriptor);
}

// Takes one message from the shell; false once the shell's end is closed.
bool take_message(int channel) {
  iovec part{g_message, sizeof g_message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  while ((got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return got < 0 && errno == EAGAIN;
  int passed[kMaxPassed];
  int passed_count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const int n = static_cast<int>((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < n && passed_count < kMaxPassed; ++i) {
      std::memcpy(&passed[passed_count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    }
  }
  Note note{};
  if (static_cast<std::size_t>(got) >= sizeof note) std::memcpy(&note, g_message, sizeof note);
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (note.kind == Kind::start) send_note(channel, Kind::started, -1, E2BIG);
  } else if (note.kind == Kind::start) {
    start_child(channel, static_cast<std::size_t>(got), passed, passed_count);
  } else if (note.kind == Kind::kill && is_tied(note.pid)) {
    ::kill(-note.pid, SIGKILL);
    ::kill(note.pid, SIGKILL);
  } else if (note.kind == Kind::end_orphans) {
    end_adopted();
    send_note(channel, Kind::orphans_ended, 0, 0);
  }
  for (int i = 0; i < passed_count; ++i) ::close(passed[i]);
  return true;
}

[[noreturn]] void run_guard(int channel, pid_t shell) {
  ::setsid();
  ::prctl(PR_SET_NAME, "belvanto-guard");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
  }
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_signal, nullptr);
  // Nothing of the shell stays open here but the channel: no lock may live on in the guard.
  if (channel != 3) {
    ::dup2(channel, 3);
    channel = 3;
  }
  const int null_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::close_range(4, ~0U, 0);
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);
  const int ended = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  // The shell's end wakes the guard: its process descriptor turns readable, and the channel ends
  // (where the system has no process descriptors, the channel alone tells).
  const int shell_fd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  if (::getppid() != shell) end_everything();
  for (;;) {
    pollfd waits[3] = {{channel, POLLIN, 0}, {ended, POLLIN, 0}, {shell_fd, POLLIN, 0}};
    const int ready = ::poll(waits, shell_fd >= 0 ? 3 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      end_everything();
    }
    if ((waits[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) end_everything();
    if (waits[1].revents != 0) {
      signalfd_siginfo infos[16];
      while (::read(ended, infos, sizeof infos) > 0) {
      }
      reap_ended(channel);
    }
    if (waits[0].revents != 0 && !take_message(channel)) end_everything();
  }
}

// ---- the shell's side ---------------------------------------------------------------------------

// A child as the shell notes it: its pid and start time (0: unknown, matches any start).
using Noted = std::set<std::pair<pid_t, unsigned long long>>;

struct TiedChild {
  std::optional<int> status;
  OwnedHandle descriptor;
};

struct Tree {
  std::mutex mutex;  // also held across each fork, so that no child ends unnoted
  Noted own;         // waited for by their starters
  // The guard, its channel and what it has told.
  std::once_flag prepared;
  std::mutex send_mutex;
  int channel = -1;
  bool guard_running = false;
  std::condition_variable told;
  bool start_answered = false;
  pid_t started = -1;
  int start_error = 0;
  unsigned long orphans_ended = 0;
  std::map<pid_t, TiedChild> tied;
};

Tree& tree() {
  static Tree* instance = new Tree();  // never destroyed: spawner threads use it until the end
  return *instance;
}

// The fields of /proc/<pid>/stat after the name (which may hold blanks and brackets), starting
// with the state letter; empty when it cannot be read.
std::string stat_after_name(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return {};
  const std::string_view line(text, static_cast<std::size_t>(got));
  const auto close = line.rfind(") ");
  return close == std::string_view::npos ? std::string() : std::string(line.substr(close + 2));
}

// The start time of a process in clock ticks (field 22 of its stat line), 0 when unknown.
unsigned long long start_time(pid_t pid) {
  const std::string fields = stat_after_name(pid);
  // Fields 3 (state) to 21 come first.
  std::size_t at = 0;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = fields.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at != std::string::npos ? std::strtoull(fields.c_str() + at, nullptr, 10) : 0;
}

bool holds(const Noted& noted, pid_t pid, unsigned long long start) {
  return noted.count({pid, start}) != 0 || noted.count({pid, 0ULL}) != 0;
}

// The state letter of a process, 0 when it cannot be read.
char state_of(pid_t pid) {
  const std::string fields = stat_after_name(pid);
  return fields.empty() ? 0 : fields[0];
}

// The shell's children: the lists of its threads (an adopted process is handed to any of them).
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    pid_t pid = 0;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
      } else if (pid != 0) {
        out.push_back(pid);
        pid = 0;
      }
    }
    if (pid != 0) out.push_back(pid);
  }
  return out;
}

// Reaps every ended child that no starter waits for.
void reap_unwaited() {
  const auto children = children_of_self();
  std::lock_guard lock(tree().mutex);
  for (const pid_t pid : children) {
    if (state_of(pid) != 'Z' || holds(tree().own, pid, start_time(pid))) continue;
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

// Reads what the guard tells until the channel ends; then every child it started counts as
// killed (its death signal has ended it).
void listen_to_guard(int channel) {
  Tree& t = tree();
  for (;;) {
    Note note{};
    iovec part{&note, sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    int descriptor = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
      }
    }
    OwnedHandle received(descriptor);
    std::lock_guard lock(t.mutex);
    if (got < static_cast<ssize_t>(sizeof note)) {
      t.guard_running = false;
      for (auto& [pid, child] : t.tied) {
        if (!child.status) child.status = SIGKILL;  // the wait status of a child killed by SIGKILL
      }
      t.start_answered = true;
      t.started = -1;
      t.start_error = ESRCH;
      t.told.notify_all();
      return;
    }
    if (note.kind == Kind::started) {
      t.start_answered = true;
      t.started = note.pid;
      t.start_error = note.value;
      if (note.pid > 0) t.tied[note.pid] = TiedChild{std::nullopt, std::move(received)};
    } else if (note.kind == Kind::ended) {
      const auto it = t.tied.find(note.pid);
      if (it != t.tied.end()) it->second.status = note.value;
    } else if (note.kind == Kind::orphans_ended) {
      ++t.orphans_ended;
    }
    t.told.notify_all();
  }
}

bool send_to_guard(const void* bytes, std::size_t size, const int* descriptors, int count) {
  Tree& t = tree();
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    std::memcpy(CMSG_DATA(header), descriptors, sizeof(int) * static_cast<std::size_t>(count));
  }
  std::lock_guard lock(t.send_mutex);
  for (;;) {
    if (::sendmsg(t.channel, &message, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void prepare() {
  Tree& t = tree();
  std::call_once(t.prepared, [&t] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const int size = static_cast<int>(kMaxMessage);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const pid_t shell = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      run_guard(ends[1], shell);
    }
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return;
    }
    {
      std::lock_guard lock(t.mutex);
      t.channel = ends[0];
      t.guard_running = true;
    }
    start_process_lifetime_thread([channel = ends[0]] { listen_to_guard(channel); });
  });
}

pid_t start_in_guard(const ForkedChild& child) {
  prepare();
  Tree& t = tree();
  std::string message(sizeof(StartOrder), '\0');
  StartOrder order{};
  order.kind = Kind::start;
  order.count = static_cast<std::int32_t>(child.count);
  for (std::size_t i = 0; i < child.count; ++i) order.targets[i] = child.targets[i];
  order.has_report = child.report >= 0 ? 1 : 0;
  order.default_signals = child.default_signals ? 1 : 0;
  order.stopped = child.stopped ? 1 : 0;
  order.ignored = signal_bits(child.ignored);
  for (char* const* a = child.argv; *a != nullptr; ++a) ++order.argc;
  for (char* const* e = child.envp; *e != nullptr; ++e) ++order.envc;
  std::memcpy(message.data(), &order, sizeof order);
  message.append(child.path).push_back('\0');
  for (char* const* a = child.argv; *a != nullptr; ++a) message.append(*a).push_back('\0');
  for (char* const* e = child.envp; *e != nullptr; ++e) message.append(*e).push_back('\0');
  if (message.size() > kMaxMessage) {
    errno = E2BIG;
    return -1;
  }
  int passed[kMaxPassed];
  int count = 0;
  for (std::size_t i = 0; i < child.count; ++i) passed[count++] = child.sources[i];
  if (child.report >= 0) passed[count++] = child.report;

  std::unique_lock lock(t.mutex);
  if (!t.guard_running) {
    errno = ESRCH;
    return -1;
  }
  t.start_answered = false;
  lock.unlock();
  if (!send_to_guard(message.data(), message.size(), passed, count)) return -1;
  lock.lock();
  t.told.wait(lock, [&t] { return t.start_answered; });
  if (t.started < 0) {
    errno = t.start_error;
    return -1;
  }
  return t.started;
}

std::optional<int> wait_tied(pid_t pid, std::optional<std::chrono::milliseconds> timeout) {
  Tree& t = tree();
  std::unique_lock lock(t.mutex);
  const auto ended = [&] {
    const auto it = t.tied.find(pid);
    return it == t.tied.end() || it->second.status.has_value();
  };
  if (timeout) {
    t.told.wait_for(lock, *timeout, ended);
  } else {
    t.told.wait(lock, ended);
  }
  const auto it = t.tied.find(pid);
  if (it == t.tied.end()) return std::nullopt;
  return it->second.status;
}

OwnedHandle descriptor_of(pid_t pid) {
  Tree& t = tree();
  std::lock_guard lock(t.mutex);
  const auto it = t.tied.find(pid);
  if (it == t.tied.end() || !it->second.descriptor) return OwnedHandle();
  return OwnedHandle(::fcntl(it->second.descriptor.get(), F_DUPFD_CLOEXEC, 0));
}

void kill_tied(pid_t pid) {
  Tree& t = tree();
  {
    std::lock_guard lock(t.mutex);
    const auto it = t.tied.find(pid);
    if (!t.guard_running || it == t.tied.end() || it->second.status) return;
  }
  const Note note{Kind::kill, static_cast<std::int32_t>(pid), 0};
  send_to_guard(&note, sizeof note, nullptr, 0);
}

void end_adopted_orphans() {
  Tree& t = tree();
  std::unique_lock lock(t.mutex);
  if (!t.guard_running) return;
  const unsigned long before = t.orphans_ended;
  lock.unlock();
  const Note note{Kind::end_orphans, 0, 0};
  if (!send_to_guard(&note, sizeof note, nullptr, 0)) return;
  lock.lock();
  // The guard waits up to a second for each round of what it kills.
  t.told.wait_for(lock, std::chrono::seconds(10), [&] { return t.orphans_ended != before || !t.guard_running; });
}

pid_t fork_noted(Bond bond) {
  Tree& t = tree();
  t.mutex.lock();
  const pid_t pid = ::fork();
  // The child's copy of the lock stays taken: it never looks at the tree.
  if (pid == 0) return 0;
  const int fork_error = errno;
  if (pid > 0 && bond == Bond::waited) t.own.insert({pid, start_time(pid)});
  t.mutex.unlock();
  errno = fork_error;
  return pid;
}

void reap_unwaited_children() {
  static std::once_flag started;
  std::call_once(started, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Blocked here, before any other thread starts, and so in every thread: the child signal
    // waits for the reaper, which wakes only when a child has ended (or stopped).
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
    start_process_lifetime_thread([child_signal] {
      for (;;) {
        reap_unwaited();
        siginfo_t info{};
        while (::sigwaitinfo(&child_signal, &info) < 0 && errno == EINTR) {
        }
      }
    });
  });
}

}  // namespace belvanto::platform::process_tree
