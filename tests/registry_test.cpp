// The tenant registry's own rules, which tenant id the next tenant would take, and what the
// creation steps find where they look for the registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "records/data_root.h"
#include "tenant_data_fixture.h"
#include "tenant_management/registry.h"
#include "tenant_management/registry_writer.h"

namespace belvanto {
namespace {

using test::listed;
using test::listed_all;
using test::registry_json;

struct LoadCase {
  const char* label;
  std::string text;
  const char* error;  // nullptr: the registry loads
};

// The registry holds M1 and then the given tenant, so a bad field is always tested on the second
// tenant.
std::string with_tenant(Tenant tenant) { return registry_json({listed("M1"), std::move(tenant)}); }

// A registry of M1 and M2 whose second name is given as JSON string content, escapes and all.
std::string named_raw(std::string json_content) {
  // The content is pasted between quotes unescaped, so "A\\nB" in the C++ source reaches the
  // parser as the JSON escape A\nB.
  return R"({"schema":"norvane.belvanto-tenants/v1","revision":1,"tenants":[{"id":"M1","name":"A","color":"#000000"},)"
         R"({"id":"M2","name":")" + json_content + R"(","color":"#000000"}]})";
}

std::vector<LoadCase> load_cases() {
  // Each helper varies one field of M2 and leaves the others valid.
  const auto named = [](const char* id, std::string name) { return Tenant{id, std::move(name), "#005EA8", {}}; };
  const auto coloured = [](const char* color) { return Tenant{"M2", "Zwei", color, {}}; };
  const auto logo = [](const char* file) { return Tenant{"M2", "Zwei", "#005EA8", std::string(file)}; };
  // Record-level faults give the list message: empty text, not a record, wrong schema, revision 0,
  // an empty list or an unknown key. An id must be M and digits with no sign, no leading zero, not
  // 0 and within 32 bits. A colour is # and six hex digits in either case. A logo must be a plain
  // non-empty file name, not . or .. and without slashes.
  return {
      {"one tenant", registry_json({listed("M1")}), nullptr},
      {"gaps are allowed", registry_json(listed_all({"M1", "M3"})), nullptr},
      {"lower-case colour", with_tenant(coloured("#abcdef")), nullptr},
      {"logo file name", with_tenant(logo("logo.png")), nullptr},
      {"logo null", R"({"schema":"norvane.belvanto-tenants/v1","revision":1,"tenants":[{"id":"M1","name":"A","color":"#000000","logo":null}]})", nullptr},
      {"name with surrounding blanks", with_tenant(named("M2", "  Zwei ")), nullptr},
      {"array form", R"(["norvane.belvanto-tenants/v1",7,[["M1","A","#000000",null]]])", nullptr},
      {"empty text", "", "Mandantenliste ist ungueltig"},
      {"not a record", "[]", "Mandantenliste ist ungueltig"},
      {"wrong schema", registry_json({listed("M1")}, 1, "norvane.belvanto-tenants/v2"), "Mandantenliste ist ungueltig"},
      {"revision 0", registry_json({listed("M1")}, 0), "Mandantenliste ist ungueltig"},
      {"empty list", registry_json({}), "Mandantenliste ist ungueltig"},
      {"unknown key", R"({"schema":"norvane.belvanto-tenants/v1","revision":1,"tenants":[],"x":1})", "Mandantenliste ist ungueltig"},
      {"id M01", registry_json(listed_all({"M01"})), "Mandanten-ID ist ungueltig"},
      {"id M0", registry_json(listed_all({"M0"})), "Mandanten-ID ist ungueltig"},
      {"id M+5", registry_json(listed_all({"M+5"})), "Mandanten-ID ist ungueltig"},
      {"id m1", registry_json(listed_all({"m1"})), "Mandanten-ID ist ungueltig"},
      {"id M", registry_json(listed_all({"M"})), "Mandanten-ID ist ungueltig"},
      {"id empty", registry_json(listed_all({""})), "Mandanten-ID ist ungueltig"},
      {"id M-1", registry_json(listed_all({"M-1"})), "Mandanten-ID ist ungueltig"},
      {"id beyond 32 bits", registry_json(listed_all({"M4294967296"})), "Mandanten-ID ist ungueltig"},
      {"order M2, M1", registry_json(listed_all({"M2", "M1"})), "Mandantenmetadaten sind ungueltig"},
      {"repeated id", registry_json(listed_all({"M1", "M1"})), "Mandantenmetadaten sind ungueltig"},
      {"blank name", with_tenant(named("M2", "   ")), "Mandantenmetadaten sind ungueltig"},
      {"name of no-break spaces", with_tenant(named("M2", "\xC2\xA0\xE3\x80\x80")), "Mandantenmetadaten sind ungueltig"},
      {"five-digit colour", with_tenant(coloured("#ABCDE")), "Mandantenmetadaten sind ungueltig"},
      {"colour without #", with_tenant(coloured("005EA8")), "Mandantenmetadaten sind ungueltig"},
      {"colour with a non-hex digit", with_tenant(coloured("#00GEA8")), "Mandantenmetadaten sind ungueltig"},
      {"empty logo", with_tenant(logo("")), "Mandantenlogo ist ungueltig"},
      {"logo .", with_tenant(logo(".")), "Mandantenlogo ist ungueltig"},
      {"logo ..", with_tenant(logo("..")), "Mandantenlogo ist ungueltig"},
      {"logo with slash", with_tenant(logo("img/logo.png")), "Mandantenlogo ist ungueltig"},
      {"logo with backslash", with_tenant(logo("img\\logo.png")), "Mandantenlogo ist ungueltig"},
      // Names reach window titles, the backend's environment block and log lines: no control
      // character, escaped or not, passes; other characters outside ASCII do.
      {"name with NUL", named_raw("A\\u0000B"), "Mandantenmetadaten sind ungueltig"},
      {"name with line feed", named_raw("A\\nB"), "Mandantenmetadaten sind ungueltig"},
      {"name with tab inside", named_raw("A\\tB"), "Mandantenmetadaten sind ungueltig"},
      {"name with U+001F", named_raw("A\\u001fB"), "Mandantenmetadaten sind ungueltig"},
      {"name with DEL", named_raw("A\x7F" "B"), "Mandantenmetadaten sind ungueltig"},
      {"name with escaped DEL", named_raw("A\\u007FB"), "Mandantenmetadaten sind ungueltig"},
      {"name with U+0085", named_raw("A\\u0085B"), "Mandantenmetadaten sind ungueltig"},
      {"name with U+009F", named_raw("A\xC2\x9F" "B"), "Mandantenmetadaten sind ungueltig"},
      {"name with U+00A0 inside", named_raw("A\xC2\xA0" "B"), nullptr},
      {"name with umlauts and U+00A0 escaped", named_raw("M\\u00fcller\\u00a0GmbH"), nullptr},
      {"name of 300 characters", with_tenant(named("M2", std::string(300, 'x'))), nullptr},
      // The first failing tenant decides.
      {"bad id after a bad order", registry_json(listed_all({"M2", "M1", "M01"})), "Mandantenmetadaten sind ungueltig"},
  };
}

TEST(LoadTenantRegistry, AppliesTheRegistryRulesInOrder) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.label);
    // The text is checked with the registry rules, not only parsed.
    const auto registry = load_tenant_registry(c.text);
    if (c.error == nullptr) {
      // The streamed error text is evaluated only when the check fails.
      EXPECT_TRUE(registry.has_value()) << registry.error().text;
    } else {
      ASSERT_FALSE(registry.has_value());
      // The exact message is compared, so the rows also fix which rule reports first.
      EXPECT_EQ(registry.error().text, c.error);
    }
  }
}

TEST(LoadTenantRegistry, ReturnsTheRegistryExactlyAsRead) {
  const std::vector<Tenant> tenants{{"M1", " Erster  ", "#abcdef", std::nullopt}, {"M4", "Vier", "#A0b1C2", "logo.png"}};
  // Nothing is normalised: blanks around a name, mixed-case colours and the largest revision all
  // come back as written.
  const auto registry = load_tenant_registry(registry_json(tenants, 18446744073709551615ull));
  ASSERT_TRUE(registry.has_value()) << registry.error().text;
  EXPECT_EQ(registry->schema, "norvane.belvanto-tenants/v1");
  EXPECT_EQ(registry->revision, 18446744073709551615ull);
  EXPECT_EQ(registry->tenants, tenants);
}

struct ResolveCase {
  const char* label;
  void (*arrange)(const test::TenantDataRoot&);
  // The next tenant id, or nullopt when the row expects an error.
  std::optional<std::string> target;
  std::optional<std::string> error;
};

// The next id is the last listed one plus 1, and a gap such as M1, M3 stops creation. Without a
// registry, a folder of M1 counts as the existing tenant, but a file of that name does not. An
// unreadable registry differs from an invalid one. M4294967295 exhausts the ids. A journal is
// accepted only for the next id, so M5 after M1 is refused.
const ResolveCase kResolveCases[] = {
    {"registry M1, nothing else", [](const auto& d) { d.write_registry({listed("M1")}); }, "M2", std::nullopt},
    {"registry M1, M3 has a gap",
     [](const auto& d) { d.write_registry(listed_all({"M1", "M3"})); },
     std::nullopt,
     "Luecke in der Mandantenliste; keine Neuanlage"},
    {"no registry, folder of M1 present", [](const auto& d) { d.make_tenant_folder("M1"); }, "M2", std::nullopt},
    {"no registry, folder of M1 and a pending journal for M2",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_journal("M2");
     },
     "M2",
     std::nullopt},
    {"no registry, no folder of M1", [](const auto&) {}, std::nullopt, "Bestandsmandant wurde nicht gefunden"},
    {"no registry, a file named like the folder of M1",
     [](const auto& d) { test::write_file(d.tenant_folder("M1"), "x"); },
     std::nullopt,
     "Bestandsmandant wurde nicht gefunden"},
    {"registry not UTF-8",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_registry_text("{\"schema\":\"\xFF\"}");
     },
     std::nullopt,
     "Mandantenliste ist nicht lesbar"},
    {"registry is a folder",
     [](const auto& d) { std::filesystem::create_directories(d.registry_path()); },
     std::nullopt,
     "Mandantenliste ist nicht lesbar"},
    {"registry invalid", [](const auto& d) { d.write_registry_text(""); }, std::nullopt, "Mandantenliste ist ungueltig"},
    {"last tenant M4294967295",
     [](const auto& d) { d.write_registry(listed_all({"M4294967295"})); },
     std::nullopt,
     "Mandanten-ID ist erschoepft"},
    {"next folder present without journal",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M2"}));
       d.make_tenant_folder("M3");
     },
     "M3",
     std::nullopt},
    {"pending journal for the next tenant",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M2"}));
       d.write_journal("M3");
     },
     "M3",
     std::nullopt},
    {"pending journal out of sequence",
     [](const auto& d) {
       d.write_registry({listed("M1")});
       d.write_journal("M5");
     },
     std::nullopt,
     "Anlagejournal passt nicht zur Mandantenfolge"},
    {"coordination folder is a file",
     [](const auto& d) {
       test::write_file(d.coordination(), "x");
       d.make_tenant_folder("M1");
     },
     std::nullopt,
     "Mandanten-Koordinationsverzeichnis ist ungueltig"},
};

TEST(ResolveTenantTarget, ResolvesOnRealFolders) {
  for (const auto& c : kResolveCases) {
    SCOPED_TRACE(c.label);
    // Each row gets a fresh data root.
    test::TenantDataRoot data;
    c.arrange(data);
    const auto resolved = resolve_tenant_target(data.root());
    if (c.error) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().text, *c.error);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
      EXPECT_EQ(*resolved, c.target);
    }
    // require_tenant_target must report the same target and error as resolve_tenant_target, in
    // separate fields.
    const auto fields = require_tenant_target(data.root());
    EXPECT_EQ(fields.target, c.target);
    EXPECT_EQ(fields.error, c.error);
  }
}

TEST(ResolveTenantTarget, ReadsOnly) {
  test::TenantDataRoot data;
  data.write_registry(listed_all({"M1", "M2"}));
  data.make_tenant_folder("M1");
  // Registry, folder and a pending root_created journal together still resolve to M3.
  data.write_journal("M3", test::kOperationA, "root_created");
  const auto before = test::snapshot_tree(data.temp());
  EXPECT_EQ(require_tenant_target(data.root()).target, "M3");
  // Resolving leaves the tree byte for byte as it was.
  EXPECT_EQ(test::snapshot_tree(data.temp()), before);
}

// A registry of M1 and M2 with blank space after its record, `size` bytes in all.
std::string padded_registry(std::size_t size) {
  std::string text = registry_json(listed_all({"M1", "M2"}));
  // The sizes used are above the JSON's length, so resize only adds blanks.
  text.resize(size, ' ');
  return text;
}

// What the creation steps find where the registry should be. Each row lays out a data root with
// its coordination folder; nothing a row finds is written or rewritten.
struct EnsureCase {
  const char* label;
  // Lays out the row; false when this platform cannot (the row is then skipped).
  bool (*arrange)(const test::TenantDataRoot&);
  const char* error;  // nullptr: the registry is read
};

// Exactly 65536 bytes is read and one byte more is refused. A link is refused even when it points
// to a valid registry. M2 listed first while the folder of M1 exists is refused. Without a
// registry, neither a file nor a link in the place of the folder of M1 counts as the existing
// tenant.
const EnsureCase kEnsureCases[] = {
    {"registry of exactly 65536 bytes",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_registry_text(padded_registry(65536));
       return true;
     },
     nullptr},
    {"registry of 65537 bytes",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_registry_text(padded_registry(65537));
       return true;
     },
     "Mandantenliste ist ungueltig"},
    {"first listed tenant is M2",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_registry(listed_all({"M2", "M3"}));
       return true;
     },
     "Bestandsmandant fehlt in der Mandantenliste"},
    {"registry is a folder",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       std::filesystem::create_directories(d.registry_path());
       return true;
     },
     "Mandantenliste ist ungueltig"},
    {"registry is a link to a valid registry",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       test::write_file(d.temp() / "elsewhere.json", registry_json({listed("M1")}));
       return test::make_symlink(d.temp() / "elsewhere.json", d.registry_path(), false);
     },
     "Mandantenliste ist ungueltig"},
    {"no registry and no folder Belvanto", [](const auto&) { return true; }, "Bestandsmandant wurde nicht gefunden"},
    {"no registry and Belvanto is a file",
     [](const auto& d) {
       test::write_file(d.tenant_folder("M1"), "x");
       return true;
     },
     "Bestandsmandant wurde nicht gefunden"},
    {"no registry and Belvanto is a link to a folder",
     [](const auto& d) {
       std::filesystem::create_directories(d.temp() / "elsewhere");
       return test::make_symlink(d.temp() / "elsewhere", d.tenant_folder("M1"), true);
     },
     "Bestandsmandant wurde nicht gefunden"},
};

TEST(EnsureTenantRegistry, ReadsOrRefusesWhatItFindsAndWritesNothing) {
  for (const auto& c : kEnsureCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    // Every row starts with its coordination folder in place.
    data.make_coordination();
    if (!c.arrange(data)) {
      // A row whose links cannot be made is reported and skipped, not failed.
      std::printf("[ SKIPPED ROW ] %s: symbolic links cannot be created from this platform's code (Wine)\n", c.label);
      continue;
    }
    const auto before = test::snapshot_tree(data.temp());
    const auto registry = ensure_tenant_registry(data.root(), data.coordination());
    if (c.error == nullptr) {
      ASSERT_TRUE(registry.has_value()) << registry.error().text;
      // Only the 65536-byte row is accepted, and it must read as M1 and M2.
      EXPECT_EQ(registry->tenants, listed_all({"M1", "M2"}));
    } else {
      ASSERT_FALSE(registry.has_value());
      EXPECT_EQ(registry.error().text, c.error);
    }
    // Nothing is written, whether the registry is read or refused.
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

TEST(PathEntryExists, LooksUpWithoutFollowingLinks) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M2");
  // A plain file stands where the folder of M3 would be.
  test::write_file(data.tenant_folder("M3"), "x");
  // A folder and a file both count as an existing entry.
  EXPECT_TRUE(path_entry_exists(tenant_folder_path(data.root(), "M2")));
  EXPECT_TRUE(path_entry_exists(tenant_folder_path(data.root(), "M3")));
  EXPECT_FALSE(path_entry_exists(tenant_folder_path(data.root(), "M4")));
  // M0 and a path that failed to form both give false.
  EXPECT_FALSE(path_entry_exists(tenant_folder_path(data.root(), "M0")));
  EXPECT_FALSE(path_entry_exists(fail("Mandanten-ID ist ungueltig")));
}

TEST(PathEntryExists, CountsADanglingLink) {
  test::TenantDataRoot data;
  std::filesystem::create_directories(data.root());
  // The link points at a name that does not exist.
  if (!test::make_symlink(data.root() / "nowhere", data.tenant_folder("M5"), true)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  // The link itself counts as an entry without being followed.
  EXPECT_TRUE(path_entry_exists(tenant_folder_path(data.root(), "M5")));
}

TEST(TenantNumber, ReadsTheNumberAfterTheM) {
  EXPECT_EQ(tenant_number("M1"), 1u);
  EXPECT_EQ(tenant_number("M4294967295"), 4294967295u);
  // A plus sign is accepted here, while the registry's id rule refuses M+5.
  EXPECT_EQ(tenant_number("M+7"), 7u);
  // 2^32 lies just beyond the 32-bit range, so it gives no number.
  EXPECT_EQ(tenant_number("M4294967296"), std::nullopt);
  EXPECT_EQ(tenant_number("M+"), std::nullopt);
  EXPECT_EQ(tenant_number("M-1"), std::nullopt);
  EXPECT_EQ(tenant_number("m1"), std::nullopt);
  EXPECT_EQ(tenant_number(""), std::nullopt);
}

}  // namespace
}  // namespace belvanto
