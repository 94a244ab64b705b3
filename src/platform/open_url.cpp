/*
 * Opens an address, giving a test hook the first chance to take it.
 */
#include "platform/open_url.h"

#include "platform/test_hooks.h"

namespace belvanto::platform {

void open_url(const std::string& url) {
  if (hooked_open_url(url)) return;
  native_open_url(url);
}

}  // namespace belvanto::platform
