// The creation of a tenant end to end with the built shell's elevated steps and the stand-in
// backend's initialisation run, the registry's exact bytes, the tenant folder's staging, the
// faults that used to block a creation for good, and what each step refuses and leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "platform/child_run.h"
#include "platform/creation_fs.h"
#include "platform/elevation.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/helpers.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_creation/tenant_root.h"
#include "tenant_data_fixture.h"
#include "tenant_management/creation_commands.h"
#include "tenant_management/elevated_creation.h"
#include "tenant_management/file_lock_guard.h"
#include "tenant_management/installation_coordination.h"
#include "records/data_root.h"
#include "tenant_management/registry.h"
#include "tenant_management/registry_writer.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

using test::kOperationA;

// A shell run directly with one mode switch, judged as an elevated run is.
Status run_mode_of(const fs::path& shell, const std::string& arguments, const std::string& purpose) {
  const auto end = platform::run_child_and_wait({shell, {arguments}, {}}, std::chrono::seconds(60));
  if (!end) return fail("start failed");
  const platform::ElevatedRun run{end->timed_out ? platform::ElevatedOutcome::timed_out : platform::ElevatedOutcome::ended,
                                  end->exit_code};
  return platform::judge_elevated_run(run, purpose);
}

// The built shell run directly with one mode switch, judged as an elevated run is.
Status run_shell_mode(const std::string& arguments, const std::string& purpose) {
  return run_mode_of(test::shell_executable(), arguments, purpose);
}

// The built shell run with one mode switch: its exit code and the line it wrote to standard
// error, which is all an elevated step says about a failure.
struct ModeEnd {
  int code = -1;
  std::string line;
};

ModeEnd run_mode(const std::string& arguments) {
  const auto run = test::run_process(test::shell_executable(), {arguments}, std::chrono::seconds(60));
  if (run.timed_out) return {};
  return {run.exit_code, test::first_line(run.err)};
}

struct CreationRoad : ::testing::Test {
  test::TenantDataRoot data;
  test::ScopedEnv double_mode{"BELVANTO_DOUBLE_MODE", nullptr};
  StartupSelection selection{StartupDecision{}};

  void SetUp() override {
    if (!platform::is_administrator()) GTEST_SKIP() << "the elevated steps need administrator rights";
    data.make_tenant_folder("M1");
    ASSERT_TRUE(refresh_startup_selection(selection));
  }

  Registry registry() const {
    auto loaded = load_tenant_registry(test::read_file(data.registry_path()));
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(Registry{});
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const auto& t : registry().tenants) ids.push_back(t.id);
    return ids;
  }
  StartupView held() {
    return selection.with([](StartupDecision& d) { return d.view; }).value();
  }
  // Marks the held decision, so that a case can tell whether a command replaced it.
  void mark_held() {
    ASSERT_TRUE(selection.with([](StartupDecision& d) { d.view.message = "gehalten"; }).has_value());
  }
  std::string journal_phase() const {
    return nlohmann::json::parse(test::read_file(data.journal_path())).value("phase", std::string());
  }
  // The files the backend's initialisation run leaves in a new tenant's home.
  void lay_out_tenant_data(const std::string& id, const std::string& database, const std::string& key) const {
    const auto home = data.tenant_folder(id);
    test::write_file(home / "DB" / "belvanto.db", database);
    test::write_file(home / "Security" / "database-key.dpapi", key);
    test::write_file(home / "Locks" / "backend.lock", "");
  }
};

// The first bytes of an encrypted database: no plain header, not all zeros.
const std::string kEncryptedHead = "\x8f\x21\xd0\x4c\x93\x5e\x07\xaa\x61\xfe\x12\xc8\x3b\x70\x9d\x44";

TEST_F(CreationRoad, CreatesM2ThenM3AndListsThem) {
  const auto m2 = create_tenant(selection, run_shell_mode);
  ASSERT_TRUE(m2.has_value()) << m2.error().text;
  EXPECT_EQ(*m2, "M2");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(registry().revision, 2u);
  EXPECT_EQ(registry().tenants[1], (Tenant{"M2", "Mandant M2", "#2463BE", std::nullopt}));
  EXPECT_FALSE(fs::exists(data.journal_path()));
  EXPECT_EQ(held().creationTarget, "M3");

  const auto m3 = create_tenant(selection, run_shell_mode);
  ASSERT_TRUE(m3.has_value()) << m3.error().text;
  EXPECT_EQ(*m3, "M3");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2", "M3"}));
  EXPECT_EQ(registry().revision, 3u);
  for (const char* id : {"M2", "M3"}) {
    EXPECT_TRUE(fs::exists(data.tenant_folder(id) / ".tenant-create.v1.json")) << id;
    EXPECT_TRUE(fs::exists(data.tenant_folder(id) / "DB" / "belvanto.db")) << id;
  }
  // No staging folder and no temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(data.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  for (const auto& entry : fs::directory_iterator(data.coordination())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(CreationRoad, AFailedInitialisationRefreshesTheHeldDecisionSoARetryContinues) {
  {
    test::ScopedEnv failing{"BELVANTO_DOUBLE_MODE", "init-fail"};
    const auto failed = create_tenant(selection, run_shell_mode);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "Mandanten-Datenbankinitialisierung fehlgeschlagen; Vorgang kann erneut gestartet werden");
  }
  EXPECT_EQ(held().creationTarget, "M2");
  EXPECT_TRUE(held().creationResume);
  const auto retried = create_tenant(selection, run_shell_mode);
  ASSERT_TRUE(retried.has_value()) << retried.error().text;
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
}

TEST_F(CreationRoad, AnAllZeroDatabaseIsNotPublished) {
  ASSERT_TRUE(run_shell_mode("--tenant-create-prepare", "Mandanten-Vorbereitung"));
  const auto home = data.tenant_folder("M2");
  fs::create_directories(home / "DB");
  fs::create_directories(home / "Security");
  fs::create_directories(home / "Locks");
  test::write_file(home / "DB" / "belvanto.db", std::string(4096, '\0'));
  test::write_file(home / "Security" / "database-key.dpapi", "key");
  test::write_file(home / "Locks" / "backend.lock", "");
  const auto published = commit_tenant_creation_step(data.root());
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().text, "Mandanten-Datenbank ist nicht initialisiert; Vorgang kann erneut gestartet werden");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1"}));
}

#ifndef _WIN32
// args: the data root. The publish step with an address space of what the process holds plus
// 256 MiB, as a 32-bit process has little more: a database read whole does not fit into it.
BELVANTO_TEST_HELPER(publish_in_a_small_address_space) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (pages <= 0) return 3;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const rlimit bounded{limit, limit};
  if (::setrlimit(RLIMIT_AS, &bounded) != 0) return 4;
  const auto published = commit_tenant_creation_step(args.at(0));
  std::printf("%s\n", published ? "veroeffentlicht" : published.error().text.c_str());
  return 0;
}

TEST_F(CreationRoad, TheDatabaseCheckReadsOnlyTheHeadOfAHugeDatabase) {
  ASSERT_TRUE(run_shell_mode("--tenant-create-prepare", "Mandanten-Vorbereitung"));
  const auto home = data.tenant_folder("M2");
  for (const char* folder : {"DB", "Security", "Locks"}) fs::create_directories(home / folder);
  test::write_file(home / "Security" / "database-key.dpapi", "key");
  test::write_file(home / "Locks" / "backend.lock", "");
  struct HugeCase {
    const char* label;
    std::string head;
    std::string outcome;
  };
  // The refused case first: the accepted one publishes the tenant.
  const HugeCase cases[] = {
      {"zero head", std::string(16, '\0'), "Mandanten-Datenbank ist nicht initialisiert; Vorgang kann erneut gestartet werden"},
      {"encrypted head", "\x8f\x21\xd0\x4c\x93\x5e\x07\xaa\x61\xfe\x12\xc8\x3b\x70\x9d\x44", "veroeffentlicht"},
  };
  const auto db = home / "DB" / "belvanto.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_file(db, c.head);
    // Sparse: eight GiB that take no room on the disk.
    fs::resize_file(db, std::uintmax_t{8} << 30);
    test::Child helper = test::Child::helper("publish_in_a_small_address_space", {platform::path_to_utf8(data.root())});
    const auto code = helper.wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << helper.errors();
    EXPECT_EQ(test::first_line(helper.output()), c.outcome);
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
}
#endif

TEST_F(CreationRoad, ASecondCreationWaitsForTheWritersLock) {
  ASSERT_TRUE(ensure_installation_coordination(data.root()));
  auto held_lock = try_writers_lock(data.coordination() / "writers.lock");
  ASSERT_TRUE(held_lock.has_value());
  auto other = std::async(std::launch::async, [&] { return create_tenant(selection, run_shell_mode); }).get();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text, "Eine andere Mandantenanlage laeuft bereits; bitte nach deren Ende erneut versuchen");
  EXPECT_FALSE(fs::exists(data.journal_path()));
}

// A writers.lock that was created but lost its byte (the power went before it was on disk). The
// prepare step writes that byte; Windows refuses a write into a byte another handle holds
// locked, so the creation must not hold it while the step runs. Every run of the step is
// watched from a handle of its own: an empty lock file whose byte is held at that moment is the
// write Windows would refuse.
TEST_F(CreationRoad, AnEmptyWritersLockIsCompletedByTheNextCreation) {
  ASSERT_TRUE(ensure_installation_coordination(data.root()));
  const auto writers = data.coordination() / "writers.lock";
  test::write_file(writers, "");
  ASSERT_TRUE(coordination_installed());

  std::vector<std::string> held_while_empty;
  const ElevatedRunner watched = [&](const std::string& arguments, const std::string& purpose) {
    if (fs::file_size(writers) == 0) {
      const auto probe = try_writers_lock(writers);
      if (!probe) {
        EXPECT_EQ(probe.error().text, kLockWaitExceeded);
        held_while_empty.push_back(arguments);
      }
    }
    return run_shell_mode(arguments, purpose);
  };

  const auto m2 = create_tenant(selection, watched);
  EXPECT_EQ(held_while_empty, std::vector<std::string>{});
  ASSERT_TRUE(m2.has_value()) << m2.error().text;
  EXPECT_EQ(*m2, "M2");
  EXPECT_EQ(test::read_file(writers), std::string(1, '\0'));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));

  // Once it holds its byte, the creation holds it from before the prepare step on.
  std::vector<std::string> free_while_complete;
  const ElevatedRunner checked = [&](const std::string& arguments, const std::string& purpose) {
    {
      // The probe's own lock goes before the step runs.
      const auto probe = try_writers_lock(writers);
      if (probe) {
        free_while_complete.push_back(arguments);
      } else {
        EXPECT_EQ(probe.error().text, kLockWaitExceeded);
      }
    }
    return run_shell_mode(arguments, purpose);
  };
  const auto m3 = create_tenant(selection, checked);
  ASSERT_TRUE(m3.has_value()) << m3.error().text;
  EXPECT_EQ(free_while_complete, std::vector<std::string>{});
}

TEST_F(CreationRoad, HalfWrittenFilesOfTheOperationAreCompletedOrRewritten) {
  ASSERT_TRUE(ensure_installation_coordination(data.root()));
  // A lock file created but never given its byte.
  test::write_file(data.coordination() / "coordination.lock", "");
  // The first registry's temporary file holding other bytes.
  test::write_file(data.coordination() / ".mandanten.v1.json.00000000000000000000000000000000.tmp", "{\"rev");
  // An empty prepared journal: the readers ignore it.
  data.write_prepared(kOperationA, "");
  const auto pending = open_coordination_dir(data.root());
  ASSERT_TRUE(pending.has_value()) << pending.error().text;
  EXPECT_EQ(*pending, std::nullopt);

  const auto m2 = create_tenant(selection, run_shell_mode);
  ASSERT_TRUE(m2.has_value()) << m2.error().text;
  EXPECT_EQ(test::read_file(data.coordination() / "coordination.lock"), std::string(1, '\0'));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_FALSE(fs::exists(data.coordination() / prepared_journal_name(kOperationA)));
}

TEST_F(CreationRoad, APartialMarkerInTheOperationsOwnStagingFolderIsRewritten) {
  const Journal journal{kJournalSchema, "M2", kOperationA, "reserved"};
  const auto staging = staging_folder_path(data.root(), journal);
  fs::create_directories(staging);
  test::write_file(staging / ".tenant-create.v1.json", "{\"schema\":");
  ASSERT_TRUE(prepare_tenant_root(data.root(), journal));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(verify_tenant_root_marker(data.root(), journal));

  // Another operation's complete marker is still refused.
  const Journal other{kJournalSchema, "M3", kOperationA, "reserved"};
  const auto foreign = staging_folder_path(data.root(), other);
  fs::create_directories(foreign);
  test::write_file(foreign / ".tenant-create.v1.json", test::journal_json("M3", test::kOperationB, "reserved"));
  const auto refused = prepare_tenant_root(data.root(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Mandanten-Vorbereitung gehoert nicht zum Vorgang");
}

TEST_F(CreationRoad, TheDataRootIsNeverFollowedThroughALink) {
  const auto elsewhere = data.temp() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(data.root(), data.temp() / "moved");
  if (!test::make_symlink(elsewhere, data.root(), true)) {
    GTEST_SKIP() << "symbolic links cannot be created from this platform's code (Wine)";
  }
  const auto result = run_shell_mode("--prepare-coordination", "Mandanten-Koordination");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Mandanten-Koordination wurde sicher abgebrochen (Helfer 2)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CreationRoad, TheElevatedCopyTakesItsDataRootFromTheSystemNotFromProgramData) {
  const test::ScopedEnv unrelated{"BELVANTO_TEST_ELEVATED_PROGRAMDATA", platform::path_to_utf8(data.temp() / "system").c_str()};
  fs::create_directories(data.temp() / "system" / "Norvane");
  ASSERT_TRUE(run_shell_mode("--prepare-coordination", "Mandanten-Koordination"));
  EXPECT_TRUE(fs::exists(data.temp() / "system" / "Norvane" / "MultiMandant" / "coordination.lock"));
  EXPECT_FALSE(fs::exists(data.coordination()));
}

TEST_F(CreationRoad, ALostRegistryIsNotRewrittenOverPublishedTenants) {
  ASSERT_TRUE(create_tenant(selection, run_shell_mode).has_value());
  fs::remove(data.registry_path());
  const auto coordination = ensure_installation_coordination(data.root());
  ASSERT_TRUE(coordination.has_value());
  const auto registry = ensure_tenant_registry(data.root(), *coordination);
  ASSERT_FALSE(registry.has_value());
  EXPECT_EQ(registry.error().text,
            "Mandantenliste fehlt, obwohl weitere Mandantenordner vorhanden sind; Mandantenliste muss "
            "wiederhergestellt werden");
  EXPECT_FALSE(fs::exists(data.registry_path()));
}

// Only a tenant's folder or the staging folder of a creation means that a first list would hide
// someone; other entries that merely look alike under the data root do not.
TEST_F(CreationRoad, OnlyTenantAndStagingFoldersHoldTheFirstListBack) {
  struct EntryCase {
    std::string name;
    bool holds_back;
  };
  const std::string operation = kOperationA;
  const EntryCase cases[] = {
      {"Belvanto_M2", true},
      {"Belvanto_M17", true},
      {"Belvanto_M4294967295", true},
      {".Belvanto_M2." + operation + ".pending", true},
      {".Belvanto_M4294967295." + operation + ".pending", true},
      {"Belvanto_Migration", false},
      {".Belvanto_Migration", false},
      {"Belvanto_M", false},
      {"Belvanto_M0", false},
      {"Belvanto_M02", false},
      {"Belvanto_M1", false},
      {"Belvanto_M2.bak", false},
      // The data root's file system ignores letter case: these name the same folders.
      {"belvanto_m2", true},
      {".BELVANTO_M2." + operation + ".PENDING", true},
      {".Belvanto_M2.0123456789abcdef0123456789abcdef.pending", true},
      {"Belvanto_M4294967296", false},
      {".Belvanto_M2", false},
      {".Belvanto_M2.pending", false},
      {".Belvanto_M2." + operation + ".pending.alt", false},
      {".Belvanto_M2." + operation.substr(1) + ".pending", false},
      {".Belvanto_M1." + operation + ".pending", false},
      {".Belvanto_Mx." + operation + ".pending", false},
  };
  const auto coordination = ensure_installation_coordination(data.root());
  ASSERT_TRUE(coordination.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data.root() / c.name);
    const auto registry = ensure_tenant_registry(data.root(), *coordination);
    if (c.holds_back) {
      ASSERT_FALSE(registry.has_value());
      EXPECT_EQ(registry.error().text,
                "Mandantenliste fehlt, obwohl weitere Mandantenordner vorhanden sind; Mandantenliste muss "
                "wiederhergestellt werden");
      EXPECT_FALSE(fs::exists(data.registry_path()));
    } else {
      ASSERT_TRUE(registry.has_value()) << registry.error().text;
      EXPECT_EQ(registry->tenants, (std::vector<Tenant>{Tenant{"M1", "Bestehender Mandant", "#005EA8", std::nullopt}}));
      fs::remove(data.registry_path());
    }
    fs::remove(data.root() / c.name);
  }
}

TEST_F(CreationRoad, PrepareCoordinationAnswersTheRefreshedTarget) {
  const auto answer = prepare_tenant_coordination(selection, run_shell_mode);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->dump(), R"({"error":null,"target":"M2"})");
  EXPECT_TRUE(coordination_installed());
}

// An elevated copy that reports success but leaves the coordination folder incomplete: the
// command refuses, and the held decision stays as it was.
TEST_F(CreationRoad, PrepareCoordinationRefusesAFolderTheElevatedStepLeftIncomplete) {
  struct SpoiltCase {
    const char* label;
    // Spoils the prepared folder; false when this platform cannot (the row is then skipped).
    bool (*spoil)(const fs::path& coordination);
  };
  const SpoiltCase cases[] = {
      {"writers.lock missing", [](const fs::path& c) { return fs::remove(c / "writers.lock"); }},
      {"writers.lock is a link",
       [](const fs::path& c) {
         fs::remove(c / "writers.lock");
         return test::make_symlink(c / "coordination.lock", c / "writers.lock", false);
       }},
      {"coordination.lock is a folder",
       [](const fs::path& c) {
         fs::remove(c / "coordination.lock");
         return fs::create_directory(c / "coordination.lock");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data.coordination());
    mark_held();
    std::vector<std::string> asked;
    bool spoilt = false;
    const ElevatedRunner incomplete = [&](const std::string& arguments, const std::string& purpose) {
      asked.push_back(arguments);
      auto run = run_shell_mode(arguments, purpose);
      spoilt = run.has_value() && c.spoil(data.coordination());
      return run;
    };
    const auto answer = prepare_tenant_coordination(selection, incomplete);
    EXPECT_EQ(asked, std::vector<std::string>{"--prepare-coordination"});
    if (!spoilt) {
      std::printf("[ SKIPPED ROW ] %s: symbolic links cannot be created from this platform's code (Wine)\n", c.label);
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error().text, "Mandanten-Koordination wurde nicht vorbereitet");
    EXPECT_EQ(held().message, "gehalten");
  }
}

// With the folder in place no elevated step runs; the answer is the fresh decision's pair of
// refresh fields, both null where the decision resolves no target at all.
TEST_F(CreationRoad, PrepareCoordinationAnswersTheRefreshFieldsOfTheFreshDecision) {
  ASSERT_TRUE(run_shell_mode("--prepare-coordination", "Mandanten-Koordination"));
  const auto isolated_home = data.temp() / "belvanto-buildtest" / "smoke-app-data";
  struct AnswerCase {
    const char* label;
    std::string registry;  // the registry's text
    bool isolated;         // the four variables of the isolated launch context set
    const char* answer;
  };
  const AnswerCase cases[] = {
      {"target resolved", test::registry_json(test::listed_all({"M1", "M2"})), false, R"({"error":null,"target":"M3"})"},
      {"resolution failed", test::registry_json(test::listed_all({"M1", "M3"})), false,
       R"({"error":"Luecke in der Mandantenliste; keine Neuanlage","target":null})"},
      {"registry invalid", "{}", false, R"({"error":null,"target":null})"},
      {"isolated launch context", test::registry_json(test::listed_all({"M1", "M2"})), true,
       R"({"error":null,"target":null})"},
  };
  std::vector<std::string> asked;
  const ElevatedRunner recorder = [&](const std::string& arguments, const std::string&) {
    asked.push_back(arguments);
    return ok();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    data.write_registry_text(c.registry);
    std::optional<test::ScopedEnv> isolated[4];
    if (c.isolated) {
      isolated[0].emplace("BELVANTO_HOME", platform::path_to_utf8(isolated_home).c_str());
      isolated[1].emplace("BELVANTO_DESKTOP_PORT", "8080");
      isolated[2].emplace("BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.build-test.42");
      isolated[3].emplace("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (42)");
    }
    const auto answer = prepare_tenant_coordination(selection, recorder);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->dump(), c.answer);
    EXPECT_EQ(held().selectionRequired, !c.isolated);
  }
  EXPECT_EQ(asked, std::vector<std::string>{});
}

// A copy of the elevated step that reports success without publishing: the creation does not
// claim a tenant that the fresh decision does not list, and keeps the held decision.
TEST_F(CreationRoad, ATenantTheFreshDecisionDoesNotListIsNotReportedCreated) {
  mark_held();
  const ElevatedRunner publishes_nothing = [&](const std::string& arguments, const std::string& purpose) -> Status {
    if (arguments == "--tenant-create-publish") return ok();
    return run_shell_mode(arguments, purpose);
  };
  const auto created = create_tenant(selection, publishes_nothing);
  ASSERT_FALSE(created.has_value()) << *created;
  EXPECT_EQ(created.error().text, "Mandant ist angelegt, aber noch nicht in der Auswahl sichtbar");
  EXPECT_EQ(held().message, "gehalten");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"M1"});
  EXPECT_EQ(journal_phase(), "root_created");
  EXPECT_TRUE(fs::exists(data.tenant_folder("M2") / "DB" / "belvanto.db"));
}

// args: the built shell. The creation command run from a copy of this program in a folder of
// its own, where no backend lies beside it; the elevated steps are the given shell's. Prints
// the answer.
BELVANTO_TEST_HELPER(create_tenant_without_backend) {
  const fs::path shell = platform::path_from_utf8(args.at(0));
  StartupSelection selection{StartupDecision{}};
  if (!refresh_startup_selection(selection)) return 3;
  const auto created = create_tenant(selection, [&](const std::string& arguments, const std::string& purpose) {
    return run_mode_of(shell, arguments, purpose);
  });
  std::fputs(created ? ("ok " + *created).c_str() : created.error().text.c_str(), stdout);
  return 0;
}

TEST_F(CreationRoad, AMissingBackendStopsTheCreationAfterThePrepareStep) {
  const fs::path program = platform::executable_path();
  const fs::path alone = data.temp() / "ohne-backend";
  fs::create_directories(alone);
  const fs::path copy = alone / program.filename();
  std::error_code linked;
  fs::create_hard_link(program, copy, linked);
  if (linked) fs::copy_file(program, copy);
  ASSERT_FALSE(fs::exists(alone / platform::executable_file_name("belvanto-backend")));

  const auto run = test::run_process(copy, {"--helper", "create_tenant_without_backend",
                                            platform::path_to_utf8(test::shell_executable())},
                                     std::chrono::seconds(120));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Backend fuer Mandanten-Ersteinrichtung fehlt");
  // The prepare step ran: the journal stays pending and the tenant folder in place.
  EXPECT_EQ(journal_phase(), "root_created");
  EXPECT_TRUE(fs::is_regular_file(data.tenant_folder("M2") / ".tenant-create.v1.json"));
  EXPECT_FALSE(fs::exists(data.tenant_folder("M2") / "DB"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"M1"});
}

// What the publish step finds in the new tenant's home after the initialisation run: each
// refusal ends the step with code 2 and its line, and leaves the registry and the journal as
// they were.
TEST_F(CreationRoad, ThePublishStepRefusesADatabaseItCannotTakeForEncrypted) {
  ASSERT_TRUE(run_shell_mode("--tenant-create-prepare", "Mandanten-Vorbereitung"));
  struct DataCase {
    const char* label;
    std::string database;
    std::string key;
    const char* error;
  };
  const DataCase cases[] = {
      {"plain database header", std::string("SQLite format 3\0", 16) + std::string(4080, '\x01'), "key",
       "Mandanten-Datenbank ist nicht verschluesselt"},
      {"database of 15 bytes", kEncryptedHead.substr(0, 15), "key", "Mandanten-Datenbank ist nicht lesbar"},
      {"empty key", kEncryptedHead + std::string(4080, '\x01'), "", "Mandanten-Datenbank oder Schluessel ist ungueltig"},
  };
  const std::string registry_before = test::read_file(data.registry_path());
  const std::string journal_before = test::read_file(data.journal_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lay_out_tenant_data("M2", c.database, c.key);
    const auto end = run_mode("--tenant-create-publish");
    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(end.line, c.error);
    EXPECT_EQ(test::read_file(data.registry_path()), registry_before);
    EXPECT_EQ(test::read_file(data.journal_path()), journal_before);
  }
}

TEST_F(CreationRoad, APublishStepWithoutAJournalChangesNothing) {
  ASSERT_TRUE(run_shell_mode("--prepare-coordination", "Mandanten-Koordination"));
  data.write_registry_text(*serialize_tenant_registry({new_tenant_entry("M1")}, 1));
  const auto before = test::snapshot_tree(data.temp());
  const auto end = run_mode("--tenant-create-publish");
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.line, "Anlagejournal fehlt");
  EXPECT_EQ(test::snapshot_tree(data.temp()), before);
}

// The registry's revision is used up: the tenant is not published and the registry keeps its
// bytes; the journal has recorded that the tenant's data are in place.
TEST_F(CreationRoad, APublishWithTheRevisionUsedUpLeavesTheRegistryAsItWas) {
  ASSERT_TRUE(run_shell_mode("--tenant-create-prepare", "Mandanten-Vorbereitung"));
  const auto exhausted = serialize_tenant_registry({Tenant{"M1", "Bestehender Mandant", "#005EA8", std::nullopt}},
                                                   18446744073709551615ull);
  ASSERT_TRUE(exhausted.has_value());
  data.write_registry_text(*exhausted);
  lay_out_tenant_data("M2", kEncryptedHead + std::string(4080, '\x01'), "key");
  const auto end = run_mode("--tenant-create-publish");
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.line, "Registry-Revision ist erschoepft");
  EXPECT_EQ(test::read_file(data.registry_path()), *exhausted);
  EXPECT_EQ(journal_phase(), "db_initialized");
}

// A link planted directly in the prepared tenant root, in place of one of its folders: neither
// elevated step follows it, both refuse the root, and what the link points at stays as it was
// (an empty lock file that a followed link would have given its byte, a database, a key).
TEST_F(CreationRoad, ALinkPlantedInTheTenantRootIsNeverFollowed) {
  ASSERT_TRUE(run_shell_mode("--tenant-create-prepare", "Mandanten-Vorbereitung"));
  lay_out_tenant_data("M2", kEncryptedHead + std::string(4080, '\x01'), "key");
  const auto home = data.tenant_folder("M2");
  const std::string journal_before = test::read_file(data.journal_path());
  for (const char* folder : {"Locks", "DB", "Security"}) {
    SCOPED_TRACE(folder);
    const fs::path elsewhere = data.temp() / (std::string("fremd-") + folder);
    fs::rename(home / folder, elsewhere);
    if (!test::make_symlink(elsewhere, home / folder, true)) {
      fs::rename(elsewhere, home / folder);
      std::printf("[ SKIPPED ROW ] %s: symbolic links cannot be created from this platform's code (Wine)\n", folder);
      continue;
    }
    const auto target_before = test::snapshot_tree(elsewhere);
    for (const char* step : {"--tenant-create-publish", "--tenant-create-prepare"}) {
      SCOPED_TRACE(step);
      const auto end = run_mode(step);
      EXPECT_EQ(end.code, 2);
      EXPECT_EQ(end.line, "Mandanten-Root enthaelt einen Link");
    }
    EXPECT_EQ(test::snapshot_tree(elsewhere), target_before);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"M1"});
    EXPECT_EQ(test::read_file(data.journal_path()), journal_before);
    fs::remove(home / folder);
    fs::rename(elsewhere, home / folder);
  }
}

// A staging folder of the pending operation that holds something, but no marker: the prepare
// step leaves it as it is and builds no tenant root.
TEST_F(CreationRoad, AStagingFolderWithForeignContentIsLeftAsItIs) {
  ASSERT_TRUE(run_shell_mode("--prepare-coordination", "Mandanten-Koordination"));
  data.write_registry_text(*serialize_tenant_registry({new_tenant_entry("M1")}, 1));
  data.write_journal("M2", kOperationA, "reserved");
  const auto staging = staging_folder_path(data.root(), Journal{kJournalSchema, "M2", kOperationA, "reserved"});
  test::write_file(staging / "notiz.txt", "nicht von dieser Anlage");
  const auto before = test::snapshot_tree(staging);
  const auto end = run_mode("--tenant-create-prepare");
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.line, "Fremder Mandanten-Vorbereitungsbestand");
  EXPECT_EQ(test::snapshot_tree(staging), before);
  EXPECT_FALSE(fs::exists(data.tenant_folder("M2")));
  EXPECT_EQ(journal_phase(), "reserved");
}

// The held decision no longer holds for a creation, or never allowed one: the command refuses
// before any step and changes nothing on disk.
struct RefusalCase {
  const char* label;
  void (*before)(const test::TenantDataRoot&);  // the data root when the page's decision was made
  void (*since)(const test::TenantDataRoot&);   // what changed on disk since then
  bool isolated;                                // the decision is that of the isolated launch context
  const char* error;
};

const RefusalCase kRefusalCases[] = {
    {"isolated launch context", [](const auto& d) { d.make_tenant_folder("M1"); }, [](const auto&) {}, true,
     "Mandantenanlage ist in dieser Auswahl nicht freigegeben"},
    {"no creation target",
     [](const auto& d) {
       d.make_tenant_folder("M1");
       d.write_registry(test::listed_all({"M1", "M3"}));
     },
     [](const auto&) {}, false, "Es gibt kein Anlageziel fuer einen neuen Mandanten"},
    {"a creation of the target began since", [](const auto& d) { d.make_tenant_folder("M1"); },
     [](const auto& d) { d.write_journal("M2", kOperationA, "reserved"); }, false,
     "Anlageziel wurde geaendert; Auswahl neu starten"},
    {"the target was published since", [](const auto& d) { d.make_tenant_folder("M1"); },
     [](const auto& d) {
       d.make_tenant_folder("M2");
       d.write_registry(test::listed_all({"M1", "M2"}));
     },
     false, "Anlageziel wurde geaendert; Auswahl neu starten"},
    {"the registry became invalid since", [](const auto& d) { d.make_tenant_folder("M1"); },
     [](const auto& d) { d.write_registry_text("{}"); }, false, "Anlageziel wurde geaendert; Auswahl neu starten"},
};

TEST(CreateTenant, RefusesBeforeAnyStepWhenTheHeldDecisionAllowsNoCreation) {
  for (const auto& c : kRefusalCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    c.before(data);
    std::optional<test::ScopedEnv> isolated[4];
    if (c.isolated) {
      isolated[0].emplace("BELVANTO_HOME",
                          platform::path_to_utf8(data.temp() / "belvanto-buildtest" / "smoke-app-data").c_str());
      isolated[1].emplace("BELVANTO_DESKTOP_PORT", "8080");
      isolated[2].emplace("BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.build-test.42");
      isolated[3].emplace("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (42)");
    }
    StartupSelection selection{StartupDecision{}};
    ASSERT_TRUE(refresh_startup_selection(selection));
    c.since(data);
    const auto before = test::snapshot_tree(data.temp());
    std::vector<std::string> asked;
    const ElevatedRunner recorder = [&](const std::string& arguments, const std::string&) {
      asked.push_back(arguments);
      return ok();
    };
    const auto created = create_tenant(selection, recorder);
    ASSERT_FALSE(created.has_value()) << *created;
    EXPECT_EQ(created.error().text, c.error);
    EXPECT_EQ(asked, std::vector<std::string>{});
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

// The marker of a prepared tenant root against the creation's journal: the marker's size
// limit, and its tenant and operation, which must be the journal's (its phase need not be).
TEST(TenantRootMarker, IsCheckedAgainstTheJournalAndItsSizeLimit) {
  const Journal journal{kJournalSchema, "M2", kOperationA, "root_created"};
  const auto padded = [](std::size_t size) {
    std::string text = test::journal_json("M2", kOperationA, "root_created");
    text.resize(size, ' ');
    return text;
  };
  struct MarkerCase {
    const char* label;
    std::string marker;
    const char* error;  // nullptr: the root is the journal's
  };
  const MarkerCase cases[] = {
      {"marker of exactly 4096 bytes", padded(4096), nullptr},
      {"marker of 4097 bytes", padded(4097), "Mandanten-Eigentumsmarker ist ungueltig"},
      {"marker of another tenant", test::journal_json("M3", kOperationA, "root_created"),
       "Mandanten-Root gehoert nicht zum Anlagevorgang"},
      {"marker of another operation", test::journal_json("M2", test::kOperationB, "root_created"),
       "Mandanten-Root gehoert nicht zum Anlagevorgang"},
      {"marker that differs only in its phase", test::journal_json("M2", kOperationA, "reserved"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    test::write_file(data.tenant_folder("M2") / ".tenant-create.v1.json", c.marker);
    const auto before = test::snapshot_tree(data.temp());
    const auto verified = verify_tenant_root_marker(data.root(), journal);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.has_value()) << verified.error().text;
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().text, c.error);
    }
    EXPECT_EQ(test::snapshot_tree(data.temp()), before);
  }
}

// The selector reads the data root that PROGRAMDATA names; an elevated step works on the
// system's own. When the two differ, the commands refuse before any elevated step is asked
// for, and neither root changes.
TEST(ElevatedDataRoot, ADifferentRootOfTheElevatedStepsIsRefusedBeforeElevation) {
  test::TenantDataRoot data;
  data.make_tenant_folder("M1");
  test::TempDir system;
  std::filesystem::create_directories(system / "Norvane" / "Belvanto");
  const test::ScopedEnv elsewhere{"BELVANTO_TEST_ELEVATED_PROGRAMDATA", platform::path_to_utf8(system.path()).c_str()};
  StartupSelection selection{StartupDecision{}};
  ASSERT_TRUE(refresh_startup_selection(selection));
  ASSERT_EQ(selection.with([](StartupDecision& d) { return d.view.creationTarget; }).value(), "M2");
  const auto read_before = test::snapshot_tree(data.root());
  const auto system_before = test::snapshot_tree(system / "Norvane");

  std::vector<std::string> asked;
  const ElevatedRunner recorder = [&](const std::string& arguments, const std::string&) {
    asked.push_back(arguments);
    return ok();
  };
  const std::string refusal = "Die Administrator-Schritte wuerden einen anderen Datenstamm bearbeiten, als diese "
                              "Auswahl liest; es wird nichts gestartet";

  const auto created = create_tenant(selection, recorder);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().text.starts_with(refusal)) << created.error().text;
  EXPECT_NE(created.error().text.find(platform::path_to_utf8(data.root())), std::string::npos) << created.error().text;

  const auto prepared = prepare_tenant_coordination(selection, recorder);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().text.starts_with(refusal)) << prepared.error().text;

  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(test::snapshot_tree(data.root()), read_before);
  EXPECT_EQ(test::snapshot_tree(system / "Norvane"), system_before);
}

#ifndef _WIN32
// Prints the data folder an elevated copy would take, after switching to the user id given
// (the same id: stay as is).
BELVANTO_TEST_HELPER(print_elevated_program_data) {
  if (args.size() != 1) return 125;
  const auto id = static_cast<uid_t>(std::stoul(args[0]));
  if (id != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)) return 126;
  std::fputs(platform::path_to_utf8(platform::elevated_program_data()).c_str(), stdout);
  return 0;
}

// Root starts the elevated copy itself, with this environment; anyone else goes through pkexec,
// which clears it, so the copy never sees a test build's redirection.
TEST(ElevatedDataRoot, OnlyACopyStartedByRootSeesTheRedirection) {
  if (::geteuid() != 0) GTEST_SKIP() << "the case of root needs root";
  test::TempDir redirected;
  const test::ScopedEnv elsewhere{"BELVANTO_TEST_ELEVATED_PROGRAMDATA",
                                  platform::path_to_utf8(redirected.path()).c_str()};
  uid_t other = 4242;
  while (::getpwuid(other) != nullptr) ++other;
  const struct {
    uid_t user;
    std::string expected;
  } cases[] = {{0, platform::path_to_utf8(redirected.path())}, {other, "/var/lib"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto run = test::run_process(platform::executable_path(),
                                       {"--helper", "print_elevated_program_data", std::to_string(c.user)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}
#endif

// The registry's bytes as the reader's limit and the layout demand them.
struct BytesCase {
  const char* label;
  std::vector<Tenant> tenants;
  std::uint64_t revision;
  std::string expected;
};

TEST(SerializeTenantRegistry, WritesTheExactBytes) {
  const BytesCase cases[] = {
      {"first list", {Tenant{"M1", "Bestehender Mandant", "#005EA8", std::nullopt}}, 1,
       R"({"revision":1,"schema":"norvane.belvanto-tenants/v1","tenants":[{"color":"#005EA8","id":"M1","logo":null,"name":"Bestehender Mandant"}]})"},
      {"logo, quote, backslash, slash and umlaut",
       {Tenant{"M1", "B\xC3\xBCro \"A\\B\" 1/2", "#112233", "logo.png"}}, 18446744073709551615ull,
       "{\"revision\":18446744073709551615,\"schema\":\"norvane.belvanto-tenants/v1\",\"tenants\":[{\"color\":"
       "\"#112233\",\"id\":\"M1\",\"logo\":\"logo.png\",\"name\":\"B\xC3\xBCro \\\"A\\\\B\\\" 1/2\"}]}"},
      {"control characters", {Tenant{"M1", std::string("a\b\t\n\f\r\x01\x1f", 8), "#112233", std::nullopt}}, 2,
       R"({"revision":2,"schema":"norvane.belvanto-tenants/v1","tenants":[{"color":"#112233","id":"M1","logo":null,"name":"a\b\t\n\f\r\u0001\u001f"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto bytes = serialize_tenant_registry(c.tenants, c.revision);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.expected);
  }
  const auto broken = serialize_tenant_registry({Tenant{"M1", "\xff", "#112233", std::nullopt}}, 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, "Mandantenliste kann nicht serialisiert werden");
}

TEST(SerializeTenantRegistry, RefusesAListItsReaderWouldNotAccept) {
  // Tenants are added as the publish step adds them until the writer refuses: the last list
  // written fits the reader's limit, the refused one would not have.
  Registry registry{kRegistrySchema, 1, {new_tenant_entry("M1")}};
  std::size_t last_size = 0;
  for (;;) {
    const std::string next = "M" + std::to_string(registry.tenants.size() + 1);
    const auto bytes = registry_with_new_tenant(registry, next);
    if (!bytes) {
      EXPECT_EQ(bytes.error().text, "Mandantenliste ist voll; kein weiterer Mandant kann angelegt werden");
      auto tenants = registry.tenants;
      tenants.push_back(new_tenant_entry(next));
      EXPECT_GT(serialize_tenant_registry(tenants, registry.revision + 1)->size(), kWrittenRegistryMaxBytes);
      break;
    }
    last_size = bytes->size();
    ASSERT_LE(last_size, kWrittenRegistryMaxBytes);
    registry.tenants.push_back(new_tenant_entry(next));
    ++registry.revision;
    ASSERT_LT(registry.tenants.size(), 2000u);
  }
  EXPECT_GT(registry.tenants.size(), 900u);
  registry.revision = 18446744073709551615ull;
  EXPECT_EQ(registry_with_new_tenant(registry, "M2").error().text, "Registry-Revision ist erschoepft");
}

TEST(CreationPlatform, AFolderRenameNeverReplaces) {
  test::TempDir temp;
  fs::create_directories(temp / "from");
  fs::create_directories(temp / "to");
  const auto refused = platform::rename_folder_no_replace(temp / "from", temp / "to");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, platform::kErrorAlreadyExists);
  EXPECT_TRUE(fs::exists(temp / "from"));
  ASSERT_TRUE(platform::rename_folder_no_replace(temp / "from", temp / "moved"));
  EXPECT_TRUE(fs::exists(temp / "moved"));
}

#ifndef _WIN32
TEST(CreationPlatform, AChildRunsWithTheChangedEnvironmentAndIsEndedAtItsLimit) {
  test::TempDir temp;
  const auto out = temp / "out.txt";
  const test::ScopedEnv removed{"BELVANTO_TEST_REMOVED", "still here"};
  const auto end = platform::run_child_and_wait(
      {"/bin/sh",
       {"-c", "printf '%s|%s' \"$BELVANTO_TEST_SET\" \"${BELVANTO_TEST_REMOVED-unset}\" > \"$1\"; exit 7", "sh",
        platform::path_to_utf8(out)},
       {{"BELVANTO_TEST_SET", "gesetzt"}, {"BELVANTO_TEST_REMOVED", std::nullopt}}},
      std::chrono::seconds(30));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(end->exit_code, 7u);
  EXPECT_EQ(test::read_file(out), "gesetzt|unset");

  const auto slow = platform::run_child_and_wait({"/bin/sleep", {"30"}, {}}, std::chrono::milliseconds(200));
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timed_out);
}
#endif

TEST(InstallationLock, AWaitEndsAtItsLimitWithAText) {
  test::TempDir temp;
  test::write_file(temp / "coordination.lock", std::string(1, '\0'));
  auto holder = acquire_installation_lock(temp / "coordination.lock", true);
  ASSERT_TRUE(holder.has_value());
  const auto waiting = acquire_installation_lock(temp / "coordination.lock", false, std::chrono::milliseconds(200));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().text, "Installationssperre ist belegt; der Vorgang kann spaeter erneut gestartet werden");
}

}  // namespace
}  // namespace belvanto
