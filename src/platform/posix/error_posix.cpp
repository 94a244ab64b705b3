#include <cerrno>

#include "platform/error.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

std::string win32_text(Win32Code code) { return "Win32 " + std::to_string(code); }

Win32Code win32_from_errno(int err) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EROFS: return kErrorWriteProtect;
    case EIO: return kErrorGenFailure;
    case ETXTBSY: return kErrorSharingViolation;
    case EAGAIN: return kErrorLockViolation;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTSUP: return kErrorNotSupported;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnRefused;
    case ELOOP: return kErrorCantResolveFilename;
    default: return kErrorGenFailure;
  }
}

Win32Code last_error() { return win32_from_errno(errno); }

}  // namespace belvanto::platform
