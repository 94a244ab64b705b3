#pragma once
#include "platform/error.h"

namespace belvanto::platform {

// The nearest Win32 code for an errno value.
Win32Code win32_from_errno(int err);

}  // namespace belvanto::platform
