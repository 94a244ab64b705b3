#pragma once
// Child processes as the backend needs them: started suspended with pipes on standard input
// and output, standard error on the null device, no window and only its own standard handles
// inherited; a job that kills its processes when it is closed (and when the shell ends); the
// walk over the system's threads that resumes the suspended child.
//
// On Linux the child is stopped before it runs its program and continued with SIGCONT, it leads
// a process group of its own that closing the job kills, and the shell's process-tree guard,
// its parent, ends it and everything it started when the shell ends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // Changes to the shell's own environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
};

// A spawned child. Handles that the owner takes out stay invalid afterwards.
struct ChildProcess {
  OwnedHandle stdin_write;  // the shell's end of the child's standard input
  OwnedHandle stdout_read;  // the shell's end of the child's standard output
  OwnedHandle process;
  OwnedHandle main_thread;  // Windows only; invalid on Linux
  std::uint32_t pid = 0;
};

// The file name of a program: the stem with ".exe" on Windows, unchanged on Linux.
std::string executable_file_name(const std::string& stem);

// CREATE_NO_WINDOW | CREATE_SUSPENDED with the changed environment; no working folder is set.
Result<ChildProcess> spawn_suspended(const SpawnRequest& request);

// A job object that kills its processes when it is closed. Dropping it closes it. On Linux it
// stands for the process group of the child assigned to it.
class KillOnCloseJob {
 public:
  KillOnCloseJob() = default;
  KillOnCloseJob(KillOnCloseJob&& other) noexcept
      : value_(std::exchange(other.value_, 0)), open_(std::exchange(other.open_, false)) {}
  KillOnCloseJob& operator=(KillOnCloseJob&& other) noexcept {
    if (this != &other) {
      close();
      value_ = std::exchange(other.value_, 0);
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob() { close(); }

  bool valid() const { return open_; }
  // Closes the job, which ends every process in it; closing twice does nothing.
  void close();

  // For the platform layer: the job handle (Windows) or the process group (Linux, 0 while no
  // process is assigned).
  static KillOnCloseJob adopt(std::intptr_t value) {
    KillOnCloseJob job;
    job.value_ = value;
    job.open_ = true;
    return job;
  }
  std::intptr_t value() const { return value_; }
  void set_value(std::intptr_t value) { value_ = value; }

 private:
  std::intptr_t value_ = 0;
  bool open_ = false;
};

// CreateJobObjectW without name or security attributes.
Result<KillOnCloseJob> create_job();
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE as the only limit.
Status set_kill_on_close(KillOnCloseJob& job);
Status assign_to_job(KillOnCloseJob& job, const ChildProcess& child);

enum class ResumeOutcome {
  no_snapshot,   // the system's thread list could not be taken
  resumed,       // one thread of the process was opened and resumed
  resume_failed, // the opened thread refused to resume
  no_thread,     // no thread of the process could be opened
};

// Walks a snapshot of all the system's threads in order and resumes the first thread of the
// process that can be opened for suspending and resuming; only that one thread.
ResumeOutcome resume_first_thread(const ChildProcess& child);

Status terminate_process(const ChildProcess& child, std::uint32_t exit_code);
// Waits without a time limit; returns the exit code (128 + signal on Linux).
Result<std::uint32_t> wait_for_exit(const ChildProcess& child);

// Whether a process of this id exists (and is no zombie).
bool process_alive(std::uint32_t pid);

}  // namespace belvanto::platform
