#pragma once
// Failures of operating-system calls carry the Win32 error code that the messages quote
// (fail_win32, read back as error().code).
// The POSIX layer maps errno to the nearest code so that messages read the same on both builds.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace belvanto::platform {

using Win32Code = std::uint32_t;

inline constexpr Win32Code kErrorFileNotFound = 2;
inline constexpr Win32Code kErrorPathNotFound = 3;
inline constexpr Win32Code kErrorAccessDenied = 5;
inline constexpr Win32Code kErrorInvalidHandle = 6;
inline constexpr Win32Code kErrorNotEnoughMemory = 8;
inline constexpr Win32Code kErrorNotSameDevice = 17;
inline constexpr Win32Code kErrorWriteProtect = 19;
inline constexpr Win32Code kErrorGenFailure = 31;
inline constexpr Win32Code kErrorSharingViolation = 32;
inline constexpr Win32Code kErrorLockViolation = 33;
inline constexpr Win32Code kErrorHandleDiskFull = 39;
inline constexpr Win32Code kErrorNotSupported = 50;
inline constexpr Win32Code kErrorFileExists = 80;
inline constexpr Win32Code kErrorInvalidParameter = 87;
inline constexpr Win32Code kErrorBrokenPipe = 109;
inline constexpr Win32Code kErrorDiskFull = 112;
inline constexpr Win32Code kErrorInvalidName = 123;
inline constexpr Win32Code kErrorDirNotEmpty = 145;
inline constexpr Win32Code kErrorNotLocked = 158;
inline constexpr Win32Code kErrorBusy = 170;
inline constexpr Win32Code kErrorAlreadyExists = 183;
inline constexpr Win32Code kErrorFilenameExcedRange = 206;
inline constexpr Win32Code kErrorDirectory = 267;
inline constexpr Win32Code kErrorFileInvalid = 1006;
inline constexpr Win32Code kErrorTimeout = 1460;
inline constexpr Win32Code kErrorCantResolveFilename = 1921;
inline constexpr Win32Code kWsaTimedOut = 10060;
inline constexpr Win32Code kWsaConnRefused = 10061;

inline constexpr Win32Code kErrorInvalidDrive = 15;
inline constexpr Win32Code kErrorBadNetPath = 53;
inline constexpr Win32Code kErrorBadNetName = 67;

// The codes by which a look-up says that nothing exists under the name (file, path, drive or
// network name not found); every other failure means the entry could not be examined.
inline bool is_not_found(Win32Code code) {
  return code == kErrorFileNotFound || code == kErrorPathNotFound || code == kErrorInvalidDrive ||
         code == kErrorBadNetPath || code == kErrorBadNetName;
}

// "Win32 <code>" as the messages quote it.
std::string win32_text(Win32Code code);
// The system's own words for the code, in the user's language where the system has it, with
// the code after them: "<reason> (Win32 <code>)"; "Win32 <code>" alone when the system has none.
std::string system_error_text(Win32Code code);
// The same for a failed call's error: on Linux the words of the system's own code that the
// error keeps (its errno), with the Win32 code after them; as above where it keeps none.
std::string system_error_text(const Error& error);

// The calling thread's last system error, as a Win32 code.
Win32Code last_error();

}  // namespace belvanto::platform
