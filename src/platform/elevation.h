#pragma once
// Elevated runs: a second copy of a program started with administrator rights (Windows: the
// "runas" verb and its consent prompt; Linux: directly when the shell already runs as root,
// else through pkexec), waited for up to a limit, judged by its exit code alone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace belvanto::platform {

inline constexpr std::chrono::milliseconds kElevatedWaitLimit{120000};

enum class ElevatedOutcome {
  not_started,         // the start failed or the consent was refused; nothing runs
  timed_out,           // still running after the limit (or the wait failed); left running
  status_unreadable,   // ended, but its exit code could not be read
  ended,               // ended with exit_code
};

struct ElevatedRun {
  ElevatedOutcome outcome = ElevatedOutcome::not_started;
  std::uint32_t exit_code = 0;
};

// Starts program elevated with arguments as its complete parameter text (passed unchanged, so
// the program sees it as one argument), no window, and waits for it up to timeout.
ElevatedRun run_elevated(const std::filesystem::path& program, const std::string& arguments,
                         std::chrono::milliseconds timeout);

// The shell's own executable run elevated with one mode switch; purpose names the step in the
// German messages. Success only for exit code 0.
Status run_elevated(const std::string& arguments, const std::string& purpose);

// The judgement of one elevated run (the second form's decision, kept apart for its tests).
Status judge_elevated_run(const ElevatedRun& run, std::string_view purpose);

}  // namespace belvanto::platform
