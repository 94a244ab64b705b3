#pragma once
// Where a web view of the shell may navigate: "about:blank" always; before a backend runs
// only the embedded start page's origin; with a backend only the tenant's app origin.
// Refused web and mail addresses outside the shell's own hosts open in the default browser.
#include <string>
#include <string_view>

#include "records/backend_state.h"

namespace belvanto {

// True lets the navigation proceed. url is the serialised address the web view delivers;
// active is the running backend's instance, empty before its handshake.
bool navigation_allowed(ActiveInstance& active, const std::string& url);

// Hands the address to the user's default handler; nothing is reported.
void open_external(const std::string& url);

// Whether the address is a web (http, https) or a mail (mailto) address.
bool is_web_or_mail(std::string_view url);

// Hands a web or mail address outside the shell's own hosts (the app domain, other local
// services) to the user's default handler; any other address goes nowhere.
void open_outside_address(const std::string& url);

}  // namespace belvanto
