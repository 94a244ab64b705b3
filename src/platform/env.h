#pragma once
// Environment variables read as operating-system strings. "Valid Unicode" is decided as on
// Windows: the value must convert to Unicode text without loss (UTF-16 without unpaired
// surrogates there, well-formed UTF-8 here).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace belvanto::platform {

struct EnvValue {
  std::filesystem::path::string_type native;  // the value exactly as the system holds it
  std::optional<std::string> utf8;            // the value as UTF-8 text; absent when not valid Unicode
};

std::optional<EnvValue> env_get(std::string_view name);

// Changing the environment: used by the tests and by the shell where it prepares a child.
void env_set(std::string_view name, std::string_view utf8_value);
void env_set_native(std::string_view name, const std::filesystem::path::string_type& value);
void env_unset(std::string_view name);

}  // namespace belvanto::platform
