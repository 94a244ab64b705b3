#pragma once
// The shell answers every question a page may ask the user for a powerful feature: the browser
// never shows its own bubble or chooser in a shell window. Two sides, so that neither alone is
// relied on: the profile's preferences, written before the browser starts (what the engine
// itself holds and stores), and the browser's permission answers for all origins, set over
// DevTools once it runs (which no stored setting outweighs).
#include <vector>

#include <nlohmann/json.hpp>

namespace belvanto::webview::devtools {

// The descriptors of every permission this engine may ask a user for, each to be set "denied"
// for all origins. Clipboard writing is not among them: pages keep it.
std::vector<nlohmann::ordered_json> denied_permission_descriptors();

// Blocks every permission and chooser in the profile's preferences (`prefs`: the parsed
// Preferences file) and drops what earlier runs stored for single origins, grants among them.
void block_permissions_in_profile(nlohmann::json& prefs);

}  // namespace belvanto::webview::devtools
