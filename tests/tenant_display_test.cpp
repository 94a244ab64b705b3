// The per-tenant display record: checking a name and colour, reading the record into the
// tenant to show, and saving it through a temporary file with a read-back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tenant_data_fixture.h"
#include "tenant_display/tenant_display.h"
#include "tenant_management/selectable_tenants.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace belvanto {
namespace {

using test::display_json;

// Tests for checking a tenant's display name and colour, loading the per-tenant display record
// over the tenant as listed, saving it, and merging the records into the selectable tenants. Each
// test builds a fresh TenantDataRoot and arranges files in it. Read tests and early-failing save
// tests snapshot the tree before the call and compare it afterwards, so these calls must leave the
// disk unchanged. Error texts are compared whole, so the two rule texts here must match the
// validator's messages exactly.
constexpr const char* kNameText = "Mandantenname muss 1 bis 80 Zeichen ohne Steuerzeichen enthalten";
constexpr const char* kColorText = "Mandantenfarbe muss ein sechsstelliger HEX-Wert sein";

// Concatenates unit count times, and a count of 0 gives an empty string. It builds names at the
// length limit and just past it, e.g. repeat("a", 81) is 81 one-byte characters.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The name is checked before the colour, so only the first failure is reported: an empty name with
// colour "nope" yields the name text. Length counts characters, not bytes, so 80 four-byte
// sequences (320 bytes) pass while 81 ASCII characters fail. Leading or trailing blanks (including
// the no-break space), tabs, U+007F, U+0085 and invalid UTF-8 are refused, but inner blanks are
// accepted. A colour is '#' plus exactly six hex digits, in either case.
TEST(ValidateTenantDisplay, ChecksTheNameFirstThenTheColour) {
  struct Case {
    const char* label;
    std::string name;
    std::string color;
    const char* error;
  };
  const Case cases[] = {
      {"plain", "Kanzlei Nord", "#005EA8", nullptr},
      {"lower-case colour", "Nord", "#abcdef", nullptr},
      {"80 characters of four bytes each", repeat("\xF0\x9F\x98\x80", 80), "#000000", nullptr},
      {"80 ASCII characters", repeat("a", 80), "#000000", nullptr},
      {"inner blanks", "A  B", "#000000", nullptr},
      {"81 ASCII characters", repeat("a", 81), "#000000", kNameText},
      {"trailing blank", "Nord ", "#000000", kNameText},
      {"leading no-break space", "\xC2\xA0Nord", "#000000", kNameText},
      {"holds a tab", "No\trd", "#000000", kNameText},
      {"holds U+0085", "No\xC2\x85rd", "#000000", kNameText},
      {"holds U+007F", "No\x7Frd", "#000000", kNameText},
      {"empty", "", "#000000", kNameText},
      {"not UTF-8", "No\xFFrd", "#000000", kNameText},
      {"bad name and bad colour", "", "nope", kNameText},
      {"colour without #", "Nord", "005EA8", kColorText},
      {"colour of five digits", "Nord", "#005EA", kColorText},
      {"colour with a letter beyond F", "Nord", "#005EG8", kColorText},
      {"colour with eight digits", "Nord", "#005EA8FF", kColorText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto valid = validate_tenant_display(c.name, c.color);
    if (c.error == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when there is an error.
      EXPECT_TRUE(valid.has_value()) << valid.error().text;
    } else {
      // ASSERT stops the case here, so error() is never read from a value.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().text, c.error);
    }
  }
}

// The tenant as the registry lists it. A record replaces only its name and colour; the id and the
// logo survive, as the expected tenants with "logo.png" show.
const Tenant kListed{"M2", "Registry-Name", "#aabbcc", "logo.png"};

// arrange prepares the data root for the case; a null error means the load must succeed and equal
// shown.
struct DisplayReadCase {
  const char* label;
  void (*arrange)(const test::TenantDataRoot&);
  std::optional<Tenant> shown;  // when error is null
  const char* error;
};

// Pads text with newlines to exactly size bytes, and size must be at least text.size(). Newlines
// are JSON white space, so the padding keeps the record valid and puts the size limit between 4096
// bytes (loads) and 4097 bytes (too large).
std::string padded_display_text(std::string text, std::size_t size) {
  text.append(size - text.size(), '\n');
  return text;
}

// A tenant folder without a record keeps the listed tenant unchanged. A record's colour comes back
// upper case. Parsing is strict about the file itself but free about key order and white space.
// The name and colour rules apply again on read. A missing tenant folder and a tenant folder that
// is a file give two different texts.
const DisplayReadCase kDisplayReadCases[] = {
    {"no record", [](const auto& d) { d.make_tenant_folder("M2"); }, kListed, nullptr},
    {"record", [](const auto& d) { d.write_display("M2", "Nord", "#0a0b0c"); },
     Tenant{"M2", "Nord", "#0A0B0C", "logo.png"}, nullptr},
    {"record of exactly 4096 bytes",
     [](const auto& d) { d.write_display_text("M2", padded_display_text(display_json("M2", "Nord", "#000000"), 4096)); },
     Tenant{"M2", "Nord", "#000000", "logo.png"}, nullptr},
    {"record of 4097 bytes",
     [](const auto& d) { d.write_display_text("M2", padded_display_text(display_json("M2", "Nord", "#000000"), 4097)); },
     std::nullopt, "Mandantenanzeige-Datei ist zu gross"},
    {"extra key logo",
     [](const auto& d) {
       // An extra key, here logo, makes the whole record invalid, even though the tenant itself
       // has a logo.
       d.write_display_text("M2", R"({"schema":"norvane.belvanto-tenant-display/v1","id":"M2","name":"N","color":"#000000","logo":"x"})");
     },
     std::nullopt, "Mandantenanzeige-Datei ist ungueltig"},
    {"key twice",
     [](const auto& d) {
       // A duplicated key is refused outright rather than resolved by taking one of the values.
       d.write_display_text("M2", R"({"schema":"norvane.belvanto-tenant-display/v1","id":"M2","name":"N","name":"N","color":"#000000"})");
     },
     std::nullopt, "Mandantenanzeige-Datei ist ungueltig"},
    {"colour as a number",
     [](const auto& d) {
       // A colour of the wrong JSON type fails as an invalid file, not with the colour rule's
       // text.
       d.write_display_text("M2", R"({"schema":"norvane.belvanto-tenant-display/v1","id":"M2","name":"N","color":5})");
     },
     std::nullopt, "Mandantenanzeige-Datei ist ungueltig"},
    {"empty file", [](const auto& d) { d.write_display_text("M2", ""); }, std::nullopt,
     "Mandantenanzeige-Datei ist ungueltig"},
    {"byte order mark",
     [](const auto& d) { d.write_display_text("M2", "\xEF\xBB\xBF" + display_json("M2", "Nord", "#000000")); },
     std::nullopt, "Mandantenanzeige-Datei ist ungueltig"},
    {"keys in another order with white space",
     [](const auto& d) {
       // Keys in any order, white space and a trailing CRLF are accepted, and the mixed-case
       // colour is returned as #FFFFFF.
       d.write_display_text("M2", "{ \"color\" : \"#fFfFfF\",\n\"name\":\"Nord\",\"id\":\"M2\",\"schema\":\"norvane.belvanto-tenant-display/v1\"}\r\n");
     },
     Tenant{"M2", "Nord", "#FFFFFF", "logo.png"}, nullptr},
    {"id in another case", [](const auto& d) { d.write_display_text("M2", display_json("m2", "Nord", "#000000")); },
     std::nullopt, "Mandantenanzeige-Datei passt nicht zum Mandanten"},
    {"another schema version",
     [](const auto& d) {
       // An unknown schema version counts as a mismatch, with the same text as a wrong or
       // differently cased id, not as an invalid file.
       d.write_display_text("M2", R"({"schema":"norvane.belvanto-tenant-display/v2","id":"M2","name":"N","color":"#000000"})");
     },
     std::nullopt, "Mandantenanzeige-Datei passt nicht zum Mandanten"},
    {"name with a leading blank", [](const auto& d) { d.write_display("M2", " Nord", "#000000"); }, std::nullopt,
     kNameText},
    {"bad colour", [](const auto& d) { d.write_display("M2", "Nord", "rot"); }, std::nullopt, kColorText},
    {"record is a folder",
     [](const auto& d) { std::filesystem::create_directories(d.tenant_folder("M2") / "tenant-display.v1.json"); },
     std::nullopt, "Mandantenanzeige-Datei ist ungueltig"},
    {"tenant folder missing", [](const auto&) {}, std::nullopt, "Mandanten-Datenordner ist nicht erreichbar"},
    {"tenant folder is a file", [](const auto& d) { test::write_file(d.tenant_folder("M2"), "x"); }, std::nullopt,
     "Mandanten-Datenordner ist ungueltig"},
};

TEST(LoadTenantDisplay, ReadsTheRecordOfTheTenantsFolder) {
  for (const auto& c : kDisplayReadCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.arrange(data);
    // The tree is snapshotted after arranging, so anything the load creates, repairs or removes
    // shows up in the comparison below.
    const auto before = test::snapshot_tree(data.temp());
    const auto shown = load_tenant_display(kListed);
    if (c.error) {
      ASSERT_FALSE(shown.has_value());
      EXPECT_EQ(shown.error().text, c.error);
    } else {
      ASSERT_TRUE(shown.has_value()) << shown.error().text;
      EXPECT_EQ(*shown, *c.shown);
    }
    // Every case, successful or not, must leave the data tree exactly as it was.
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

// The id is checked before any file work, for both load and save, and the id check's own text is
// passed through unchanged.
TEST(LoadTenantDisplay, PassesTheIdChecksTextOn) {
  test::TenantDataRoot data;
  const std::pair<const char*, const char*> cases[] = {{"X1", "Mandanten-ID muss mit M beginnen"},
                                                       {"M01", "Mandanten-ID ist ungueltig"},
                                                       {"M4294967296", "Mandanten-ID ist zu gross"}};
  for (const auto& [id, text] : cases) {
    const auto shown = load_tenant_display(Tenant{id, "N", "#000000", std::nullopt});
    ASSERT_FALSE(shown.has_value()) << id;
    EXPECT_EQ(shown.error().text, text);
    const auto saved = save_tenant_display(Tenant{id, "N", "#000000", std::nullopt}, "Neu", "#111111");
    ASSERT_FALSE(saved.has_value()) << id;
    EXPECT_EQ(saved.error().text, text);
  }
}

// For M1 the record is found in a folder with a fixed name rather than one named after the id, and
// the check below shows that is where write_display put it.
TEST(LoadTenantDisplay, TheFolderOfM1IsBelvanto) {
  test::TenantDataRoot data;
  data.write_display("M1", "Erster", "#010203");
  const auto shown = load_tenant_display(Tenant{"M1", "Bestehender Mandant", "#005EA8", std::nullopt});
  ASSERT_TRUE(shown.has_value()) << shown.error().text;
  EXPECT_EQ(shown->name, "Erster");
  EXPECT_TRUE(std::filesystem::is_directory(data.root() / "Belvanto"));
}

// The real folder holds a valid record, yet a tenant folder reached through a symbolic link is
// refused as an invalid folder. The test is skipped when no link can be made.
TEST(ReadTenantDisplay, RefusesATenantFolderThatIsALink) {
  test::TenantDataRoot data;
  const auto real = data.temp() / "real";
  test::write_file(real / "tenant-display.v1.json", display_json("M2", "Nord", "#000000"));
  std::filesystem::create_directories(data.root());
  if (!test::make_symlink(real, data.tenant_folder("M2"), true)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto shown = load_tenant_display(kListed);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().text, "Mandanten-Datenordner ist ungueltig");
}

// A hard link is an ordinary file entry in the folder, so unlike a symbolic link it is read
// normally.
TEST(ReadTenantDisplay, ReadsAHardLinkedRecord) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M2");
  const auto real = data.temp() / "record.json";
  test::write_file(real, display_json("M2", "Nord", "#000000"));
  std::filesystem::create_hard_link(real, data.tenant_folder("M2") / "tenant-display.v1.json");
  const auto shown = load_tenant_display(kListed);
  ASSERT_TRUE(shown.has_value()) << shown.error().text;
  EXPECT_EQ(shown->name, "Nord");
}

// A record that is a symbolic link is refused as an invalid file, although its target is a valid
// record.
TEST(ReadTenantDisplay, RefusesARecordThatIsALink) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M2");
  const auto real = data.temp() / "record.json";
  test::write_file(real, display_json("M2", "Nord", "#000000"));
  if (!test::make_symlink(real, data.tenant_folder("M2") / "tenant-display.v1.json", false)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto shown = load_tenant_display(kListed);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().text, "Mandantenanzeige-Datei ist ungueltig");
}

// Temporary files of a save that are still in the folder.
std::vector<std::string> leftover_temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Only the prefix is matched, so any temporary file left by a save is found, whatever its
    // suffix.
    if (name.starts_with(".tenant-display-")) out.push_back(name);
  }
  return out;
}

// The saved bytes are compact and use a fixed key order. The quote and the backslash are escaped,
// non-ASCII bytes stay raw UTF-8, and the colour is upper-cased. The returned tenant equals what a
// later load yields, with the listed logo kept.
TEST(SaveTenantDisplay, WritesTheCompactRecordAndReturnsTheTenantReadBack) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M2");
  // The literal is split because \xBC followed directly by the letter c would extend the hex
  // escape.
  const std::string name = "K\xC3\xBC" "che \"Nord\" \\ S\xC3\xBC" "d";
  const auto saved = save_tenant_display(kListed, name, "#a0b1c2");
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(*saved, (Tenant{"M2", name, "#A0B1C2", "logo.png"}));
  EXPECT_EQ(test::read_file(data.tenant_folder("M2") / "tenant-display.v1.json"),
            "{\"schema\":\"norvane.belvanto-tenant-display/v1\",\"id\":\"M2\",\"name\":\"K\xC3\xBC"
            "che \\\"Nord\\\" \\\\ S\xC3\xBC"
            "d\",\"color\":\"#A0B1C2\"}");
  EXPECT_TRUE(leftover_temp_files(data.tenant_folder("M2")).empty());

  const auto shown = load_tenant_display(kListed);
  ASSERT_TRUE(shown.has_value()) << shown.error().text;
  EXPECT_EQ(*shown, *saved);
}

// Both saves of identical values succeed and return equal tenants, and afterwards there is one
// record with those values and no temporary file.
TEST(SaveTenantDisplay, SavingTheSameValuesTwiceReplacesTheFileTwice) {
  test::TenantDataRoot data;
  data.write_display("M2", "Alt", "#000000");
  const auto first = save_tenant_display(kListed, "Nord", "#123456");
  const auto second = save_tenant_display(kListed, "Nord", "#123456");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(test::read_file(data.tenant_folder("M2") / "tenant-display.v1.json"),
            display_json("M2", "Nord", "#123456"));
  EXPECT_TRUE(leftover_temp_files(data.tenant_folder("M2")).empty());
}

// Each failure is detected before any temporary file exists, so the snapshot comparison shows
// nothing written or removed.
TEST(SaveTenantDisplay, FailuresBeforeTheTemporaryFileLeaveNothingBehind) {
  struct Case {
    const char* label;
    void (*arrange)(const test::TenantDataRoot&);
    const char* name;
    const char* color;
    const char* error;
  };
  const Case cases[] = {
      {"bad name", [](const auto& d) { d.make_tenant_folder("M2"); }, "Nord ", "#000000", kNameText},
      {"bad colour", [](const auto& d) { d.make_tenant_folder("M2"); }, "Nord", "#00000", kColorText},
      {"tenant folder missing", [](const auto& d) { std::filesystem::create_directories(d.root()); }, "Nord", "#000000",
       "Mandanten-Datenordner ist nicht erreichbar"},
      {"record is a folder",
       [](const auto& d) { std::filesystem::create_directories(d.tenant_folder("M2") / "tenant-display.v1.json"); },
       "Nord", "#000000", "Mandantenanzeige-Datei ist ungueltig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.arrange(data);
    const auto before = test::snapshot_tree(data.temp());
    const auto saved = save_tenant_display(kListed, c.name, c.color);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text, c.error);
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

TEST(SaveTenantDisplay, AFailedReplacementRemovesItsTemporaryFile) {
#ifdef _WIN32
  test::TenantDataRoot data;
  data.write_display("M2", "Alt", "#000000");
  const auto record = data.tenant_folder("M2") / "tenant-display.v1.json";
  // A reader that does not share deletion keeps ReplaceFileW from replacing the record.
  HANDLE holder = CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto saved = save_tenant_display(kListed, "Nord", "#123456");
  // The handle is closed before any assertion, so an early failing assertion cannot leave the
  // record locked for the fixture's cleanup.
  CloseHandle(holder);
  ASSERT_FALSE(saved.has_value());
  // Only the prefix is fixed; the Win32 error code that follows depends on the system.
  EXPECT_TRUE(saved.error().text.starts_with(
      "Mandantenanzeige kann nicht gespeichert werden: Datei kann nicht atomar ersetzt werden (Win32 "))
      << saved.error().text;
  EXPECT_TRUE(leftover_temp_files(data.tenant_folder("M2")).empty());
  // A failed replacement keeps the old record intact and removes its own temporary file.
  EXPECT_EQ(test::read_file(record), display_json("M2", "Alt", "#000000"));
#else
  GTEST_SKIP() << "a rename within one folder cannot be made to fail for this user on Linux";
#endif
}

TEST(WriteTenantDisplayJson, WritesFieldOrderWithoutWhiteSpace) {
  // The serializer writes schema, id, name and color in that order, escaping the backslash, and
  // refuses a name that is not UTF-8 instead of writing it.
  const auto json = write_tenant_display_json(Display{kDisplaySchema, "M9", "A\\B", "#ABCDEF"});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"schema":"norvane.belvanto-tenant-display/v1","id":"M9","name":"A\\B","color":"#ABCDEF"})");
  const auto broken = write_tenant_display_json(Display{kDisplaySchema, "M9", "\xFF", "#ABCDEF"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, "Mandantenanzeige kann nicht serialisiert werden");
}

// A tenant is replaced by its record only when the load succeeds. Otherwise it stays as listed,
// and failure keeps the text of the last failing tenant, here M3's mismatch rather than M2's
// invalid file. M4, a folder without a record, is not a failure.
TEST(CollectSelectableTenants, ReplacesEachListedTenantByItsRecordAndKeepsTheLastFailure) {
  test::TenantDataRoot data;
  data.write_display("M1", "Eins neu", "#0000aa");
  data.write_display_text("M2", "{");
  data.write_display_text("M3", display_json("M9", "Falsch", "#000000"));
  data.make_tenant_folder("M4");
  const std::vector<Tenant> listed = test::listed_all({"M1", "M2", "M3", "M4"});
  const auto result = collect_selectable_tenants(listed);
  ASSERT_EQ(result.tenants.size(), 4u);
  EXPECT_EQ(result.tenants[0], (Tenant{"M1", "Eins neu", "#0000AA", std::nullopt}));
  EXPECT_EQ(result.tenants[1], listed[1]);
  EXPECT_EQ(result.tenants[2], listed[2]);
  EXPECT_EQ(result.tenants[3], listed[3]);
  EXPECT_EQ(result.failure, "Mandantenanzeige-Datei passt nicht zum Mandanten");
}

// The data root persists across the three calls. M1 has a folder but no record, which is no
// failure. M2's missing folder is reported until M3's later invalid record replaces it, and with
// no failing tenant the failure is empty.
TEST(CollectSelectableTenants, AMissingFolderIsRememberedUnlessALaterTenantFails) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M1");
  const auto only_missing = collect_selectable_tenants(test::listed_all({"M1", "M2"}));
  EXPECT_EQ(only_missing.tenants, test::listed_all({"M1", "M2"}));
  EXPECT_EQ(only_missing.failure, "Mandanten-Datenordner ist nicht erreichbar");

  data.write_display_text("M3", "[]");
  const auto later_fails = collect_selectable_tenants(test::listed_all({"M1", "M2", "M3"}));
  EXPECT_EQ(later_fails.tenants, test::listed_all({"M1", "M2", "M3"}));
  EXPECT_EQ(later_fails.failure, "Mandantenanzeige-Datei ist ungueltig");

  const auto none = collect_selectable_tenants(test::listed_all({"M1"}));
  EXPECT_EQ(none.failure, std::nullopt);
}

}  // namespace
}  // namespace belvanto
