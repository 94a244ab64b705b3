/*
 * Maps request paths and URLs on the shell's asset origin to the compiled-in assets, and turns a
 * window's page address into a URL on that origin.
 */
#include "webview/asset_table.h"

#include "webview/shell_origin.h"

namespace belvanto::webview {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  const auto end = path.find_first_of("?#");
  std::string_view key = path.substr(0, end);
  // The query and fragment are cut first, so "/?x=1" becomes "/", which is looked up as
  // "/index.html", as an empty path is.
  if (key.empty() || key == "/") key = "/index.html";
  for (const auto& asset : table.assets) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<std::string> asset_key_of(std::string_view url) {
  if (url.substr(0, kAssetOrigin.size()) != kAssetOrigin) return std::nullopt;
  std::string_view rest = url.substr(kAssetOrigin.size());
  // Only '/', '?', '#' or nothing may follow the origin, so a URL that merely starts with the
  // origin's text is refused.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

std::string resolve_page_url(std::string_view page) {
  const auto colon = page.find(':');
  const auto slash = page.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) return std::string(page);
  std::string url(kAssetOrigin);
  if (page.empty() || page[0] != '/') url.push_back('/');
  url.append(page);
  return url;
}

}  // namespace belvanto::webview
