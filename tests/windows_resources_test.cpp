// The resources of the Windows executable: version, the icon group of the product's mark and the
// manifest. They exist only in the Windows builds, so the checks run only there (under Wine).
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"

namespace belvanto {
namespace {

// Opens the shell executable as a data image only, so its resources are read without running its
// code; views from resource() point into that image and last until TearDown frees it.
class ExecutableResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(test::shell_executable().wstring().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
    ASSERT_NE(module_, nullptr) << "Win32 " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  // An empty view means the resource is missing or failed to load.
  std::string_view resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    if (!loaded) return {};
    return std::string_view(static_cast<const char*>(LockResource(loaded)), SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// Packing to 2 bytes makes an entry 14 bytes with no tail padding, the stride at which entries
// follow the group's 6-byte header.
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(ExecutableResources, IconGroup32512HoldsTheSevenSizesAt32Bits) {
  const std::string_view group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  WORD header[3];
  std::memcpy(header, group.data(), sizeof header);
  EXPECT_EQ(header[1], 1) << "icon type";
  ASSERT_EQ(header[2], 7);
  // 6 + 7 × 14 = 104 bytes exactly, so the loop never reads past the data.
  ASSERT_EQ(group.size(), 6u + 7u * sizeof(GroupIconEntry));
  const int expected[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupIconEntry), sizeof entry);
    // A width byte of 0 stands for 256 in the icon directory format.
    const int size = entry.width == 0 ? 256 : entry.width;
    EXPECT_EQ(size, expected[i]);
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bit_count, 32);
    const std::string_view image = resource(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));  // RT_ICON
    // Each entry's id names an icon image resource whose size must equal the entry's byte count.
    EXPECT_EQ(image.size(), entry.bytes) << size;
  }
}

std::string wide_to_utf8(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// The value of a string of the version resource: the UTF-16 key, its terminator, padding to
// 32 bits, then the value.
std::string version_string(std::string_view block, std::u16string_view key) {
  std::u16string pattern(key);
  pattern.push_back(u'\0');
  const std::string_view bytes(reinterpret_cast<const char*>(pattern.data()), pattern.size() * 2);
  const auto at = block.find(bytes);
  if (at == std::string_view::npos) return {};
  std::size_t pos = at + bytes.size();
  // Rounds up to a multiple of 4 counted from the block's start: "FileVersion" found at byte 66
  // ends, terminator included, at 90, so the value is read from 92.
  pos = (pos + 3) & ~std::size_t{3};
  std::u16string value;
  // An absent key gives an empty string.
  for (; pos + 1 < block.size(); pos += 2) {
    char16_t c;
    std::memcpy(&c, block.data() + pos, 2);
    if (c == u'\0') break;
    value.push_back(c);
  }
  return wide_to_utf8(value);
}

TEST_F(ExecutableResources, VersionResourceCarriesTheProductVersion) {
  const std::string_view block = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  ASSERT_FALSE(block.empty());
  const std::uint32_t signature = 0xFEEF04BD;
  // Searched in native byte order, as VS_FIXEDFILEINFO stores its dwSignature; the structure is
  // copied from that offset.
  const auto at = block.find(std::string_view(reinterpret_cast<const char*>(&signature), 4));
  ASSERT_NE(at, std::string_view::npos);
  VS_FIXEDFILEINFO fixed;
  ASSERT_LE(at + sizeof fixed, block.size());
  std::memcpy(&fixed, block.data() + at, sizeof fixed);
  // Major number in the high word, minor in the low: 1 and 81 give 0x00010051, as in the strings
  // "1.81.0" below.
  EXPECT_EQ(fixed.dwFileVersionMS, (1u << 16) | 81u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, (1u << 16) | 81u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);

  struct {
    std::u16string_view key;
    const char* value;
  } const strings[] = {{u"FileVersion", "1.81.0"},
                       {u"ProductVersion", "1.81.0"},
                       {u"ProductName", "Belvanto"},
                       {u"FileDescription", "Belvanto"},
                       {u"CompanyName", "belvanto"}};
  for (const auto& s : strings) EXPECT_EQ(version_string(block, s.key), s.value) << wide_to_utf8(s.key);
}

TEST_F(ExecutableResources, ManifestRunsAsInvokerWithCommonControls6) {
  const std::string manifest(resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)));  // RT_MANIFEST
  ASSERT_FALSE(manifest.empty());
  // Plain substring searches, so the attributes must appear in exactly this order and spacing.
  EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
}

}  // namespace
}  // namespace belvanto
#endif
