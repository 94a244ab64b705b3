// The record readers of the data root and the tenant answer of the start page.
#include <gtest/gtest.h>

#include <string>

#include "records/records.h"

namespace belvanto {
namespace {

// Builds the object form with revision and tenants pasted in as raw JSON text, so a row can give
// malformed values.
std::string registry_with(const std::string& revision, const std::string& tenants) {
  return R"({"schema":"norvane.belvanto-tenants/v1","revision":)" + revision + R"(,"tenants":)" + tenants + "}";
}

// One complete tenant without a logo key.
const std::string kM1 = R"({"id":"M1","name":"Erster","color":"#005EA8"})";

struct RegistryCase {
  const char* name;
  std::string input;
  bool accepted;
};

TEST(ParseRegistry, StrictReading) {
  // The revision must be a plain unsigned integer up to 2^64-1. A sign, a fraction, an exponent, a
  // string or overflow is refused, but 0 parses. A duplicate key is refused even when both values
  // are equal. Blanks may follow the record, but another value, a comma or a leading byte-order
  // mark may not.
  const RegistryCase cases[] = {
      {"plain", registry_with("1", "[" + kM1 + "]"), true},
      {"revision 2^64-1", registry_with("18446744073709551615", "[" + kM1 + "]"), true},
      {"revision 2^64", registry_with("18446744073709551616", "[" + kM1 + "]"), false},
      {"revision -1", registry_with("-1", "[" + kM1 + "]"), false},
      {"revision 1.0", registry_with("1.0", "[" + kM1 + "]"), false},
      {"revision 1e2", registry_with("1e2", "[" + kM1 + "]"), false},
      {"revision as string", registry_with("\"1\"", "[" + kM1 + "]"), false},
      {"revision 0 reads (the loading refuses it)", registry_with("0", "[" + kM1 + "]"), true},
      {"empty tenant list", registry_with("1", "[]"), true},
      {"comma before closing bracket", registry_with("1", "[" + kM1 + ",]"), false},
      {"tenants not an array", registry_with("1", kM1), false},
      {"tenants null", registry_with("1", "null"), false},
      {"array form", R"(["norvane.belvanto-tenants/v1",1,[)" + kM1 + "]]", true},
      {"array form too short", R"(["norvane.belvanto-tenants/v1",1])", false},
      {"tenant without color", registry_with("1", R"([{"id":"M1","name":"Erster"}])"), false},
      {"tenant with key in other case", registry_with("1", R"([{"id":"M1","name":"E","color":"#000000","Color":"#000000"}])"), false},
      {"tenant with undeclared key", registry_with("1", R"([{"id":"M1","name":"E","color":"#000000","extra":1}])"), false},
      {"tenant key twice, same value", registry_with("1", R"([{"id":"M1","id":"M1","name":"E","color":"#000000"}])"), false},
      {"logo null then string", registry_with("1", R"([{"id":"M1","name":"E","color":"#000000","logo":null,"logo":"a.png"}])"), false},
      {"logo a number", registry_with("1", R"([{"id":"M1","name":"E","color":"#000000","logo":1}])"), false},
      {"tenant as three strings", registry_with("1", R"([["M1","E","#000000"]])"), false},
      {"tenant as four values, null last", registry_with("1", R"([["M1","E","#000000",null]])"), true},
      {"tenant as a string", registry_with("1", R"(["M1"])"), false},
      {"schema missing", R"({"revision":1,"tenants":[]})", false},
      {"schema not a string", R"({"schema":1,"revision":1,"tenants":[]})", false},
      {"registry key twice", R"({"schema":"a","schema":"a","revision":1,"tenants":[]})", false},
      {"whitespace and line breaks after", registry_with("1", "[]") + " \r\n\t\n", true},
      {"second value after", registry_with("1", "[]") + "{}", false},
      {"comma after", registry_with("1", "[]") + ",", false},
      {"byte-order mark", "\xEF\xBB\xBF" + registry_with("1", "[]"), false},
      {"empty file", "", false},
      {"string instead of record", R"("norvane.belvanto-tenants/v1")", false},
  };
  // Only acceptance is checked here, and the case name labels a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_registry(c.input).has_value(), c.accepted) << c.name;
  }
}

TEST(ParseRegistry, ReadsFieldsAndLogoForms) {
  // Keys come in any order. M2 has a null logo, M3 has none and M4 has an empty string.
  const std::string tenants =
      R"([{"logo":"logo.png","color":"#005EA8","name":"Erster","id":"M1"},)"
      R"({"id":"M2","name":"Zweiter","color":"#112233","logo":null},)"
      R"({"id":"M3","name":"Dritter","color":"#445566"},)"
      R"({"id":"M4","name":"Vierter","color":"#778899","logo":""}])";
  const auto registry = parse_registry(registry_with("18446744073709551615", tenants));
  ASSERT_TRUE(registry.has_value()) << registry.error().text;
  EXPECT_EQ(registry->schema, kRegistrySchema);
  // The largest accepted revision reads without loss.
  EXPECT_EQ(registry->revision, UINT64_MAX);
  ASSERT_EQ(registry->tenants.size(), 4u);
  EXPECT_EQ(registry->tenants[0], (Tenant{"M1", "Erster", "#005EA8", "logo.png"}));
  // A null logo and a missing logo both read as no logo.
  EXPECT_EQ(registry->tenants[1], (Tenant{"M2", "Zweiter", "#112233", std::nullopt}));
  EXPECT_EQ(registry->tenants[2], (Tenant{"M3", "Dritter", "#445566", std::nullopt}));
  // An empty string is kept as an empty logo, which is distinct from none. load_tenant_registry
  // refuses it later.
  EXPECT_EQ(registry->tenants[3], (Tenant{"M4", "Vierter", "#778899", std::string()}));
}

TEST(ParseRegistry, ArrayFormReadsLikeObjectForm) {
  const auto from_object = parse_registry(registry_with("7", "[" + kM1 + "]"));
  // The array form is schema, revision, then an array of four-value tenant arrays, and it must
  // give a registry equal to the object form.
  const auto from_array = parse_registry(R"(["norvane.belvanto-tenants/v1",7,[["M1","Erster","#005EA8",null]]])");
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_object, *from_array);
}

struct FourFieldCase {
  const char* name;
  std::string input;
  bool accepted;
};

TEST(ParseJournalAndDisplay, StrictReadingFromBytes) {
  // A journal has exactly schema, id, operation_id and phase. A three-value array, a display key,
  // a null phase, invalid UTF-8 or a byte-order mark is refused.
  const FourFieldCase journal_cases[] = {
      {"object", R"({"schema":"s","id":"M2","operation_id":"AB","phase":"reserved"})", true},
      {"array", R"(["s","M2","AB","reserved"])", true},
      {"array of three", R"(["s","M2","AB"])", false},
      {"missing phase", R"({"schema":"s","id":"M2","operation_id":"AB"})", false},
      {"display key in journal", R"({"schema":"s","id":"M2","operation_id":"AB","phase":"p","name":"x"})", false},
      {"phase null", R"({"schema":"s","id":"M2","operation_id":"AB","phase":null})", false},
      {"invalid UTF-8 in a string", "{\"schema\":\"s\",\"id\":\"M\xFF\",\"operation_id\":\"AB\",\"phase\":\"p\"}", false},
      {"byte-order mark", "\xEF\xBB\xBF[\"s\",\"M2\",\"AB\",\"p\"]", false},
  };
  for (const auto& c : journal_cases) {
    EXPECT_EQ(parse_tenant_create_journal(c.input).has_value(), c.accepted) << "journal: " << c.name;
  }
  // A display has exactly schema, id, name and color. A journal key, a duplicate name, a cut-off
  // UTF-8 sequence or a letter after the value is refused.
  const FourFieldCase display_cases[] = {
      {"object", R"({"color":"#000000","name":"N","id":"M1","schema":"s"})", true},
      {"array", R"(["s","M1","N","#000000"])", true},
      {"journal key in display", R"({"schema":"s","id":"M1","name":"N","color":"#000000","phase":"p"})", false},
      {"name twice", R"({"schema":"s","id":"M1","name":"N","name":"N","color":"#000000"})", false},
      {"invalid UTF-8 in a string", "{\"schema\":\"s\",\"id\":\"M1\",\"name\":\"\xC3\",\"color\":\"#000000\"}", false},
      {"trailing letter", R"(["s","M1","N","#000000"]x)", false},
  };
  for (const auto& c : display_cases) {
    EXPECT_EQ(parse_tenant_display(c.input).has_value(), c.accepted) << "display: " << c.name;
  }
}

TEST(ParseJournalAndDisplay, FieldsInPlace) {
  const auto journal = parse_tenant_create_journal(
      R"({"phase":"root_created","operation_id":"0123456789ABCDEF0123456789ABCDEF","id":"M3","schema":"norvane.belvanto-tenant-create/v1"})");
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  // The fields land by key, whatever order the text gives them in.
  EXPECT_EQ(*journal, (Journal{kJournalSchema, "M3", "0123456789ABCDEF0123456789ABCDEF", "root_created"}));
  const auto display = parse_tenant_display(
      "{\"schema\":\"norvane.belvanto-tenant-display/v1\",\"id\":\"M2\",\"name\":\"B\xC3\xBCro\",\"color\":\"#ABCDEF\"}");
  ASSERT_TRUE(display.has_value()) << display.error().text;
  EXPECT_EQ(*display, (Display{kDisplaySchema, "M2", "B\xC3\xBCro", "#ABCDEF"}));
}

// Each record takes its declared keys in any order, each into its own field; a key in another
// case or spelling, or a key of another record, is refused.
TEST(RecordKeys, ExactAndCaseSensitive) {
  // Keys in reverse order still land in their own fields.
  const auto registry = parse_registry(registry_with("1", R"([{"logo":"L","color":"#000000","name":"N","id":"M1"}])"));
  ASSERT_TRUE(registry.has_value()) << registry.error().text;
  ASSERT_EQ(registry->tenants.size(), 1u);
  EXPECT_EQ(registry->tenants[0], (Tenant{"M1", "N", "#000000", "L"}));
  const auto journal = parse_tenant_create_journal(R"({"phase":"p","operation_id":"o","id":"M1","schema":"s"})");
  ASSERT_TRUE(journal.has_value()) << journal.error().text;
  EXPECT_EQ(*journal, (Journal{"s", "M1", "o", "p"}));
  const auto display = parse_tenant_display(R"({"color":"#000000","name":"N","id":"M1","schema":"s"})");
  ASSERT_TRUE(display.has_value()) << display.error().text;
  EXPECT_EQ(*display, (Display{"s", "M1", "N", "#000000"}));

  // The enum's order must match the order of the declared array below, because a Record value
  // indexes into it.
  enum class Record { tenant, journal, display };
  // A tenant is tested by wrapping it in a one-tenant registry.
  const auto reads = [](Record record, const std::string& text) {
    switch (record) {
      case Record::tenant: return parse_registry(registry_with("1", "[" + text + "]")).has_value();
      case Record::journal: return parse_tenant_create_journal(text).has_value();
      case Record::display: return parse_tenant_display(text).has_value();
    }
    return false;
  };
  const std::string declared[] = {
      R"({"id":"M1","name":"N","color":"#000000","logo":"L"})",
      R"({"schema":"s","id":"M1","operation_id":"o","phase":"p"})",
      R"({"schema":"s","id":"M1","name":"N","color":"#000000"})",
  };
  struct KeyCase {
    Record record;
    std::string key;    // declared
    std::string given;  // in its place
  };
  // Each case swaps one declared key for a different case, another spelling, a trailing blank, the
  // empty key, or a key that belongs to another record.
  const KeyCase cases[] = {
      {Record::tenant, "id", "Id"},          {Record::tenant, "id", "ID"},
      {Record::tenant, "color", "colour"},   {Record::tenant, "color", "Color"},
      {Record::tenant, "logo", "logo "},     {Record::tenant, "name", ""},
      {Record::tenant, "name", "schema"},    {Record::journal, "phase", "Phase"},
      {Record::journal, "id", "name"},       {Record::journal, "operation_id", "operationId"},
      {Record::display, "name", "Name"},     {Record::display, "color", "logo"},
      {Record::display, "id", "phase"},
  };
  for (const auto& c : cases) {
    const std::string& text = declared[static_cast<std::size_t>(c.record)];
    // The unchanged text must read first, so any refusal below comes from the swapped key alone.
    ASSERT_TRUE(reads(c.record, text)) << text;
    std::string changed = text;
    const std::string key = "\"" + c.key + "\":";
    // The search includes the quotes and the colon, so "id" does not match inside "operation_id".
    // Each key occurs once in its text.
    changed.replace(changed.find(key), key.size(), "\"" + c.given + "\":");
    EXPECT_FALSE(reads(c.record, changed)) << changed;
  }
}

struct WriteCase {
  const char* name;
  Tenant tenant;
  std::string expected;
};

TEST(WriteTenantJson, CompactKeysInOrder) {
  const WriteCase cases[] = {
      {"without logo", {"M1", "Erster", "#005EA8", std::nullopt}, R"({"id":"M1","name":"Erster","color":"#005EA8","logo":null})"},
      {"with logo", {"M2", "Zweiter", "#112233", "logos/m2.png"}, R"({"id":"M2","name":"Zweiter","color":"#112233","logo":"logos/m2.png"})"},
      {"empty logo", {"M3", "D", "#000000", ""}, R"({"id":"M3","name":"D","color":"#000000","logo":""})"},
      {"escapes",
       {"M4", "a\"b\\c\n\t\x01\x1F/\x7F", "#000000", std::nullopt},
       R"({"id":"M4","name":"a\"b\\c\n\t\u0001\u001f/)" "\x7F" R"(","color":"#000000","logo":null})"},
      {"UTF-8 unescaped", {"M5", "B\xC3\xBCro \xE2\x82\xAC", "#000000", std::nullopt},
       "{\"id\":\"M5\",\"name\":\"B\xC3\xBCro \xE2\x82\xAC\",\"color\":\"#000000\",\"logo\":null}"},
  };
  for (const auto& c : cases) {
    const std::string json = write_tenant_json(c.tenant);
    EXPECT_EQ(json, c.expected) << c.name;
    // What is written reads back as the same tenant.
    const auto back = parse_registry(R"({"schema":"s","revision":1,"tenants":[)" + json + "]}");
    ASSERT_TRUE(back.has_value()) << c.name;
    ASSERT_EQ(back->tenants.size(), 1u);
    // The round trip keeps the difference between no logo and an empty logo.
    EXPECT_EQ(back->tenants[0], c.tenant) << c.name;
  }
}

}  // namespace
}  // namespace belvanto
