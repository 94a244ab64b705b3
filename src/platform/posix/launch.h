#pragma once
// The one start of a child program on Linux: the backend, the browser, the short-lived tools,
// the dialogs, the address handed to the desktop, the elevated run and the relaunched shell all
// come through here. (The process-tree guard is a fork of the shell itself that runs no
// program; process_tree::prepare starts it before the first child tied to the shell, and it
// forks every such child.)
//
// Every child
// - is forked by one thread that lives as long as the process (the shell's launcher thread, or
//   the guard's only one): a child's parent-death signal fires when the thread that forked it
//   ends, not the process;
// - starts with an empty signal mask, and keeps ignoring what the shell ignores (SIGPIPE once a
//   browser runs) unless it asks for every signal at its default action;
// - holds exactly the descriptors it is given: 0, 1 and 2 (the null device where none is
//   given) and the further ones named, and nothing else of the shell, whether the shell marked
//   it close-on-exec or not;
// - gets the shell's environment with the changes asked for.
// A program that cannot be run fails the start with its errno, except for a stopped child,
// which runs its program only when it is continued (and ends with 127 when it cannot).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace belvanto::platform {

// How the child's life is bound to the shell's.
enum class ChildTie {
  // Stays in the shell's process group and session, receives SIGKILL when the shell ends;
  // whoever starts it waits for it.
  none,
  // Started by the process-tree guard, whose child it is: it leads a process group of its own,
  // receives SIGKILL when the guard ends, and it and everything it starts end with the shell
  // (the backend, the browser). Its end is learnt through process_tree::wait_tied.
  shell,
  // Leads a session of its own and outlives the shell, and nobody but the shell's reaper waits
  // for it (the relaunched shell, the address handed to the desktop and whatever that starts).
  detached,
};

struct LaunchOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // A program named without a folder is looked for on the PATH.
  bool search_path = false;
  // Changes to the shell's own environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  // The child's descriptor and the shell's descriptor it receives. 0, 1 and 2 not named here,
  // and any shell descriptor that is not open, are the null device.
  std::vector<std::pair<int, int>> descriptors;
  ChildTie tie = ChildTie::none;
  // Every signal at its default action, also those the shell ignores (the backend). Without it
  // the child keeps ignoring them, as an exec leaves it: a relaunched shell whose output pipe
  // has lost its reader then sees failed writes, not SIGPIPE.
  bool default_signals = false;
  // Stopped before its program runs, until it receives SIGCONT; the start returns once it has
  // stopped, so that no SIGCONT can come too early.
  bool stopped = false;
};

// The child's process id. Failures carry the errno of the failing step as a Win32 code.
Result<pid_t> launch_process(const LaunchOptions& options);

}  // namespace belvanto::platform
