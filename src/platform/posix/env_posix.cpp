/*
 * Reads and changes the process environment under one process-wide mutex, so that getenv, setenv
 * and unsetenv calls made through these functions never overlap. Values are kept as raw bytes,
 * with a UTF-8 copy only when the bytes are valid UTF-8.
 */
#include <cstdlib>
#include <mutex>

#include "common/text.h"
#include "platform/env.h"

namespace belvanto::platform {

namespace {
// getenv and setenv are not safe against each other; the shell's own accesses share this.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<EnvValue> env_get(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  EnvValue out;
  out.native = value;
  // For bytes that are not valid UTF-8, utf8 is left at its default while native keeps them.
  if (is_valid_utf8(out.native)) out.utf8 = out.native;
  return out;
}

void env_set(std::string_view name, std::string_view utf8_value) { env_set_native(name, std::string(utf8_value)); }

void env_set_native(std::string_view name, const std::string& value) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), value.c_str(), 1);
}

void env_unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

}  // namespace belvanto::platform
