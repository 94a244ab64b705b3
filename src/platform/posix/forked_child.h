#pragma once
// What a forked child does between its fork and its program: the part of a child's start that
// both the shell's launcher and the process-tree guard run, the guard for the children it starts
// on the shell's behalf. Everything it touches is prepared before the fork; after it only
// async-signal-safe calls run.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace belvanto::platform {

// More than the browser's five is never asked for; the child's table is fixed before the fork.
inline constexpr std::size_t kMaxChildDescriptors = 16;

// How the child's life is bound to its parent's.
enum class ForkedTie {
  // Stays in its parent's process group and session, and is killed when the thread that forked
  // it ends.
  waited,
  // Leads a process group of its own and is killed when the thread that forked it ends.
  group,
  // Leaves the session once its parent has noted it (see noted_read), and outlives it.
  detached,
};

struct ForkedChild {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The child's descriptor and the parent's descriptor it receives; 0, 1 and 2 always among them.
  int targets[kMaxChildDescriptors] = {};
  int sources[kMaxChildDescriptors] = {};
  std::size_t count = 0;
  int highest = 2;  // the highest of targets
  int report = -1;  // write end of the pipe that carries a failed exec's errno; -1 when stopped
  // A detached child waits for the end of this pipe before it leaves the session.
  int noted_read = -1;
  int noted_write = -1;
  ForkedTie tie = ForkedTie::waited;
  // Every signal at its default action; otherwise the signals in `ignored` stay ignored.
  bool default_signals = false;
  sigset_t ignored{};
  // Stopped before its program runs, until it receives SIGCONT.
  bool stopped = false;
  pid_t parent = 0;
};

// Runs in the forked child: never returns.
[[noreturn]] void run_forked_child(const ForkedChild& order);

// The signals the calling process ignores, for a child that is to keep ignoring them.
sigset_t ignored_signals();

}  // namespace belvanto::platform
