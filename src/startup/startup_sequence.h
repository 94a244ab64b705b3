#pragma once
// The normal start: decision, locks, application and event loop.
#include <cstdint>
#include <string>
#include <vector>

namespace belvanto {

// Returns the process's exit code.
int run_startup_sequence(const std::vector<std::string>& args, std::uint16_t port, const std::string& title);

}  // namespace belvanto
