#pragma once
// The shell answers every question a page may ask the user for a powerful feature: the browser
// never shows its own bubble or chooser in a shell window. Two sides, so that neither alone is
// relied on: the profile's preferences, written before the browser starts (what the engine
// itself holds and stores), and the browser's permission answers for all origins, set over
// DevTools once it runs (which no stored setting outweighs).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace belvanto::webview::devtools {

// The descriptors of every permission this engine may ask a user for, each to be set "denied"
// for all origins. Clipboard writing is not among them: pages keep it.
std::vector<nlohmann::ordered_json> denied_permission_descriptors();

// Blocks every permission and chooser in the profile's preferences (`prefs`: the parsed
// Preferences file) and drops what earlier runs stored for single origins, grants among them.
void block_permissions_in_profile(nlohmann::json& prefs);

// A script for every document of a shell window, run before the page's own: a peer connection
// given STUN or TURN servers (at construction or later) is refused with a NotSupportedError.
// The browser tries no candidate or server at a local address, but a server given by a name
// that leads to this machine (its own name, any name a resolver maps to 127.0.0.1) it would
// reach over TCP. Documents of the page's process that the page opens (frames, an empty popup)
// get it as well.
std::string peer_connection_guard_script();

}  // namespace belvanto::webview::devtools
