#include "instance_control/running_backend.h"

#include <memory>

#include "common/fatal.h"

namespace belvanto {

void stop_backend(BackendState& backend) {
  // The job first: closing its last handle ends the backend. The process lock is taken only
  // after the job lock is released, so this never deadlocks against a launch.
  auto taken = backend.job.job.with([](std::optional<platform::KillOnCloseJob>& stored) {
    auto out = std::move(stored);
    stored.reset();
    return out;
  });
  if (!taken) fatal_error("job lock poisoned");
  if (*taken) (*taken)->close();
  const auto stopped = backend.process.child.with([](std::optional<platform::ChildProcess>& stored) {
    if (!stored) return;
    platform::ChildProcess child = std::move(*stored);
    stored.reset();
    // Usually gone already through the job; the wait makes sure when no job was stored.
    (void)platform::terminate_process(child, 1);
    child.stdin_write.reset();
    (void)platform::wait_for_exit(child);
  });  // the remaining handles close with `child`
  if (!stopped) fatal_error("backend process lock poisoned");
}

Result<BackendInstance> active_instance(ActiveInstance& active) {
  auto copy = active.instance.with([](std::optional<BackendInstance>& stored) { return stored; });
  if (!copy) return fail(kInstanceLockDamaged);
  if (!*copy) return fail(kNoBackendStarted);
  return **copy;
}

}  // namespace belvanto
