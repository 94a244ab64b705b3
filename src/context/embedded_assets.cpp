/*
 * Builds the table of compiled-in assets and serves an entry's body by its exact request key. The
 * table holds one entry whose stored bytes and encoding come from the build's generated data.
 * serve_asset finds the entry by a linear search and expands it again on every request, so no body
 * is cached.
 */
#include "context/embedded_assets.h"

#include "context/embedded_data.h"

#if BELVANTO_ASSETS_BROTLI
#include <brotli/decode.h>
#endif

namespace belvanto {

namespace {

constexpr char kStartPageKey[] = "/index.html";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

Result<std::string> expand(const EmbeddedAsset& asset) {
  if (asset.encoding == AssetEncoding::identity) {
    return std::string(reinterpret_cast<const char*>(asset.stored.data()), asset.stored.size());
  }
#if BELVANTO_ASSETS_BROTLI
  // The output buffer is exactly expanded_size bytes. BrotliDecoderDecompress writes the produced
  // length back into size, so a body shorter than the recorded size fails just as a decode error
  // does.
  std::string body(asset.expanded_size, '\0');
  std::size_t size = body.size();
  const auto result = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(body.data()));
  if (result == BROTLI_DECODER_RESULT_SUCCESS && size == asset.expanded_size) return body;
#endif
  // This is also reached for an entry marked brotli when BELVANTO_ASSETS_BROTLI is off.
  return fail("Eingebettete Datei " + asset.key + " kann nicht entpackt werden");
}

}  // namespace

EmbeddedAssets embedded_asset_table() {
  EmbeddedAsset start_page;
  start_page.key = kStartPageKey;
  start_page.mime_type = kHtmlType;
  start_page.encoding = embedded::kStartPageBrotli ? AssetEncoding::brotli : AssetEncoding::identity;
  start_page.stored = std::span<const std::uint8_t>(embedded::kStartPageStored, embedded::kStartPageStoredSize);
  start_page.expanded_size = embedded::kStartPageExpandedSize;
  EmbeddedAssets table;
  table.entries.push_back(std::move(start_page));
  return table;
}

Result<ServedAsset> serve_asset(const EmbeddedAssets& table, std::string_view key) {
  for (const auto& asset : table.entries) {
    if (asset.key != key) continue;
    ASSIGN_OR_RETURN(auto body, expand(asset));
    ServedAsset served;
    served.headers.emplace_back("Content-Type", asset.mime_type);
    served.body = std::move(body);
    return served;
  }
  return fail("Eingebettete Datei " + std::string(key) + " ist nicht vorhanden");
}

}  // namespace belvanto
