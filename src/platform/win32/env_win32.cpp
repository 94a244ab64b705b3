/*
 * Reads and sets the process's environment variables through the Windows API, in either UTF-8 or
 * native wide text.
 */
#include <windows.h>

#include "platform/env.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

std::optional<EnvValue> env_get(std::string_view name) {
  const std::wstring key = widen(name);
  SetLastError(ERROR_SUCCESS);
  // With no buffer, the call returns the size needed including the terminating null. A result of 0
  // means the variable is unset or empty, and the last error tells which.
  DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return EnvValue{L"", std::string()};
  }
  std::wstring value(size, L'\0');
  for (;;) {
    // A stale code from an earlier call must not make an empty value look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // A result below size is the length copied. Otherwise the variable grew between the calls and
    // got is the new size needed, so the loop tries again.
    if (got < size) {
      value.resize(got);
      break;
    }
    size = got;
    value.assign(size, L'\0');
  }
  EnvValue out;
  out.native = value;
  out.utf8 = narrow_strict(value);
  return out;
}

void env_set(std::string_view name, std::string_view utf8_value) { env_set_native(name, widen(utf8_value)); }

void env_set_native(std::string_view name, const std::wstring& value) {
  SetEnvironmentVariableW(widen(name).c_str(), value.c_str());
}

void env_unset(std::string_view name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

}  // namespace belvanto::platform
