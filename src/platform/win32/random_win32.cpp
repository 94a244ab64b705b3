/*
 * Fills the buffer from the system-preferred random generator, and turns a negative NTSTATUS into
 * a Win32Code failure.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/random.h"

namespace belvanto::platform {

Status system_random(std::span<std::uint8_t> buffer) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return fail_win32(static_cast<Win32Code>(status));
  return {};
}

}  // namespace belvanto::platform
