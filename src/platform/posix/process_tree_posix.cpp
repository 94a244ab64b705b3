#include "platform/posix/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace belvanto::platform::process_tree {

namespace {

// One line of /proc/<pid>/stat, the fields this file needs.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  unsigned long long start = 0;  // start time in clock ticks: tells a reused pid apart
  char state = 0;
};

// ---- the guard: after the fork only system calls, no allocation -------------------------------

constexpr int kMaxProcs = 32768;
constexpr int kMaxRun = 4096;
constexpr int kMaxNotes = 4096;
constexpr int kMaxLooked = 4096;

// Every live process of the system at the last look.
ProcEntry g_scan[kMaxProcs];
int g_scan_count = 0;
// The processes of the run found at the end, each stopped when found and killed at last.
ProcEntry g_run[kMaxRun];
int g_run_count = 0;
// What the shell told of the children it forked, in the order it forked them.
struct Note {
  pid_t pid = 0;
  unsigned long long start = 0;  // 0: it had ended before the note was read
  Bond bond = Bond::waited;
};
Note g_notes[kMaxNotes];
int g_notes_count = 0;
// Processes whose environment was read at the end and that are not the run's by it.
ProcEntry g_looked[kMaxLooked];
int g_looked_count = 0;

bool parse_number(const char*& p, const char* end, unsigned long long& out) {
  while (p < end && *p == ' ') ++p;
  if (p >= end || *p < '0' || *p > '9') return false;
  out = 0;
  while (p < end && *p >= '0' && *p <= '9') out = out * 10 + static_cast<unsigned>(*p++ - '0');
  return true;
}

bool skip_field(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
  return p < end;
}

// Writes "/proc/<pid>/<leaf>" into path without allocating.
void proc_path(pid_t pid, const char* leaf, char (&path)[64]) {
  std::memcpy(path, "/proc/", 6);
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); v != 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  path[at++] = '/';
  for (const char* c = leaf; *c != '\0' && at < static_cast<int>(sizeof path) - 1; ++c) path[at++] = *c;
  path[at] = '\0';
}

// Opens /proc/<pid>/<leaf> with system calls only; -1 when it cannot.
int open_proc_file(pid_t pid, const char* leaf) {
  char path[64];
  proc_path(pid, leaf, path);
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
}

bool read_stat(pid_t pid, ProcEntry& out) {
  const int fd = open_proc_file(pid, "stat");
  if (fd < 0) return false;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  const char* end = text + got;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;  // the name may hold blanks and brackets: the last ')'
  if (p == text) return false;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return false;
  out.pid = pid;
  out.state = *p++;
  unsigned long long value = 0;
  if (!parse_number(p, end, value)) return false;
  out.ppid = static_cast<pid_t>(value);
  if (!parse_number(p, end, value)) return false;
  out.pgid = static_cast<pid_t>(value);
  // Fields 6 to 21 (session .. itrealvalue) are skipped; field 22 is the start time.
  for (int field = 6; field <= 21; ++field) {
    if (!skip_field(p, end)) return false;
  }
  return parse_number(p, end, out.start);
}

// Calls visit(entry) for every process of the system whose status can be read, zombies
// included; system calls only, so the guard may use it after its fork.
template <typename Visit>
void for_each_process(Visit visit) {
  const int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(8) char buffer[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      const char* record = buffer + off;
      unsigned short length = 0;
      std::memcpy(&length, record + 16, sizeof length);
      const char* name = record + 19;
      off += length;
      pid_t pid = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      ProcEntry entry;
      if (digits && read_stat(pid, entry)) visit(entry);
    }
  }
  ::close(dir);
}

// Every live process of the system into g_scan.
void scan_all() {
  g_scan_count = 0;
  for_each_process([](const ProcEntry& entry) {
    if (g_scan_count < kMaxProcs && entry.state != 'Z' && entry.state != 'X') g_scan[g_scan_count++] = entry;
  });
}

// The marker every descendant of this shell carries in its environment ("NAME=<32 hex digits>").
char g_marker[64] = {};
int g_marker_length = 0;

// What /proc/<pid>/environ says of the marker.
enum class Marker {
  carried,
  missing,
  // Not to be read (another user's process, one that forbids it, no marker in this shell): the
  // process counts as the shell's, as it did before the marker.
  unknown,
};

// Reads the environment in pieces with system calls only.
Marker marker_of(pid_t pid) {
  if (g_marker_length == 0) return Marker::unknown;
  const int fd = open_proc_file(pid, "environ");
  if (fd < 0) return Marker::unknown;
  // Entries are NUL-separated; the marker must start an entry. `matched` counts the marker's
  // bytes matched so far in the current entry (-1: this entry cannot match any more).
  char piece[4096];
  int matched = 0;
  bool found = false;
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    failed = got < 0;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      const char c = piece[i];
      if (c == '\0') {
        matched = 0;
      } else if (matched >= 0) {
        if (matched < g_marker_length && c == g_marker[matched]) {
          if (++matched == g_marker_length) found = true;
        } else {
          matched = -1;
        }
      }
    }
    if (found) break;
  }
  ::close(fd);
  if (found) return Marker::carried;
  return failed ? Marker::unknown : Marker::missing;
}

// The shell's own program file. A child between its fork and its exec still runs it, with the
// environment the shell was started with, which the marker (set later) is not part of: such a
// child is the shell's, whatever its environment says.
dev_t g_shell_exe_device = 0;
ino_t g_shell_exe_inode = 0;

bool runs_shell_program(pid_t pid) {
  char path[64];
  proc_path(pid, "exe", path);
  struct stat st {};
  if (::stat(path, &st) != 0) return true;  // not to be told: counts as the shell's
  return st.st_dev == g_shell_exe_device && st.st_ino == g_shell_exe_inode;
}

// A child of the shell that belongs to the user: it ran a program of its own without the
// shell's marker (the user's browser, adopted once its launcher ended).
bool belongs_to_user(pid_t pid) { return marker_of(pid) == Marker::missing && !runs_shell_program(pid); }

// One note as it crosses the pipe from the shell to the guard (a write this small is never split).
struct NoteMessage {
  std::int32_t bond;
  std::int32_t pid;
};

// The note about the process, matched by number and start; nullptr when the shell noted none.
const Note* note_of(const ProcEntry& entry) {
  for (int i = g_notes_count - 1; i >= 0; --i) {
    if (g_notes[i].pid == entry.pid && g_notes[i].start == entry.start) return &g_notes[i];
  }
  return nullptr;
}

// Whether a process group of the run leads under this number: a child that the shell bound to
// itself leads one (a group's number is not handed out again while a member lives).
bool group_of_run(pid_t pgid) {
  for (int i = 0; i < g_notes_count; ++i) {
    if (g_notes[i].pid == pgid && g_notes[i].bond == Bond::tied) return true;
  }
  return false;
}

bool listed(const ProcEntry* list, int count, const ProcEntry& entry) {
  for (int i = 0; i < count; ++i) {
    if (list[i].pid == entry.pid && list[i].start == entry.start) return true;
  }
  return false;
}

// Whether the parent is a process of the run: its number in the run, and the process of that
// number in this look the same one (a number of the run whose process has ended may be
// another's by now).
bool parent_in_run(pid_t ppid) {
  for (int j = 0; j < g_scan_count; ++j) {
    if (g_scan[j].pid == ppid) return listed(g_run, g_run_count, g_scan[j]);
  }
  return false;
}

// Keeps the notes of processes that still run, so that a shell that starts many children never
// fills the list.
void prune_notes() {
  int kept = 0;
  for (int i = 0; i < g_notes_count; ++i) {
    ProcEntry now;
    if (read_stat(g_notes[i].pid, now) && now.start == g_notes[i].start) g_notes[kept++] = g_notes[i];
  }
  g_notes_count = kept;
}

// Takes every note the pipe holds without waiting; false once the shell's end is closed.
bool take_notes(int from_shell) {
  for (;;) {
    pollfd ready{from_shell, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return true;
    NoteMessage messages[64];
    const ssize_t got = ::read(from_shell, messages, sizeof messages);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(NoteMessage)); ++i) {
      // A child that has ended already is no longer to be found by its note; the group of one
      // bound to the shell may outlive it.
      ProcEntry entry;
      const Bond bond = static_cast<Bond>(messages[i].bond);
      if (!read_stat(messages[i].pid, entry) && bond != Bond::tied) continue;
      if (g_notes_count == kMaxNotes) prune_notes();
      if (g_notes_count == kMaxNotes) continue;
      g_notes[g_notes_count++] = Note{messages[i].pid, entry.pid == messages[i].pid ? entry.start : 0, bond};
    }
  }
}

// Looks once at every process of the system and adds to the run, stopped, what belongs to it
// and was not found before: a child the shell started (and did not set free), a process that
// carries the run's marker, one whose environment cannot be read in a process group the shell
// bound to itself, and everything below those. Only a process that started after the shell can be the run's. Gives the number
// of processes added.
int stop_more_of_run(pid_t self, unsigned long long shell_start) {
  scan_all();
  int added = 0;
  for (bool grew = true; grew;) {
    grew = false;
    for (int j = 0; j < g_scan_count && g_run_count < kMaxRun; ++j) {
      const ProcEntry& e = g_scan[j];
      if (e.pid == self || e.start < shell_start || listed(g_run, g_run_count, e)) continue;
      const Note* note = note_of(e);
      if (note != nullptr && note->bond == Bond::free) continue;
      bool of_run = note != nullptr || parent_in_run(e.ppid);
      if (!of_run) {
        if (listed(g_looked, g_looked_count, e)) continue;
        // The marker tells; a process whose environment cannot be read counts only as a member
        // of a group the shell bound to itself (such a group's number may have been handed to
        // someone else's group since its members ended: that one's marker is readable, and
        // missing).
        const Marker marker = marker_of(e.pid);
        of_run = marker == Marker::carried || (marker == Marker::unknown && group_of_run(e.pgid));
        if (!of_run && g_looked_count < kMaxLooked) g_looked[g_looked_count++] = e;
      }
      if (!of_run) continue;
      // Stopped before anything else, so that it starts nothing more that a look could miss; one
      // that is gone already is not looked for again (its number may be another's soon).
      if (::kill(e.pid, SIGSTOP) != 0) continue;
      g_run[g_run_count++] = e;
      ++added;
      grew = true;
    }
  }
  return added;
}

// The shell is gone: stop everything of the run, look again until a look finds nothing new
// (nothing stopped can start more), kill it all and wait until it has ended.
[[noreturn]] void clean_up_and_exit(int from_shell, pid_t self, unsigned long long shell_start) {
  // A child set free just before the shell ended is spared too.
  (void)take_notes(from_shell);
  for (int round = 0; round < 16 && stop_more_of_run(self, shell_start) > 0; ++round) {
  }
  for (int i = 0; i < g_run_count; ++i) ::kill(g_run[i].pid, SIGKILL);
  // Ended means gone or a zombie; whoever reaps them is not the guard.
  for (int round = 0; round < 100; ++round) {
    bool left = false;
    for (int i = 0; i < g_run_count && !left; ++i) {
      ProcEntry now;
      left = read_stat(g_run[i].pid, now) && now.start == g_run[i].start && now.state != 'Z' && now.state != 'X';
    }
    if (!left) break;
    const struct timespec pause {0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

[[noreturn]] void run_guard(int from_shell, pid_t shell) {
  ::setsid();
  ::prctl(PR_SET_NAME, "belvanto-guard");
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the shell stays open here but the pipe: no lock may live on in the guard.
  if (from_shell != 3) {
    ::dup2(from_shell, 3);
    from_shell = 3;
  }
  const int null_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::close_range(4, ~0U, 0);
  const pid_t self = ::getpid();
  ProcEntry shell_entry;
  const unsigned long long shell_start = read_stat(shell, shell_entry) ? shell_entry.start : 0;
  // The shell's end wakes the guard: its process descriptor turns readable, and the pipe ends
  // (where the system has no process descriptors, the pipe alone tells). Nothing else does but
  // the note of a child; no look at the system is taken while the shell lives.
  const int shell_fd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  if (::getppid() != shell) clean_up_and_exit(from_shell, self, shell_start);
  for (;;) {
    pollfd waits[2] = {{from_shell, POLLIN, 0}, {shell_fd, POLLIN, 0}};
    const int ready = ::poll(waits, shell_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      clean_up_and_exit(from_shell, self, shell_start);
    }
    if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) clean_up_and_exit(from_shell, self, shell_start);
    if (waits[0].revents != 0 && !take_notes(from_shell)) clean_up_and_exit(from_shell, self, shell_start);
  }
}

// ---- the shell's side ---------------------------------------------------------------------------

// A child as the shell notes it: its pid and start time (0: unknown, matches any start).
using Noted = std::set<std::pair<pid_t, unsigned long long>>;

struct Tree {
  std::mutex mutex;  // also held across each fork, so that no child ends unnoted
  bool prepared = false;
  int to_guard = -1;
  Noted own;   // waited for by their starters
  Noted free;  // outlive the shell
};

Tree& tree() {
  static Tree* instance = new Tree();  // never destroyed: spawner threads use it until the end
  return *instance;
}

bool holds(const Noted& noted, const ProcEntry& entry) {
  return noted.count({entry.pid, entry.start}) != 0 || noted.count({entry.pid, 0ULL}) != 0;
}

void note(Noted& noted, pid_t pid) {
  ProcEntry entry;
  noted.insert({pid, read_stat(pid, entry) ? entry.start : 0ULL});
}

// The shell's children: the lists of its threads (an adopted process is handed to any of them),
// or where the system keeps no such lists, every process whose parent is the shell.
std::vector<pid_t> children_of_self();

// The shell's children that it did not start itself, that left its process group and that
// belong to it by their marker; ended ones too, so that killing them reaps them.
std::vector<pid_t> adopted_orphans() {
  std::vector<pid_t> out;
  const pid_t own_group = ::getpgrp();
  Noted own;
  Noted free;
  {
    std::lock_guard lock(tree().mutex);
    own = tree().own;
    free = tree().free;
  }
  for (const pid_t pid : children_of_self()) {
    ProcEntry entry;
    if (!read_stat(pid, entry) || entry.pgid == own_group || holds(own, entry) || holds(free, entry)) continue;
    if (entry.state != 'Z' && belongs_to_user(entry.pid)) continue;
    out.push_back(entry.pid);
  }
  return out;
}

// The shell's children: the lists of its threads (an adopted process is handed to any of them),
// or where the system keeps no such lists, every process whose parent is the shell.
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> out;
  namespace fs = std::filesystem;
  std::error_code error;
  bool listed = false;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    listed = true;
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
  if (!listed) {
    const pid_t self = ::getpid();
    for_each_process([&](const ProcEntry& entry) {
      if (entry.ppid == self) out.push_back(entry.pid);
    });
  }
  return out;
}

// Reaps every ended child that no starter waits for.
void reap_ended() {
  const auto children = children_of_self();
  std::lock_guard lock(tree().mutex);
  for (const pid_t pid : children) {
    ProcEntry entry;
    if (!read_stat(pid, entry) || entry.state != 'Z' || holds(tree().own, entry)) continue;
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace

void mark_environment() {
  unsigned char bytes[16] = {};
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // no marker: the guard then ends what it saw, as before
    }
    have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char value[33] = {};
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    value[2 * i] = kHex[bytes[i] >> 4];
    value[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  if (::setenv(kMarkerName, value, 1) != 0) return;
  const std::string marker = std::string(kMarkerName) + "=" + value;
  std::memcpy(g_marker, marker.data(), marker.size());
  g_marker_length = static_cast<int>(marker.size());
  struct stat own_program {};
  if (::stat("/proc/self/exe", &own_program) == 0) {
    g_shell_exe_device = own_program.st_dev;
    g_shell_exe_inode = own_program.st_ino;
  }
}

void prepare() {
  std::lock_guard lock(tree().mutex);
  if (tree().prepared) return;
  tree().prepared = true;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  const pid_t shell = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[1]);
    run_guard(pipe_ends[0], shell);
  }
  ::close(pipe_ends[0]);
  if (pid < 0) {
    ::close(pipe_ends[1]);
    return;
  }
  tree().to_guard = pipe_ends[1];
  note(tree().own, pid);
}

pid_t fork_noted(Bond bond) {
  Tree& t = tree();
  t.mutex.lock();
  const pid_t pid = ::fork();
  // The child's copy of the lock stays taken: it never looks at the tree.
  if (pid == 0) return 0;
  const int fork_error = errno;
  if (pid > 0) {
    note(bond == Bond::free ? t.free : t.own, pid);
    const NoteMessage message{static_cast<std::int32_t>(bond), static_cast<std::int32_t>(pid)};
    if (t.to_guard >= 0) (void)!::write(t.to_guard, &message, sizeof message);
  }
  t.mutex.unlock();
  errno = fork_error;
  return pid;
}

void end_adopted_orphans() {
  // Killing one orphan may free its own children to the shell: look again until none is left.
  for (int round = 0; round < 20; ++round) {
    const auto orphans = adopted_orphans();
    if (orphans.empty()) return;
    for (const pid_t pid : orphans) ::kill(pid, SIGKILL);
    for (const pid_t pid : orphans) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
}

void reap_unwaited_children() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Blocked here, before any other thread starts, and so in every thread: the child signal
    // waits for the reaper, which wakes only when a child has ended (or stopped).
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
    start_process_lifetime_thread([child_signal] {
      for (;;) {
        reap_ended();
        siginfo_t info{};
        while (::sigwaitinfo(&child_signal, &info) < 0 && errno == EINTR) {
        }
      }
    });
  });
}

}  // namespace belvanto::platform::process_tree
