#pragma once
// Results of the shell's operations: a value, or a complete German sentence that reaches
// the page, a message box or the start-up log unchanged.
#include <expected>
#include <string>

namespace belvanto {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status ok() { return {}; }

}  // namespace belvanto
