/*
 * Takes the window title from BELVANTO_WINDOW_TITLE unchanged, falling back to kProductName when
 * the variable is unset, has no UTF-8 form or is blank.
 */
#include "context/window_title.h"

#include "common/text.h"
#include "context/app_configuration.h"
#include "platform/env.h"

namespace belvanto {

std::string window_title() {
  const auto value = platform::env_get("BELVANTO_WINDOW_TITLE");
  if (value && value->utf8 && !trim_unicode_whitespace(*value->utf8).empty()) return *value->utf8;
  return kProductName;
}

}  // namespace belvanto
