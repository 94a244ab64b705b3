#pragma once
// Opening an address with the user's default handler (ShellExecuteW "open" on Windows,
// xdg-open on Linux). The result is not examined: an address nobody can open is dropped.
// In test builds the hooks of platform/test_hooks.h take the address in place of the system.
#include <string>

namespace belvanto::platform {

void open_url(const std::string& url);

// The platforms' own call, behind the test hooks.
void native_open_url(const std::string& url);

}  // namespace belvanto::platform
