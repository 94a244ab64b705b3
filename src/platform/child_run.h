#pragma once
// A short-lived child process that runs to its end: started with changes to the shell's own
// environment, its standard handles on the null device and no window, awaited up to a limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace belvanto::platform {

struct ChildRunRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // A value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
  // Windows: false starts it without any console, for a tool that starts no programs of its own
  // (each console costs a process); true gives it a console without a window, so that console
  // programs it starts in turn open no windows of their own.
  bool console = true;
};

struct ChildRunEnd {
  bool timed_out = false;       // the child was still running at the limit; it has been ended
  std::uint32_t exit_code = 0;  // only when it ended by itself (128 + signal on Linux)
};

// Failure: the child could not be started or awaited.
Result<ChildRunEnd> run_child_and_wait(const ChildRunRequest& request, std::chrono::milliseconds limit);

}  // namespace belvanto::platform
