#pragma once
#include <string>
#include <utility>

#include "platform/error.h"

namespace belvanto::platform {

// The nearest Win32 code for an errno value.
Win32Code win32_from_errno(int err);

// A failed call: its nearest Win32 code, with the errno kept for the system's own words.
inline std::unexpected<Error> fail_errno(int err, std::string text = {}) {
  Error error(Error::Kind::win32, win32_from_errno(err), std::move(text));
  error.system_code = err;
  return fail(std::move(error));
}

}  // namespace belvanto::platform
