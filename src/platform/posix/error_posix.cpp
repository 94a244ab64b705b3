/*
 * Translates errno values to their nearest Win32 codes through one table and builds error texts
 * from the system's own message in the user's language, followed by the Win32 code. The reverse
 * lookup takes the first errno mapped to a code, so a code shared by several errno values is
 * described by the first of them. An errno missing from the table becomes the general-failure
 * code.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <locale.h>

#include "platform/error.h"
#include "platform/posix/errno_map.h"

namespace belvanto::platform {

namespace {

struct ErrnoCode {
  int err;
  Win32Code code;
};

// Each errno value with its nearest Win32 code; where several share a code, the first of them
// is the one the code stands for.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, kErrorFileNotFound},     {ENOTDIR, kErrorPathNotFound},       {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},      {EISDIR, kErrorAccessDenied},        {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},  {EXDEV, kErrorNotSameDevice},        {EROFS, kErrorWriteProtect},
    {EIO, kErrorGenFailure},          {ETXTBSY, kErrorSharingViolation},   {EAGAIN, kErrorLockViolation},
    {ENOSPC, kErrorDiskFull},         {EDQUOT, kErrorDiskFull},            {ENOTSUP, kErrorNotSupported},
    {EEXIST, kErrorAlreadyExists},    {EINVAL, kErrorInvalidParameter},    {EPIPE, kErrorBrokenPipe},
    {ENOTEMPTY, kErrorDirNotEmpty},   {EBUSY, kErrorBusy},                 {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ETIMEDOUT, kWsaTimedOut},        {ECONNREFUSED, kWsaConnRefused},     {ELOOP, kErrorCantResolveFilename},
};

}  // namespace

std::string win32_text(Win32Code code) { return "Win32 " + std::to_string(code); }

namespace {

// The system's words for the errno in the user's language, as the environment names it, in
// UTF-8; then the Win32 code.
std::string words_with_code(int err, Win32Code code) {
  std::string reason;
  // The message language comes from the environment's locale, and the character type is switched
  // to C.UTF-8 so that the text is UTF-8; if that switch fails, the user's locale is used
  // unchanged.
  if (locale_t user = ::newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(nullptr))) {
    if (const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", user)) user = utf8;
    reason = ::strerror_l(err, user);
    ::freelocale(user);
  } else {
    reason = ::strerror_l(err, LC_GLOBAL_LOCALE);
  }
  // For code 5, an empty message gives "Win32 5" alone; otherwise the message is followed by "
  // (Win32 5)".
  return reason.empty() ? win32_text(code) : reason + " (" + win32_text(code) + ")";
}

}  // namespace

std::string system_error_text(Win32Code code) {
  const auto found = std::find_if(std::begin(kErrnoCodes), std::end(kErrnoCodes),
                                  [code](const ErrnoCode& entry) { return entry.code == code; });
  if (found == std::end(kErrnoCodes)) return win32_text(code);
  return words_with_code(found->err, code);
}

std::string system_error_text(const Error& error) {
  const auto code = static_cast<Win32Code>(error.code);
  // A kept errno gives its exact message; without one, the code is looked up in reverse in the
  // table.
  return error.system_code != 0 ? words_with_code(error.system_code, code) : system_error_text(code);
}

Win32Code win32_from_errno(int err) {
  for (const auto& entry : kErrnoCodes) {
    if (entry.err == err) return entry.code;
  }
  return kErrorGenFailure;
}

Win32Code last_error() { return win32_from_errno(errno); }

}  // namespace belvanto::platform
