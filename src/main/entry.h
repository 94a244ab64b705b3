#pragma once
// The shell's main function: decides what kind of process this is and takes it there.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace belvanto {

inline constexpr std::uint16_t kDefaultDesktopPort = 8765;

inline constexpr const char* kAdminRequired = "Administratorrechte erforderlich";

// Runs the process for its arguments (program path first) and returns its exit code.
int shell_main(const std::vector<std::string>& args);

// Runs the whole process body. An exception that leaves it (a failure no step turned into a
// result, such as memory running out) is a fatal error in main: its text and what failed go to
// standard error, and the exit code is 101.
int run_guarded(const std::function<int()>& body);

// The port of a direct start: BELVANTO_DESKTOP_PORT as "[+]digits" up to 65535; missing,
// invalid or 0 gives 8765.
std::uint16_t desktop_port();

}  // namespace belvanto
