#pragma once
// The shell's hold on everything its browser and backends start, also on processes that leave
// their process group or session, change their environment or lose their parent.
//
// A guard process, a fork of the shell in a session of its own, starts every child tied to the
// shell (the browser, the backend) on the shell's behalf: it is their parent and the child
// subreaper of everything below them, so that whatever they start, and whatever loses its parent
// below them, is a child of the guard's. It never matches a process by a number that may have
// been given to another: it signals only its own children, which it has not reaped yet, and
// their process groups, whose numbers are held by those children. It sleeps until the shell
// asks for something, a child of its own ends, or the shell ends (its process descriptor turns
// readable, or the channel from the shell breaks); then it kills its children, takes over what
// they leave, kills that too, and ends once it has no child left.
//
// The shell itself is the child subreaper of the rest: of what the programs it waits for leave
// and of the programs an address is handed to (the user's browser or mail program), which
// outlive it. It reaps them as they end.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "platform/handle.h"
#include "platform/posix/forked_child.h"

namespace belvanto::platform::process_tree {

// Starts the guard; once per process, later calls do nothing.
void prepare();

// Has the guard start the child (with the guard as its parent and leading a process group of its
// own) and, for a stopped one, returns once it has stopped: its pid, or -1 with errno set.
pid_t start_in_guard(const ForkedChild& child);

// The wait status of a child the guard started, once it has ended (the guard has killed its
// process group and reaped it by then): nothing when it has not ended within the timeout (none:
// without a limit) or is no such child.
std::optional<int> wait_tied(pid_t pid, std::optional<std::chrono::milliseconds> timeout);

// A process descriptor of a child the guard started; invalid for any other.
OwnedHandle descriptor_of(pid_t pid);

// Kills a child the guard started and its process group, unless it has ended already.
void kill_tied(pid_t pid);

// Kills what the guard took over from the children it started (their processes that lost their
// parent), also what those leave in turn, and waits until they have ended. The children the guard
// started are left alone.
void end_adopted_orphans();

// What becomes of a child that the shell forks itself.
enum class Bond {
  // Its starter waits for it (tools, dialogs): the reaper leaves it alone.
  waited,
  // It outlives the shell (the relaunched shell, the address handed to the desktop): nobody waits
  // for it but the reaper.
  free,
};

// fork() with the child noted as the bond says before anything else can see it end: -1 (errno
// set) when the fork fails, 0 in the child, which may then only make system calls, and the
// child's pid in the shell.
pid_t fork_noted(Bond bond);

// Reaps the shell's children that nobody waits for as they end: the user's own programs that the
// shell adopted, what its waited-for children left, and free children. Only for the shell's own
// process, called once in main before any thread starts (it blocks the child signal for every
// thread, and its reaper waits for that signal): any child forked other than through fork_noted
// would lose its exit status to it. Also makes the shell the child subreaper of its descendants.
void reap_unwaited_children();

}  // namespace belvanto::platform::process_tree
