/*
 * Wraps the platform's job and resume calls for a suspended backend into results with German
 * texts; the launch puts the child into the kill-on-close job before it resumes the first thread,
 * so the backend never runs outside the job.
 */
#include "backend_supervision/backend_launch.h"

namespace belvanto {

Result<platform::KillOnCloseJob> create_backend_job(const platform::ChildProcess& child) {
  auto job = platform::create_job();
  if (!job) return fail("Backend-Job konnte nicht erstellt werden");
  // The job closes with `job` when either step fails.
  if (!platform::set_kill_on_close(*job) || !platform::assign_to_job(*job, child)) {
    return fail("Backend-Job konnte nicht zugeordnet werden");
  }
  return std::move(*job);
}

Status resume_backend_thread(const platform::ChildProcess& child) {
  // Only a missing thread snapshot gets its own text; a failed resume and a missing thread share
  // the general one below.
  switch (platform::resume_first_thread(child)) {
    case platform::ResumeOutcome::resumed:
      return ok();
    case platform::ResumeOutcome::no_snapshot:
      return fail("Backend-Threadliste fehlt");
    case platform::ResumeOutcome::resume_failed:
    case platform::ResumeOutcome::no_thread:
      break;
  }
  return fail("Backend konnte nicht freigegeben werden");
}

}  // namespace belvanto
