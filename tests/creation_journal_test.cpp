// Reading the tenant-creation journal: the record checks, the journal file, prepared journals
// left by interrupted writes, and the pending tenant id of the coordination folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tenant_creation/creation_journal.h"
#include "tenant_data_fixture.h"

namespace belvanto {
namespace {

using test::journal_json;
using test::kOperationA;
using test::kOperationB;

// Each of the four phases gets its rank 0 to 3 only under its exact name; a change of case, a
// trailing blank or the empty string gives 255. The state cases below use this order: a prepared
// journal of a higher rank replaces the journal, one of an equal or lower rank does not.
TEST(CreationPhaseName, RanksThePhasesByExactName) {
  const std::pair<const char*, int> cases[] = {{"reserved", 0}, {"root_created", 1}, {"db_initialized", 2},
                                               {"ready", 3},    {"Reserved", 255},   {"", 255},
                                               {"ready ", 255}, {"READY", 255}};
  for (const auto& [phase, rank] : cases) {
    EXPECT_EQ(creation_phase_name(phase), rank) << phase;
  }
}

// The prefix ".tenant-create.pending.json." has 28 characters, the operation 32 and ".tmp" 4, so
// 28 + 32 + 4 = 64. Any non-empty middle part such as "x" passes the name check; the form of the
// operation is judged by the loader, as the state cases with a lower-case or four-digit name show.
TEST(PreparedJournalName, IsThePrefixTheOperationAndTmp) {
  EXPECT_EQ(prepared_journal_name(kOperationA), ".tenant-create.pending.json.0123456789ABCDEF0123456789ABCDEF.tmp");
  EXPECT_EQ(prepared_journal_name(kOperationA).size(), 64u);
  EXPECT_TRUE(is_prepared_journal_name(prepared_journal_name(kOperationA)));
  EXPECT_TRUE(is_prepared_journal_name(".tenant-create.pending.json.x.tmp"));
  // Without a middle part the dot that closes the prefix is missing, so this name is not taken for
  // a prepared journal.
  EXPECT_FALSE(is_prepared_journal_name(".tenant-create.pending.json.tmp"));
  EXPECT_FALSE(is_prepared_journal_name("tenant-create.pending.json"));
}

// One byte string for check_creation_journal and whether it must be accepted.
struct CheckCase {
  const char* label;
  std::string bytes;
  bool valid;
};

// Records are accepted as an object with the four keys in any order or as an array of schema, id,
// operation and phase. Trailing whitespace is allowed, any other trailing character is not. The id
// is "M" with a number from 2 to 4294967295 and no leading zero, and the operation is 32
// upper-case hex digits. Extra, repeated or missing keys are refused.
TEST(CheckCreationJournal, AcceptsOnlyWellFormedRecords) {
  // Reused to build records by hand, with their keys in orders other than the one journal_json
  // gives.
  const std::string schema = "\"schema\":\"norvane.belvanto-tenant-create/v1\"";
  const CheckCase cases[] = {
      {"valid", journal_json("M2", kOperationA, "reserved"), true},
      {"every phase", journal_json("M4294967295", kOperationA, "ready"), true},
      {"keys in another order",
       "{\"phase\":\"root_created\",\"operation_id\":\"" + std::string(kOperationA) + "\",\"id\":\"M3\"," + schema + "}",
       true},
      {"array form", "[\"norvane.belvanto-tenant-create/v1\",\"M2\",\"" + std::string(kOperationA) + "\",\"reserved\"]",
       true},
      {"followed by a line feed and blanks", journal_json("M2", kOperationA, "reserved") + "\n  \r\t", true},
      {"followed by another character", journal_json("M2", kOperationA, "reserved") + "x", false},
      {"id M1", journal_json("M1", kOperationA, "reserved"), false},
      {"id M0", journal_json("M0", kOperationA, "reserved"), false},
      {"id with leading zero", journal_json("M02", kOperationA, "reserved"), false},
      {"lower-case m", journal_json("m2", kOperationA, "reserved"), false},
      {"id beyond 32 bits", journal_json("M4294967296", kOperationA, "reserved"), false},
      {"operation of 31 digits", journal_json("M2", std::string(kOperationA).substr(1), "reserved"), false},
      {"operation of 33 digits", journal_json("M2", std::string(kOperationA) + "0", "reserved"), false},
      {"operation in lower case", journal_json("M2", "0123456789abcdef0123456789ABCDEF", "reserved"), false},
      {"phase in another case", journal_json("M2", kOperationA, "Reserved"), false},
      {"unknown phase", journal_json("M2", kOperationA, "published"), false},
      {"wrong schema",
       "{\"schema\":\"norvane.belvanto-tenant-create/v2\",\"id\":\"M2\",\"operation_id\":\"" + std::string(kOperationA) +
           "\",\"phase\":\"reserved\"}",
       false},
      {"extra key", journal_json("M2", kOperationA, "reserved").insert(1, "\"x\":\"y\","), false},
      {"repeated key", journal_json("M2", kOperationA, "reserved").insert(1, "\"id\":\"M2\","), false},
      {"missing key", "{" + schema + ",\"id\":\"M2\",\"phase\":\"reserved\"}", false},
      {"empty", "", false},
  };
  // Every refusal carries the same text, so a refused case cannot tell which rule it broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto record = check_creation_journal(c.bytes);
    if (c.valid) {
      EXPECT_TRUE(record.has_value()) << record.error().text;
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().text, "Anlagejournal ist ungueltig");
    }
  }
}

// The comparison shows that Journal holds schema, id, operation and phase in this order.
TEST(CheckCreationJournal, ReturnsTheFields) {
  const auto record = check_creation_journal(journal_json("M7", kOperationB, "db_initialized"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (Journal{"norvane.belvanto-tenant-create/v1", "M7", kOperationB, "db_initialized"}));
}

// What the coordination folder holds, and what the loader and the pending-id reader make of it.
struct StateCase {
  const char* label;
  // Writes into the coordination folder after make_coordination and before the two readers run.
  void (*arrange)(const test::TenantDataRoot&);
  // Read only when error is null; nullopt then means nothing is pending.
  std::optional<Journal> journal;  // when error is null
  const char* error;
};

// Builds the record the readers must return, always with the v1 schema.
Journal record(const char* id, const char* operation, const char* phase) {
  return Journal{"norvane.belvanto-tenant-create/v1", id, operation, phase};
}

// Pads with blanks, which the check accepts after a record, so only the size decides. The text
// must not be longer than size.
std::string padded_to(std::string text, std::size_t size) {
  text.append(size - text.size(), ' ');
  return text;
}

// Cases run from an empty folder, through one journal and prepared journals without a journal, to
// a journal together with a prepared journal.
const StateCase kStateCases[] = {
    {"empty folder", [](const auto&) {}, std::nullopt, nullptr},
    {"other files only",
     [](const auto& d) {
       // None of these three files is the journal or has a prepared journal's name (see the name
       // check above), so nothing is pending.
       test::write_file(d.coordination() / "coordination.lock", "");
       test::write_file(d.coordination() / "mandanten.v1.json", "{}");
       test::write_file(d.coordination() / ".tenant-create.pending.json.tmp", "kurz");
     },
     std::nullopt,
     nullptr},
    {"journal", [](const auto& d) { d.write_journal("M3", kOperationA, "root_created"); },
     record("M3", kOperationA, "root_created"), nullptr},
    {"journal of exactly 4096 bytes",
     [](const auto& d) { test::write_file(d.journal_path(), padded_to(journal_json("M3", kOperationA, "ready"), 4096)); },
     record("M3", kOperationA, "ready"), nullptr},
    {"journal of 4097 bytes",
     [](const auto& d) { test::write_file(d.journal_path(), padded_to(journal_json("M3", kOperationA, "ready"), 4097)); },
     std::nullopt, "Anlagejournal ist ungueltig"},
    {"journal is a folder", [](const auto& d) { std::filesystem::create_directories(d.journal_path()); }, std::nullopt,
     "Anlagejournal ist ungueltig"},
    {"journal content invalid", [](const auto& d) { test::write_file(d.journal_path(), "{}"); }, std::nullopt,
     "Anlagejournal ist ungueltig"},
    {"no journal, one prepared journal",
     [](const auto& d) { d.write_prepared(kOperationB, journal_json("M4", kOperationB, "db_initialized")); },
     record("M4", kOperationB, "db_initialized"), nullptr},
    {"no journal, two prepared journals",
     [](const auto& d) {
       // Two prepared journals are contradictory even when both are valid and name the same
       // tenant.
       d.write_prepared(kOperationA, journal_json("M4", kOperationA, "reserved"));
       d.write_prepared(kOperationB, journal_json("M4", kOperationB, "reserved"));
     },
     std::nullopt, "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"no journal, prepared name with a lower-case digit",
     [](const auto& d) {
       // The name check accepts this middle part, but the loader takes the lower-case operation as
       // a contradiction.
       d.write_prepared("0123456789abcdef0123456789ABCDEF", journal_json("M4", kOperationA, "reserved"));
     },
     std::nullopt, "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"no journal, prepared name of the wrong length",
     [](const auto& d) { d.write_prepared("0123", journal_json("M4", kOperationA, "reserved")); }, std::nullopt,
     "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"no journal, prepared journal of another operation",
     [](const auto& d) { d.write_prepared(kOperationB, journal_json("M4", kOperationA, "reserved")); }, std::nullopt,
     "Anlagejournal-Vorbereitung gehoert nicht zum Vorgang"},
    {"no journal, prepared journal is a folder",
     [](const auto& d) {
       // A folder under a prepared journal's name is refused, not skipped like an unreadable file.
       std::filesystem::create_directories(d.coordination() / (".tenant-create.pending.json." + std::string(kOperationA) + ".tmp"));
     },
     std::nullopt, "Anlagejournal-Vorbereitung ist ungueltig"},
    {"no journal, prepared journal too large",
     [](const auto& d) { d.write_prepared(kOperationA, padded_to(journal_json("M4", kOperationA, "reserved"), 4097)); },
     std::nullopt, "Anlagejournal-Vorbereitung ist ungueltig"},
    // Never committed: a write that stopped before its flush ended blocks nobody.
    {"no journal, prepared journal half written",
     [](const auto& d) { d.write_prepared(kOperationA, journal_json("M4", kOperationA, "reserved").substr(0, 20)); },
     std::nullopt, nullptr},
    {"no journal, prepared journal empty", [](const auto& d) { d.write_prepared(kOperationA, ""); }, std::nullopt,
     nullptr},
    {"no journal, an empty prepared journal beside a valid one",
     [](const auto& d) {
       // An empty prepared journal counts as never written, so the valid one beside it is the
       // result.
       d.write_prepared(kOperationA, "");
       d.write_prepared(kOperationB, journal_json("M4", kOperationB, "reserved"));
     },
     record("M4", kOperationB, "reserved"), nullptr},
    {"journal and a later prepared journal",
     [](const auto& d) {
       // root_created has rank 1 and db_initialized rank 2, so the prepared record replaces the
       // journal.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, journal_json("M3", kOperationA, "db_initialized"));
     },
     record("M3", kOperationA, "db_initialized"), nullptr},
    {"journal and an earlier prepared journal",
     [](const auto& d) {
       // reserved (rank 0) is behind the journal's root_created (rank 1), so the journal stands.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, journal_json("M3", kOperationA, "reserved"));
     },
     record("M3", kOperationA, "root_created"), nullptr},
    {"journal and a prepared journal of the same phase",
     [](const auto& d) {
       // An equal rank also leaves the journal as it is.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, journal_json("M3", kOperationA, "root_created"));
     },
     record("M3", kOperationA, "root_created"), nullptr},
    {"journal and a prepared journal of another operation",
     [](const auto& d) {
       // Beside a journal, a prepared journal of another operation is a contradiction, whatever
       // its phase.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationB, journal_json("M3", kOperationB, "db_initialized"));
     },
     std::nullopt, "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"journal and a prepared journal of its operation naming another tenant",
     [](const auto& d) {
       // The operation matches, but the tenant id differs from the journal's.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, journal_json("M4", kOperationA, "db_initialized"));
     },
     std::nullopt, "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"journal and a prepared journal of its operation holding another operation id",
     [](const auto& d) {
       // The file's name is operation A's, but its content holds operation B.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, journal_json("M3", kOperationB, "db_initialized"));
     },
     std::nullopt, "Widerspruechliche Anlagejournal-Vorbereitung"},
    {"journal and its prepared journal as a folder",
     [](const auto& d) {
       // The folder is refused even though a valid journal exists.
       d.write_journal("M3", kOperationA, "root_created");
       std::filesystem::create_directories(d.coordination() / (".tenant-create.pending.json." + std::string(kOperationA) + ".tmp"));
     },
     std::nullopt, "Anlagejournal-Vorbereitung ist ungueltig"},
    {"journal and a broken prepared journal",
     [](const auto& d) {
       // A prepared journal that does not parse is ignored here, and the journal alone decides.
       d.write_journal("M3", kOperationA, "root_created");
       d.write_prepared(kOperationA, "{");
     },
     record("M3", kOperationA, "root_created"), nullptr},
};

// Each case gets a fresh data root. Both readers must agree: the loader returns the whole record,
// open_coordination_dir only the pending id, and both return the same error text.
TEST(LoadCreationJournal, ReadsTheCreationState) {
  for (const auto& c : kStateCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    data.make_coordination();
    c.arrange(data);
    // The snapshot taken before and compared after shows that neither reader writes, removes or
    // renames anything, leftover prepared journals included.
    const auto before = test::snapshot_tree(data.temp());

    // The loader takes the coordination folder, the pending-id reader takes the data root above
    // it.
    const auto loaded = load_creation_journal(data.coordination());
    const auto pending = open_coordination_dir(data.root());
    if (c.error) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text, c.error);
      ASSERT_FALSE(pending.has_value());
      EXPECT_EQ(pending.error().text, c.error);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      EXPECT_EQ(*loaded, c.journal);
      ASSERT_TRUE(pending.has_value()) << pending.error().text;
      // The pending id is the record's id, or nothing when no record results.
      EXPECT_EQ(*pending, c.journal ? std::optional<std::string>(c.journal->id) : std::nullopt);
    }
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

// Without the folder nothing is pending, and the data root is not created either.
TEST(OpenCoordinationDir, NothingIsPendingWithoutTheFolder) {
  test::TenantDataRoot data;
  const auto pending = open_coordination_dir(data.root());
  ASSERT_TRUE(pending.has_value()) << pending.error().text;
  EXPECT_EQ(*pending, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data.root()));
}

// A file in place of the folder is an error, unlike a missing folder.
TEST(OpenCoordinationDir, RefusesAFileInPlaceOfTheFolder) {
  test::TenantDataRoot data;
  test::write_file(data.coordination(), "x");
  const auto pending = open_coordination_dir(data.root());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text, "Mandanten-Koordinationsverzeichnis ist ungueltig");
}

// The linked folder holds a journal, so a reader that followed the link would report M2 as pending
// instead of refusing.
TEST(OpenCoordinationDir, RefusesALinkToARealFolder) {
  test::TenantDataRoot data;
  const auto real = data.temp() / "elsewhere";
  std::filesystem::create_directories(real);
  test::write_file(real / "tenant-create.pending.json", journal_json("M2", kOperationA, "reserved"));
  std::filesystem::create_directories(data.root());
  // When the test cannot create links, the case is skipped rather than failed.
  if (!test::make_symlink(real, data.coordination(), true)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto pending = open_coordination_dir(data.root());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text, "Mandanten-Koordinationsverzeichnis ist ungueltig");
}

// The link's target holds a valid journal; only the link itself leads to the refusal.
TEST(LoadCreationJournal, RefusesAJournalThatIsALink) {
  test::TenantDataRoot data;
  data.make_coordination();
  const auto real = data.temp() / "journal.json";
  test::write_file(real, journal_json("M2", kOperationA, "reserved"));
  if (!test::make_symlink(real, data.journal_path(), false)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto loaded = load_creation_journal(data.coordination());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, "Anlagejournal ist ungueltig");
}

// A prepared journal reached through a link gets the prepared journal's error, not the journal's.
TEST(LoadCreationJournal, RefusesAPreparedJournalThatIsALink) {
  test::TenantDataRoot data;
  data.make_coordination();
  const auto real = data.temp() / "prepared.json";
  test::write_file(real, journal_json("M2", kOperationA, "reserved"));
  if (!test::make_symlink(real, data.coordination() / prepared_journal_name(kOperationA), false)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto loaded = load_creation_journal(data.coordination());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, "Anlagejournal-Vorbereitung ist ungueltig");
}

// Unlike open_coordination_dir, which reports nothing pending for a missing folder, the loader
// fails because the folder cannot be listed.
TEST(LoadCreationJournal, AMissingFolderCannotBeListed) {
  test::TenantDataRoot data;
  const auto loaded = load_creation_journal(data.coordination());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, "Anlagejournal-Verzeichnis ist nicht lesbar");
}

}  // namespace
}  // namespace belvanto
