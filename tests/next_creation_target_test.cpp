// Which tenant a creation would create next, or which interrupted creation it would resume.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tenant_creation/next_creation_target.h"
#include "tenant_data_fixture.h"

namespace belvanto {
namespace {

using test::listed_all;

// Wraps the tenants in a registry of the current schema; the second field stays 1 in every case.
Registry registry_of(std::vector<Tenant> tenants) { return Registry{kRegistrySchema, 1, std::move(tenants)}; }

// arrange prepares the data root before the call. An expected target of nullopt with a null error
// means "no creation" returned as a value, not as a failure.
struct TargetCase {
  const char* label;
  std::vector<Tenant> tenants;
  void (*arrange)(const test::TenantDataRoot&);
  std::optional<CreationTarget> target;  // when error is null
  const char* error;
};

// The next target is one past an unbroken M1..Mn list. A folder or file already holding that name
// gives no target. A journal for the next id, or for the last published tenant, is resumed. A
// journal for any other id, a gap, a bad id or a bad coordination folder is an error.
const TargetCase kCases[] = {
    {"M1, M2, nothing else", listed_all({"M1", "M2"}), [](const auto&) {}, CreationTarget{"M3", false}, nullptr},
    {"M1 only, no coordination folder", listed_all({"M1"}), [](const auto&) {}, CreationTarget{"M2", false}, nullptr},
    {"empty coordination folder", listed_all({"M1"}), [](const auto& d) { d.make_coordination(); },
     CreationTarget{"M2", false}, nullptr},
    {"folder of the next tenant present", listed_all({"M1", "M2"}), [](const auto& d) { d.make_tenant_folder("M3"); },
     std::nullopt, nullptr},
    {"file named like the next tenant's folder", listed_all({"M1", "M2"}),
     [](const auto& d) { test::write_file(d.tenant_folder("M3"), "x"); }, std::nullopt, nullptr},
    {"journal for the next tenant", listed_all({"M1", "M2"}), [](const auto& d) { d.write_journal("M3"); },
     CreationTarget{"M3", true}, nullptr},
    {"journal for the next tenant whose folder exists", listed_all({"M1", "M2"}),
     [](const auto& d) {
       // The journal records that the root was already created, so the folder that exists with it
       // does not block the resume.
       d.write_journal("M3", test::kOperationA, "root_created");
       d.make_tenant_folder("M3");
     },
     CreationTarget{"M3", true}, nullptr},
    {"published tenant whose journal was left behind", listed_all({"M1", "M2", "M3"}),
     [](const auto& d) { d.write_journal("M3", test::kOperationA, "ready"); }, CreationTarget{"M3", true}, nullptr},
    {"journal for a tenant out of sequence", listed_all({"M1", "M2"}), [](const auto& d) { d.write_journal("M5"); },
     std::nullopt, "Anlagejournal passt nicht zur Mandantenfolge"},
    {"gap in the list", listed_all({"M1", "M3"}), [](const auto&) {}, std::nullopt,
     "Luecke in der Mandantenliste; keine Neuanlage"},
    {"gap in the list with a journal", listed_all({"M1", "M3"}), [](const auto& d) { d.write_journal("M4"); },
     std::nullopt, "Luecke in der Mandantenliste; keine Neuanlage"},
    {"list not starting at M1", listed_all({"M2"}), [](const auto&) {}, std::nullopt,
     "Luecke in der Mandantenliste; keine Neuanlage"},
    {"id without a number", listed_all({"M1", "Mx"}), [](const auto&) {}, std::nullopt, "Mandanten-ID ist ungueltig"},
    {"coordination folder is a file", listed_all({"M1"}),
     [](const auto& d) { test::write_file(d.coordination(), "x"); }, std::nullopt,
     "Mandanten-Koordinationsverzeichnis ist ungueltig"},
    // The journal is asked first, so its failure wins over a gap.
    {"broken journal and a gap", listed_all({"M1", "M3"}), [](const auto& d) { test::write_file(d.journal_path(), "{"); },
     std::nullopt, "Anlagejournal ist ungueltig"},
};

// Each case runs in its own data root.
TEST(NextCreationTarget, AnswersOnRealFolders) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.arrange(data);
    // The tree is snapshotted before the call and compared after it, which shows the lookup only
    // reads: it never creates folders, journals or the coordination folder.
    const auto before = test::snapshot_tree(data.temp());
    const auto target = next_creation_target(data.root(), registry_of(c.tenants));
    if (c.error) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().text, c.error);
    } else {
      ASSERT_TRUE(target.has_value()) << target.error().text;
      EXPECT_EQ(*target, c.target);
    }
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

// The link's target does not exist, yet its name alone blocks M2. The answer is no target rather
// than an error.
TEST(NextCreationTarget, ADanglingLinkInPlaceOfTheNextFolderBlocksTheCreation) {
  test::TenantDataRoot data;
  std::filesystem::create_directories(data.root());
  // Platforms where links cannot be made skip this case instead of failing it.
  if (!test::make_symlink(data.root() / "gone", data.tenant_folder("M2"), true)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto target = next_creation_target(data.root(), registry_of(listed_all({"M1"})));
  ASSERT_TRUE(target.has_value()) << target.error().text;
  EXPECT_EQ(*target, std::nullopt);
}

}  // namespace
}  // namespace belvanto
