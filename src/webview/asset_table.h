#pragma once
// The compiled-in assets that the shell serves under its own asset origin, looked up by the
// request path ("/index.html"). Contents are kept as served (already expanded).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belvanto::webview {

struct Asset {
  std::string key;           // "/index.html"
  std::string content_type;  // "text/html; charset=utf-8"
  std::string body;
};

struct AssetTable {
  std::vector<Asset> assets;
};

// The asset for a request path; "/" stands for "/index.html". The query and fragment are ignored.
const Asset* find_asset(const AssetTable& table, std::string_view path);

// The asset key of a URL on the asset origin, or nothing for any other URL.
std::optional<std::string> asset_key_of(std::string_view url);

// A window's page: an address relative to the asset origin ("index.html") becomes a URL on it;
// an absolute address (with "scheme:") stays as it is.
std::string resolve_page_url(std::string_view page);

}  // namespace belvanto::webview
