#pragma once
// The shell's hold on everything its browser and backends start, also on processes that leave
// their process group or session.
//
// The shell is the child subreaper of its descendants: a process whose parent ends is handed to
// the shell instead of to the system's first process. Such an adopted orphan (a child of the
// shell that the shell did not start itself and that left the shell's process group) belongs to
// a browser or a backend; closing a job or the browser ends every one of them.
//
// For the ends that leave the shell no say (SIGKILL of the shell alone or of its whole group) a
// guard process watches it: it lives in a session of its own, looks at the shell's children
// every 100 ms and, when the pipe from the shell breaks, kills what it saw and everything below
// it. A descendant that appears and leaves within one look before the shell's SIGKILL can slip.
#include <sys/types.h>

#include <vector>

namespace belvanto::platform::process_tree {

// Gives this process a marker in its environment that every process it starts inherits, so that
// the guard also finds a descendant that left the tree in the moment before the shell was killed.
// Call first thing in main, before any thread starts.
void mark_environment();

// The name of the marker variable. A process that is meant to outlive the shell (the relaunched
// shell) is started without it and gets a marker of its own.
inline constexpr char kMarkerName[] = "BELVANTO_PROCESS_TREE";

// Makes the shell the subreaper and starts the guard; once per process, later calls do nothing.
// Called by the launch of every child tied to the shell, on the thread that forks children (the
// guard uses only system calls after the fork).
void prepare();

// A direct child the shell started and waits for itself (browser, backend, guard): never counted
// as an adopted orphan.
void note_own_child(pid_t pid);

// A direct child that is meant to outlive the shell (the relaunched shell): the guard spares it.
// Call before the child leaves the shell's process group, so that the guard never counts it.
void note_free_child(pid_t pid);

// Kills every adopted orphan, waits up to a second for each and reaps it, and reaps adopted
// orphans that ended by themselves.
void end_adopted_orphans();

}  // namespace belvanto::platform::process_tree
