#pragma once
// The shell's own names on the web: the reserved domain label under the top-level domain
// "invalid" (no name server resolves it), the origin of the embedded assets, and the global
// script object that pages use to call the program's commands.
#include <string_view>

namespace belvanto::webview {

// One lower-case DNS label; every host ending in "." + label + ".invalid" belongs to the shell.
inline constexpr std::string_view kShellDomain = "belvanto-shell";

// Where the embedded asset table is served. Only pages of this origin may call commands.
inline constexpr std::string_view kAssetOrigin = "https://app.belvanto-shell.invalid";

// Pages call commands as `belvanto.invoke(name, args)`, which returns a promise.
inline constexpr std::string_view kScriptObjectName = "belvanto";

namespace detail {
constexpr bool asset_origin_uses_domain() {
  constexpr std::string_view prefix = "https://app.";
  constexpr std::string_view suffix = ".invalid";
  return kAssetOrigin.size() == prefix.size() + kShellDomain.size() + suffix.size() &&
         kAssetOrigin.substr(0, prefix.size()) == prefix &&
         kAssetOrigin.substr(prefix.size(), kShellDomain.size()) == kShellDomain &&
         kAssetOrigin.substr(prefix.size() + kShellDomain.size()) == suffix;
}
static_assert(asset_origin_uses_domain(), "the asset origin must lie under the shell's domain");
}  // namespace detail

}  // namespace belvanto::webview
