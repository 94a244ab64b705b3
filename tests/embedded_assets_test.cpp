// The embedded asset table: the start page is served expanded, byte for byte as written.
#include <gtest/gtest.h>

#include <string>

#include "context/embedded_assets.h"
#include "support/fixtures.h"

namespace belvanto {
namespace {

// The page as written into the build folder. The table's expanded entry must match it byte for
// byte.
std::string start_page_source() {
  return test::read_file(test::build_bin_dir() / "start-page-source" / "index.html");
}

// Exact, case-sensitive name match. It returns the first match, or nullptr when the header is
// absent.
const std::string* header(const ServedAsset& served, const std::string& name) {
  for (const auto& [key, value] : served.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The table holds exactly one entry. It is served with status 200 and an HTML content type, and
// without Content-Security-Policy or Content-Encoding headers, since the body is already expanded.
TEST(EmbeddedAssets, ServesTheStartPageExpandedUnderItsKeyWithTheLeadingSlash) {
  const std::string source = start_page_source();
  ASSERT_FALSE(source.empty());
  const EmbeddedAssets table = embedded_asset_table();
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries.front().expanded_size, source.size());

  const auto served = serve_asset(table, "/index.html");
  ASSERT_TRUE(served.has_value()) << served.error().text;
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), source.size());
  EXPECT_TRUE(served->body == source);
  const std::string* type = header(*served, "Content-Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "text/html; charset=utf-8");
  EXPECT_EQ(header(*served, "Content-Security-Policy"), nullptr);
  EXPECT_EQ(header(*served, "Content-Encoding"), nullptr);
}

// A brotli entry must be smaller than its expansion. Any other encoding is stored at exactly its
// expanded size.
TEST(EmbeddedAssets, StoresThePageCompressedWhereTheBuildCanExpandIt) {
  const EmbeddedAsset& page = embedded_asset_table().entries.front();
  if (page.encoding == AssetEncoding::brotli) {
    EXPECT_LT(page.stored.size(), page.expanded_size);
  } else {
    EXPECT_EQ(page.stored.size(), page.expanded_size);
  }
}

TEST(EmbeddedAssets, OtherKeysAreNotServed) {
  const EmbeddedAssets table = embedded_asset_table();
  // Keys match exactly: the leading slash is required, case counts, and no extra or trailing slash
  // is allowed. Each miss names the key in the error.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.htm", "/", "", "/index.html/", "//index.html"}) {
    const auto served = serve_asset(table, key);
    ASSERT_FALSE(served.has_value()) << key;
    EXPECT_EQ(served.error().text, "Eingebettete Datei " + std::string(key) + " ist nicht vorhanden");
  }
}

TEST(EmbeddedAssets, DamagedCompressedEntryIsReportedNotServed) {
  // A short byte run that the test expects to fail brotli expansion.
  static const std::uint8_t garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34, 0x56};
  EmbeddedAssets table;
  // The claimed expanded size of 100 bytes does not matter, because expansion fails before the
  // size could be checked.
  table.entries.push_back(EmbeddedAsset{"/broken.html", "text/html; charset=utf-8", AssetEncoding::brotli,
                                        std::span<const std::uint8_t>(garbage), 100});
  const auto served = serve_asset(table, "/broken.html");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text, "Eingebettete Datei /broken.html kann nicht entpackt werden");
}

}  // namespace
}  // namespace belvanto
