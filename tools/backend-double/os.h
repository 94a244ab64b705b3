#pragma once
// The few process facts the stand-in backend needs from its system.
#include <cstdint>
#include <string>
#include <string_view>

namespace belvanto::double_backend {

std::uint32_t own_pid();
// Standard input and output as raw bytes; a write to a closed output is an error, not a signal.
void prepare_stdio();
// Everything on standard input up to its end.
std::string read_all_stdin();
// Writes and flushes; failures (the reader has closed the pipe) are ignored.
void write_stdout(std::string_view bytes);
// Starts a helper that leaves the backend's process group and session (fork, setsid, fork:
// its parent ends at once) and sleeps until it is killed; its pid is written to pid_file.
// False when that is not possible here (always on Windows).
bool start_session_helper(const std::string& pid_file);
// Starts four helpers that each escape the backend another way, all running a program of their
// own with an environment of their own and sleeping until killed: a child of the backend
// ("own-environment"), one whose parent ends at once ("double-fork"), one in a session of its
// own whose parent ends at once ("new-session"), and a child leading a process group of its own
// ("new-group"). Writes one line "<way> <pid>" for each to pid_file. False when that is not
// possible here (always on Windows).
bool start_helpers(const std::string& pid_file);

}  // namespace belvanto::double_backend
