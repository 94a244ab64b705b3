#pragma once
// The embedded assets: pages compiled into the program and served under the shell's
// own asset origin.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace belvanto {

// How an entry's bytes are stored in the program.
enum class AssetEncoding { identity, brotli };

struct EmbeddedAsset {
  std::string key;  // the request path, with its leading "/"
  std::string mime_type;
  AssetEncoding encoding = AssetEncoding::identity;
  std::span<const std::uint8_t> stored;
  std::size_t expanded_size = 0;
};

struct EmbeddedAssets {
  std::vector<EmbeddedAsset> entries;
};

// What the asset origin answers for one key: status, headers and the expanded body.
struct ServedAsset {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The table built from the compiled-in data; its only entry is the start page "/index.html".
EmbeddedAssets embedded_asset_table();

// The bytes and headers that the asset origin serves for `key` (exact, case-sensitive, with the
// leading "/"). The body is always expanded; no content-security policy header is sent.
Result<ServedAsset> serve_asset(const EmbeddedAssets& table, std::string_view key);

}  // namespace belvanto
