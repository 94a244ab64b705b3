#pragma once
// Opening an address with the user's default handler (ShellExecuteW "open" on Windows,
// xdg-open on Linux). The result is not examined: an address nobody can open is dropped.
//
// Test hooks, so that tests never open a real browser: set_open_url_hook answers in the
// process; across processes BELVANTO_TEST_OPEN_URL_LOG names a file to which each address is
// appended as one line in place of opening it.
#include <functional>
#include <string>

namespace belvanto::platform {

void open_url(const std::string& url);

using OpenUrlHook = std::function<void(const std::string& url)>;
// An empty hook restores the real call.
void set_open_url_hook(OpenUrlHook hook);

// The platforms' own call, behind the hooks.
void native_open_url(const std::string& url);

}  // namespace belvanto::platform
