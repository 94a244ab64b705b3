// The start-up decision over real data roots: every outcome of the registry, the tenant
// folders, the display records and the creation journal, the isolated launch context's
// fallback, and the view as the start page receives it.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tenant_data_fixture.h"
#include "tenant_management/startup_decision.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace belvanto {
namespace {

using test::listed;
using test::listed_all;

// The tenant expected for M1 when its folder exists but no registry or display record gives values
// of its own.
const Tenant kExisting{"M1", "Bestehender Mandant", "#005EA8", std::nullopt};

struct DecisionCase {
  const char* label;
  void (*arrange)(const test::TenantDataRoot&);
  // arrange prepares the empty data root for one case; view is the exact view expected from
  // decide_startup.
  StartupView view;  // selectionRequired is always true here
};

// Arguments follow the field order of StartupView: tenants, message, creationTarget,
// creationResume, refreshTarget, refreshError; selectionRequired is fixed to true.
StartupView view(std::vector<Tenant> tenants, std::optional<std::string> message,
                 std::optional<std::string> creation_target, bool resume, std::optional<std::string> refresh_target,
                 std::optional<std::string> refresh_error) {
  return StartupView{true, std::move(tenants), std::move(message), std::move(creation_target), resume,
                     std::move(refresh_target), std::move(refresh_error)};
}

// The gap text serves as both message and refreshError in the gap cases.
constexpr const char* kGap = "Luecke in der Mandantenliste; keine Neuanlage";
constexpr const char* kUnreadable = "Mandantenliste ist nicht lesbar; keine Neuanlage starten.";
// The 0xFF byte is never valid UTF-8, so this registry content cannot be read as text.
constexpr const char* kNotUtf8 = "{\"schema\":\"norvane.belvanto-tenants/v1\xFF\"}";

const DecisionCase kDecisionCases[] = {
    {"registry valid",
     [](const auto& d) {
       // Example: a valid list M1, M2 gives M3, the next number, as both the creation target and
       // the refresh target.
       d.write_registry(listed_all({"M1", "M2"}));
       d.make_tenant_folder("M1");
       d.make_tenant_folder("M2");
     },
     view(listed_all({"M1", "M2"}), std::nullopt, "M3", false, "M3", std::nullopt)},
    {"registry valid, display records override the listed values",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M2"}));
       d.make_tenant_folder("M1");
       // The display record overrides the listed values, and its colour comes back uppercased:
       // "#00ff00" becomes "#00FF00".
       d.write_display("M2", "Zweigstelle", "#00ff00");
     },
     view({listed("M1"), Tenant{"M2", "Zweigstelle", "#00FF00", std::nullopt}}, std::nullopt, "M3", false, "M3",
          std::nullopt)},
    {"registry valid, two broken display records",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M2", "M3"}));
       d.write_display_text("M1", "{");
       d.make_tenant_folder("M2");
       // The leading blank breaks the name rule; the list keeps its listed values and only that
       // name error appears as the message.
       d.write_display_text("M3", test::display_json("M3", " Drei", "#000000"));
     },
     view(listed_all({"M1", "M2", "M3"}), "Mandantenname muss 1 bis 80 Zeichen ohne Steuerzeichen enthalten", "M4",
          false, "M4", std::nullopt)},
    {"registry with a gap",
     [](const auto& d) {
       // With M2 missing, there is neither a creation target nor a refresh target, and the gap
       // text is given twice.
       d.write_registry(listed_all({"M1", "M3"}));
       d.make_tenant_folder("M1");
       d.make_tenant_folder("M3");
     },
     view(listed_all({"M1", "M3"}), kGap, std::nullopt, false, std::nullopt, kGap)},
    {"a creation error wins over a display failure",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M3"}));
       // M1's display record is broken too, yet the message is the gap text, not the display
       // error.
       d.write_display_text("M1", "{");
     },
     view(listed_all({"M1", "M3"}), kGap, std::nullopt, false, std::nullopt, kGap)},
    {"pending creation journal",
     [](const auto& d) {
       d.write_registry(listed_all({"M1", "M2"}));
       d.make_tenant_folder("M1");
       d.make_tenant_folder("M2");
       // A pending journal for M3, the next id, sets creationResume to true while the targets stay
       // M3.
       d.write_journal("M3", test::kOperationA, "root_created");
     },
     view(listed_all({"M1", "M2"}), std::nullopt, "M3", true, "M3", std::nullopt)},
    {"folder of the next tenant present",
     [](const auto& d) {
       d.write_registry(listed_all({"M1"}));
       d.make_tenant_folder("M1");
       // M2's folder exists but is not listed, so creation is blocked and only the refresh target
       // points to M2.
       d.make_tenant_folder("M2");
     },
     view(listed_all({"M1"}), std::nullopt, std::nullopt, false, "M2", std::nullopt)},
    {"registry read but invalid",
     [](const auto& d) {
       // The list is out of order, so it counts as invalid and no tenant is shown.
       d.write_registry(listed_all({"M2", "M1"}));
       d.make_tenant_folder("M1");
     },
     view({}, "Mandantenliste ist ungueltig.", std::nullopt, false, std::nullopt, std::nullopt)},
    {"registry empty",
     [](const auto& d) {
       // An empty registry file counts as invalid, not as missing.
       d.write_registry_text("");
       d.make_tenant_folder("M1");
     },
     view({}, "Mandantenliste ist ungueltig.", std::nullopt, false, std::nullopt, std::nullopt)},
    {"registry not found, no folder of M1", [](const auto&) {},
     view({}, "Bestandsmandant wurde nicht gefunden.", std::nullopt, false, std::nullopt, std::nullopt)},
    {"registry unreadable, no folder of M1", [](const auto& d) { d.write_registry_text(kNotUtf8); },
     view({}, kUnreadable, std::nullopt, false, std::nullopt, std::nullopt)},
    {"registry is a folder, no folder of M1",
     [](const auto& d) { std::filesystem::create_directories(d.registry_path()); },
     view({}, kUnreadable, std::nullopt, false, std::nullopt, std::nullopt)},
    {"registry not found, folder of M1 present", [](const auto& d) { d.make_tenant_folder("M1"); },
     view({kExisting}, std::nullopt, "M2", false, "M2", std::nullopt)},
    {"registry not found, folder of M1 with a display record",
     [](const auto& d) { d.write_display("M1", "Hauptsitz", "#abcdef"); },
     view({Tenant{"M1", "Hauptsitz", "#ABCDEF", std::nullopt}}, std::nullopt, "M2", false, "M2", std::nullopt)},
    {"registry not found, folder of M1 with a broken display record",
     [](const auto& d) { d.write_display_text("M1", "[]"); },
     view({kExisting}, "Mandantenanzeige-Datei ist ungueltig", "M2", false, "M2", std::nullopt)},
    {"registry not found, folder of M1, pending journal for M2",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       // Without a registry, a journal for M2, the next id after M1, is resumed.
       d.write_journal("M2");
     },
     view({kExisting}, std::nullopt, "M2", true, "M2", std::nullopt)},
    {"registry not found, folder of M1, creation error and display failure",
     [](const auto& d) {
       d.write_display_text("M1", "[]");
       // M7 does not follow M1, so the journal error replaces the display failure and clears both
       // targets.
       d.write_journal("M7");
     },
     view({kExisting}, "Anlagejournal passt nicht zur Mandantenfolge", std::nullopt, false, std::nullopt,
          "Anlagejournal passt nicht zur Mandantenfolge")},
    {"registry unreadable, folder of M1 present",
     [](const auto& d) {
       d.write_registry_text(kNotUtf8);
       // An unreadable registry still lists M1 from its folder, but the refresh error uses the
       // shorter text, without the creation clause.
       d.make_tenant_folder("M1");
     },
     view({kExisting}, kUnreadable, std::nullopt, false, std::nullopt, "Mandantenliste ist nicht lesbar")},
    {"registry unreadable, folder of M1 with a display record and a broken journal",
     [](const auto& d) {
       d.write_registry_text(kNotUtf8);
       d.write_display("M1", "Hauptsitz", "#000000");
       // The broken journal does not change the outcome; the unreadable registry decides the
       // messages.
       test::write_file(d.journal_path(), "{");
     },
     view({Tenant{"M1", "Hauptsitz", "#000000", std::nullopt}}, kUnreadable, std::nullopt, false, std::nullopt,
          "Mandantenliste ist nicht lesbar")},
};

// Outside the isolated context there is never a direct target, and multi-tenant operation is
// always on.
TEST(DecideStartup, OutsideTheIsolatedContextAlwaysAsksForASelection) {
  for (const auto& c : kDecisionCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.arrange(data);
    const auto decision = decide_startup();
    EXPECT_EQ(decision.view, c.view);
    EXPECT_EQ(decision.target, std::nullopt);
    EXPECT_TRUE(decision.multi_tenant_active);
  }
}

TEST(DecideStartup, WritesAndCreatesNothing) {
  for (const auto& c : kDecisionCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.arrange(data);
    // The whole temp tree is snapshotted, so even a created folder or lock file would show up.
    const auto before = test::snapshot_tree(data.temp());
    (void)decide_startup();
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

TEST(DecideStartup, TheMachineDataRootIsReadFromProgramData) {
  test::TenantDataRoot data;
  data.write_registry(listed_all({"M1"}));
  data.make_tenant_folder("M1");
  EXPECT_EQ(decide_startup().view.tenants, listed_all({"M1"}));
  // Once a second data root is created, the first one's registry and folder are no longer seen, so
  // M1 is reported as not found.
  test::TenantDataRoot elsewhere;
  EXPECT_EQ(decide_startup().view.message, "Bestandsmandant wurde nicht gefunden.");
}

TEST(DecideStartup, ARegistryFileThatCannotBeOpenedCountsAsUnreadable) {
#ifdef _WIN32
  test::TenantDataRoot data;
  data.write_registry(listed_all({"M1"}));
  data.make_tenant_folder("M1");
  // Held without any sharing, the file cannot be opened for reading by anyone else.
  HANDLE holder = CreateFileW(data.registry_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // The file is now open with no sharing, so the reader inside decide_startup cannot open it.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto decision = decide_startup();
  // The handle is closed before the check, so it is released even if the check fails.
  CloseHandle(holder);
  EXPECT_EQ(decision.view, view({kExisting}, kUnreadable, std::nullopt, false, std::nullopt,
                                "Mandantenliste ist nicht lesbar"));
#else
  GTEST_SKIP() << "an access-denied file cannot be made for the root user on Linux; the cases of content that "
                  "is not UTF-8 and of a folder in the file's place cover the unreadable registry here";
#endif
}

// The fallback asks for no selection, targets M1 with its id as the name, and turns multi-tenant
// operation off.
StartupDecision expected_fallback(std::optional<std::string> message) {
  return StartupDecision{StartupView{false, {}, std::move(message), std::nullopt, false, std::nullopt, std::nullopt},
                         Tenant{"M1", "M1", "#005EA8", std::nullopt}, false};
}

// Any set of the four variables other than all or none gives the incomplete-context message; port
// 0 is refused as an identifier; and the tenants on the data root are ignored in every case.
TEST(DecideStartup, TheIsolatedContextStartsM1Directly) {
  struct Case {
    const char* label;
    bool home, port, instance, title;
    const char* port_value;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"two of the four variables", true, true, false, false, "8123", "Unvollstaendiger Buildtest-Kontext"},
      {"one of the four variables", false, false, false, true, "8123", "Unvollstaendiger Buildtest-Kontext"},
      {"complete with port 0", true, true, true, true, "0", "Buildtest-Kennung ist ungueltig"},
      {"complete and valid", true, true, true, true, "8123", std::string(kIsolatedContextNotice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    // A data root that would otherwise give a selection with tenants.
    data.write_registry(listed_all({"M1", "M2"}));
    data.make_tenant_folder("M1");
    const std::string home =
        platform::path_to_utf8(data.temp() / "belvanto-buildtest" / "smoke-app-data");
    // A variable outside the case is passed as nullptr; the same holds for the other three.
    test::ScopedEnv home_env("BELVANTO_HOME", c.home ? home.c_str() : nullptr);
    test::ScopedEnv port_env("BELVANTO_DESKTOP_PORT", c.port ? c.port_value : nullptr);
    test::ScopedEnv instance_env("BELVANTO_SINGLE_INSTANCE_ID",
                                 c.instance ? "Local\\Norvane.Belvanto.build-test.a2" : nullptr);
    test::ScopedEnv title_env("BELVANTO_WINDOW_TITLE", c.title ? "Belvanto Buildtest (a2)" : nullptr);
    EXPECT_EQ(decide_startup(), expected_fallback(c.message));
  }
}

TEST(FallbackStartupDecision, NamesM1AndAsksForNoSelection) {
  EXPECT_EQ(fallback_startup_decision(std::nullopt), expected_fallback(std::nullopt));
  EXPECT_EQ(fallback_startup_decision("Hinweis"), expected_fallback("Hinweis"));
}

TEST(SerializeStartupView, ListsTheKeysInByteOrderWithNullForAbsentTexts) {
  const StartupView empty_creation{true, {kExisting}, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_startup_view(empty_creation).dump(),
            R"({"creationResume":false,"creationTarget":null,"message":null,"refreshError":null,)"
            R"("refreshTarget":null,"selectionRequired":true,"tenants":[{"color":"#005EA8","id":"M1","logo":null,)"
            R"("name":"Bestehender Mandant"}]})");

  // The non-ASCII name is kept as raw UTF-8 bytes in the dump, and the quotes in the message are
  // escaped.
  const StartupView full{true,
                         {Tenant{"M1", "K\xC3\xBC" "che", "#000000", "logo.png"}, listed("M2")},
                         "Hinweis \"x\"",
                         "M3",
                         true,
                         "M3",
                         std::nullopt};
  EXPECT_EQ(serialize_startup_view(full).dump(),
            R"({"creationResume":true,"creationTarget":"M3","message":"Hinweis \"x\"","refreshError":null,)"
            R"("refreshTarget":"M3","selectionRequired":true,"tenants":[{"color":"#000000","id":"M1",)"
            R"("logo":"logo.png","name":"K)" "\xC3\xBC" R"(che"},{"color":"#112233","id":"M2","logo":null,)"
            R"("name":"Mandant M2"}]})");
}

// A missing logo is written as an explicit null, never left out.
TEST(TenantToJsonValue, AlwaysWritesTheLogoKey) {
  EXPECT_EQ(tenant_to_json_value(kExisting).dump(),
            R"({"color":"#005EA8","id":"M1","logo":null,"name":"Bestehender Mandant"})");
  EXPECT_EQ(tenant_to_json_value(Tenant{"M2", "B", "#111111", "b.png"}).dump(),
            R"({"color":"#111111","id":"M2","logo":"b.png","name":"B"})");
}

TEST(StartupSelection, HoldsTheDecisionAndReportsADamagedLock) {
  StartupSelection selection(fallback_startup_decision(std::nullopt));
  EXPECT_EQ(*selection.with([](StartupDecision& d) { return d.multi_tenant_active; }), false);
  EXPECT_THROW(selection.with([](StartupDecision&) -> int { throw std::runtime_error("fatal"); }), std::runtime_error);
  // After the throw, with() gives an empty optional instead of running the function.
  const auto after = selection.with([](StartupDecision& d) { return d.view; });
  ASSERT_FALSE(after.has_value());
  EXPECT_STREQ(kSelectionLockDamaged, "Auswahl-Sperre ist beschaedigt");
}

}  // namespace
}  // namespace belvanto
