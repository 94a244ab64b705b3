#pragma once
// The shell's hold on everything its browser and backends start, also on processes that leave
// their process group or session.
//
// The shell is the child subreaper of its descendants: a process whose parent ends is handed to
// the shell instead of to the system's first process. Such an adopted orphan (a child of the
// shell that the shell did not start itself, that left the shell's process group and carries the
// shell's marker) belongs to a browser or a backend; closing a job or the browser ends every one
// of them. A program the shell hands an address to (the user's browser or mail program) starts
// its own session and is adopted the same way once its launcher ends, but carries no marker: it
// is the user's, and outlives the shell. Whatever the shell adopted is reaped as it ends.
//
// For the ends that leave the shell no say (SIGKILL of the shell alone or of its whole group) a
// guard process stands by: it lives in a session of its own and sleeps until the shell ends (its
// process descriptor turns readable, or the pipe from the shell breaks); the shell only tells it
// of each child it forks. It looks at the system once the shell is gone: every process that
// started after the shell and is a child the shell started, a carrier of the shell's marker, or
// a process whose environment cannot be read in a process group the shell bound to itself, and
// everything below them, is stopped, looked for again until nothing new turns up, killed, and
// waited for. A process of the run that left every group of the run, lost its parent and whose
// environment cannot be read stays: the guard cannot tell it from anyone else's.
#include <sys/types.h>

#include <vector>

namespace belvanto::platform::process_tree {

// Gives this process a marker in its environment that every process it starts inherits, so that
// the guard also finds a descendant that left the tree in the moment before the shell was killed.
// Call first thing in main, before any thread starts.
void mark_environment();

// The name of the marker variable. A process that is meant to outlive the shell (the relaunched
// shell, the user's browser or mail program) is started without it: neither the shell nor the
// guard ever counts a process without the marker as the shell's, also when the shell adopted it.
inline constexpr char kMarkerName[] = "BELVANTO_PROCESS_TREE";

// Makes the shell the subreaper and starts the guard; once per process, later calls do nothing.
// Called by the launch of every child tied to the shell, on the thread that forks children (the
// guard uses only system calls after the fork).
void prepare();

// What becomes of a child that the launcher forks.
enum class Bond {
  // Its starter waits for it (tools, dialogs): the reaper leaves it alone, the guard ends it.
  waited,
  // Waited for as well, and it leads a process group of its own that ends with the shell (the
  // browser, the backend): the guard ends the whole group.
  tied,
  // It outlives the shell (the relaunched shell, the address handed to the desktop): the guard
  // spares it, no job's close ends it, and nobody waits for it but the reaper.
  free,
};

// fork() with the child noted as the bond says before anything else can see it end: -1 (errno
// set) when the fork fails, 0 in the child, which may then only make system calls, and the
// child's pid in the shell. A free child must leave the shell's process group only once this
// has returned in the shell, so that the guard never counts it.
pid_t fork_noted(Bond bond);

// Kills every adopted orphan that carries the shell's marker (or whose marker cannot be read),
// waits up to a second for each and reaps it. The user's own programs are spared.
void end_adopted_orphans();

// Reaps the shell's children that nobody waits for as they end: adopted orphans, the user's own
// programs that the shell adopted, and free children. Only for the shell's own process, called
// once in main before any thread starts (it blocks the child signal for every thread, and its
// reaper waits for that signal): any child forked other than through fork_noted would lose its
// exit status to it.
void reap_unwaited_children();

}  // namespace belvanto::platform::process_tree
