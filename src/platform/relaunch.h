#pragma once
// The shell's own process: its id, and starting a new, independent copy of a program (the
// relaunch): the program with its
// arguments, the shell's own environment and working folder, no handles of the shell, no job,
// nothing waited for; and letting that process take the foreground (AllowSetForegroundWindow).
//
// On Linux the new process leads a session of its own and is not tied to the shell's life: it
// survives the shell's exit, which is the point of a relaunch.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace belvanto::platform {

std::uint32_t current_process_id();

// The new process's id.
Result<std::uint32_t> start_detached_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

// Lets the process bring its window to the front. Nothing on Linux.
void allow_foreground_for(std::uint32_t pid);

}  // namespace belvanto::platform
