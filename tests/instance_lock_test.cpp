// Single-instance names and locks: the name rules, the probe, and what a second process sees
// while a first one holds a tenant.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "instance_control/instance_lock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/named_sync.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/param_name.h"
#include "support/unique_name.h"
#include "tenant_data_fixture.h"

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

constexpr const char* kSingleInstance = "BELVANTO_SINGLE_INSTANCE_ID";

// Prints the outcome of one attempt at a lock as a second start sees it: "held", "none" or
// "error <text>".
int print_outcome(const Result<std::optional<InstanceLock>>& lock) {
  if (!lock) {
    std::printf("error %s\n", lock.error().text.c_str());
  } else {
    std::puts(lock->has_value() ? "held" : "none");
  }
  std::fflush(stdout);
  return 0;
}

// One attempt at args[0] (a tenant id) as a second start would make it (the focus listener
// tests run it too).
BELVANTO_TEST_HELPER(acquire_tenant) { return print_outcome(acquire_tenant_instance_lock(args.at(0))); }

// One attempt at the named mutex args[0], as the start of a second process makes it (for the
// focus listener tests).
BELVANTO_TEST_HELPER(acquire_named) { return print_outcome(acquire_instance_lock(args.at(0))); }

// Holds the tenant args[0] until it is killed.
BELVANTO_TEST_HELPER(hold_tenant) {
  auto lock = acquire_tenant_instance_lock(args.at(0));
  if (!lock || !lock->has_value()) return 3;
  std::puts("held");
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  return 0;
}

std::string unique_tenant() { return "M" + test::unique_digits(); }

struct BaseNameCase {
  const char* label;
  const char* value;  // nullptr: not set
  const char* expected;
};

class BaseName : public ::testing::TestWithParam<BaseNameCase> {};

TEST_P(BaseName, TakesTheVariableUnchangedUnlessItIsBlank) {
  ScopedEnv env(kSingleInstance, GetParam().value);
  EXPECT_EQ(instance_lock_base_name(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, BaseName,
                         ::testing::Values(BaseNameCase{"unset", nullptr, "Local\\Norvane.Belvanto.v1"},
                                           BaseNameCase{"empty", "", "Local\\Norvane.Belvanto.v1"},
                                           BaseNameCase{"blanks", "   ", "Local\\Norvane.Belvanto.v1"},
                                           BaseNameCase{"blanks_around_text", " a ", " a "},
                                           BaseNameCase{"other_name", "Local\\Test.Instanz", "Local\\Test.Instanz"}),
                         test::LabelName());

TEST(BaseName, TextThatIsNotValidUnicodeGivesTheDefault) {
  ScopedEnv restore(kSingleInstance, nullptr);
  using Native = std::filesystem::path::string_type;
  // A lone surrogate in UTF-16, a stray continuation byte in UTF-8.
  const Native broken(1, static_cast<Native::value_type>(sizeof(Native::value_type) == 2 ? 0xD800 : 0x80));
  platform::env_set_native(kSingleInstance, broken);
  EXPECT_EQ(instance_lock_base_name(), "Local\\Norvane.Belvanto.v1");
  // Present, so the tenant id is still not looked at.
  EXPECT_EQ(tenant_lock_name("M0"), Result<std::string>("Local\\Norvane.Belvanto.v1"));
}

struct TenantIdCase {
  const char* label;
  std::string id;
  bool valid;
};

class TenantName : public ::testing::TestWithParam<TenantIdCase> {};

TEST_P(TenantName, FollowsTheTenantIdSyntax) {
  ScopedEnv env(kSingleInstance, nullptr);
  const auto name = tenant_instance_name(GetParam().id);
  const auto lock_name = tenant_lock_name(GetParam().id);
  if (GetParam().valid) {
    EXPECT_EQ(name, Result<std::string>("Local\\Norvane.Belvanto.v1." + GetParam().id));
    EXPECT_EQ(lock_name, name);
  } else {
    EXPECT_EQ(name, Result<std::string>(fail(kInvalidTenantId)));
    EXPECT_EQ(lock_name, name);
    const auto lock = acquire_tenant_instance_lock(GetParam().id);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().text, kInvalidTenantId);
    EXPECT_EQ(tenant_instance_running(GetParam().id), Result<bool>(fail(kInvalidTenantId)));
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, TenantName,
                         ::testing::Values(TenantIdCase{"M1", "M1", true}, TenantIdCase{"M2", "M2", true},
                                           TenantIdCase{"M10", "M10", true},
                                           TenantIdCase{"twenty_digits", "M12345678901234567890", true},
                                           TenantIdCase{"empty", "", false},
                                           TenantIdCase{"no_digits", "M", false},
                                           TenantIdCase{"zero", "M0", false},
                                           TenantIdCase{"leading_zero", "M01", false},
                                           TenantIdCase{"lower_case", "m1", false},
                                           TenantIdCase{"trailing_blank", "M1 ", false},
                                           TenantIdCase{"leading_blank", " M1", false},
                                           TenantIdCase{"letter_after_digits", "M1a", false},
                                           TenantIdCase{"double_prefix", "MM1", false},
                                           TenantIdCase{"arabic_indic_digit", "M\xD9\xA1", false}),
                         test::LabelName());

TEST(TenantLock, WithTheSingleInstanceVariableTheIdIsNotLookedAtAndTheBlanksAreKept) {
  // A name of its own in the session's namespace (a "Local\\" prefix would not be one after a blank).
  const std::string name = " Norvane.Belvanto.test.single." + test::unique_digits() + " ";
  ScopedEnv env(kSingleInstance, name.c_str());
  EXPECT_EQ(tenant_lock_name("M0"), Result<std::string>(name));
  auto lock = acquire_tenant_instance_lock("M0");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(platform::named_mutex_exists(name), Result<bool>(true));
  // Trimmed, it would be another object.
  EXPECT_EQ(platform::named_mutex_exists(name.substr(1, name.size() - 2)), Result<bool>(false));
}

TEST(TenantLock, WithAnEmptySingleInstanceVariableTheDefaultNameIsUsed) {
  ScopedEnv env(kSingleInstance, "");
  EXPECT_EQ(tenant_lock_name("M0"), Result<std::string>("Local\\Norvane.Belvanto.v1"));
  EXPECT_EQ(tenant_lock_name("kein Mandant"), Result<std::string>("Local\\Norvane.Belvanto.v1"));
}

TEST(TenantProbe, ReportsATenantThatThisProcessHoldsAndIgnoresTheSingleInstanceVariable) {
  ScopedEnv clear(kSingleInstance, nullptr);
  const std::string tenant = unique_tenant();
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(false));
  auto lock = acquire_tenant_instance_lock(tenant);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(true));

  const std::string other_tenant = unique_tenant();
  const std::string single = test::unique_object_name("single");
  ScopedEnv env(kSingleInstance, single.c_str());
  auto single_lock = acquire_tenant_instance_lock(other_tenant);
  ASSERT_TRUE(single_lock.has_value());
  ASSERT_TRUE(single_lock->has_value());
  // The lock went to the variable's name; the probe looks at the tenant's own name.
  EXPECT_EQ(tenant_instance_running(other_tenant), Result<bool>(false));
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(true));

  lock->reset();
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(false));
}

TEST(TenantLock, ASecondProcessGivesWayAndAKilledHolderFreesTheTenant) {
  ScopedEnv clear(kSingleInstance, nullptr);
  const std::string tenant = unique_tenant();
  test::Child holder = test::Child::helper("hold_tenant", {tenant});
  ASSERT_TRUE(test::wait_until([&] { return holder.output().find("held") != std::string::npos; }, 20s))
      << holder.errors();
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(true));

  const auto second = test::run_process(platform::executable_path(), {"--helper", "acquire_tenant", tenant});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(test::first_line(second.out), "none");

  holder.kill();
  ASSERT_TRUE(holder.wait_for(20s).has_value());
  EXPECT_TRUE(test::wait_until([&] { return tenant_instance_running(tenant) == Result<bool>(false); }, 20s));
  const auto next = test::run_process(platform::executable_path(), {"--helper", "acquire_tenant", tenant});
  EXPECT_EQ(test::first_line(next.out), "held");
}

// A mutex that cannot be created ends the start as a failed start the user sees: the error box
// and the start-failure line, exit code 1. The runtime folder that holds the Linux named
// mutexes is made unusable by pointing XDG_RUNTIME_DIR at a plain file.
struct LockFailureCase {
  const char* label;
  bool broken_isolated_context;  // the fallback start of tenant M1 takes the tenant lock
  bool tenant_folder;            // the folder of M1 exists and receives the log line
};

const LockFailureCase kLockFailureCases[] = {
    {"selector lock", false, true},
    {"tenant lock of the fallback start", true, true},
    {"selector lock, no tenant folder", false, false},
};

TEST(InstanceLockFailure, IsAStartFailureWithBoxLogLineAndExitCodeOne) {
#ifdef _WIN32
  GTEST_SKIP() << "the runtime folder of the named mutexes exists only on Linux; CreateMutexW has no such folder";
#endif
  for (const auto& c : kLockFailureCases) {
    SCOPED_TRACE(c.label);
    test::TenantDataRoot data;
    if (c.tenant_folder) data.make_tenant_folder("M1");
    test::write_file(data.temp() / "not-a-folder", "x");
    ScopedEnv runtime("XDG_RUNTIME_DIR", platform::path_to_utf8(data.temp() / "not-a-folder").c_str());
    const std::string box_log = platform::path_to_utf8(data.temp() / "boxes.log");
    ScopedEnv boxes("BELVANTO_TEST_MESSAGE_BOX_LOG", box_log.c_str());
    ScopedEnv answer("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
    ScopedEnv home("BELVANTO_HOME", c.broken_isolated_context ? "no-context" : nullptr);
    const auto before = test::snapshot_tree(data.root());

    const auto run = test::run_process(test::shell_executable(), {});

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(kInstanceLockNotCreated), std::string::npos) << run.err;
    const std::string shown = test::read_file(data.temp() / "boxes.log");
    const auto box = nlohmann::json::parse(shown.substr(0, shown.find('\n')), nullptr, false);
    ASSERT_TRUE(box.is_object()) << shown;
    EXPECT_EQ(box["caption"], "Belvanto \u2013 Startfehler");
    EXPECT_EQ(box["flags"], 0x10);
    const std::string line = std::string("Start fehlgeschlagen (Instanzsperre): ") + kInstanceLockNotCreated;
    EXPECT_NE(box["text"].get<std::string>().find(line), std::string::npos) << box["text"];
    const auto log = data.tenant_folder("M1") / "Logs" / "desktop-startup.log";
    if (c.tenant_folder) {
      EXPECT_EQ(test::read_file(log), line + "\n");
    } else {
      // A failure never creates a tenant folder: the next decision would take it for tenant M1.
      EXPECT_EQ(test::snapshot_tree(data.root()), before);
    }
  }
}

// The isolated run keeps its logs in its own home: a lock that cannot be taken puts the
// start-failure line there and writes nothing into the machine's data root. Two runs with the
// same instance name and a home each find their own line, each home made on the way.
TEST(InstanceLockFailure, AnIsolatedRunWritesItsLineIntoItsOwnHome) {
#ifdef _WIN32
  GTEST_SKIP() << "the runtime folder of the named mutexes exists only on Linux; CreateMutexW has no such folder";
#endif
  test::TenantDataRoot data;
  data.make_tenant_folder("M1");
  test::write_file(data.temp() / "not-a-folder", "x");
  ScopedEnv runtime("XDG_RUNTIME_DIR", platform::path_to_utf8(data.temp() / "not-a-folder").c_str());
  const std::string box_log = platform::path_to_utf8(data.temp() / "boxes.log");
  ScopedEnv boxes("BELVANTO_TEST_MESSAGE_BOX_LOG", box_log.c_str());
  ScopedEnv answer("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  ScopedEnv port("BELVANTO_DESKTOP_PORT", "8799");
  ScopedEnv instance(kSingleInstance, "Local\\Norvane.Belvanto.build-test.sperre");
  ScopedEnv title("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (Sperre)");
  const auto before = test::snapshot_tree(data.root());
  const std::string line = std::string("Start fehlgeschlagen (Instanzsperre): ") + kInstanceLockNotCreated;

  test::TempDir first;
  test::TempDir second;
  for (const auto* run_folder : {&first, &second}) {
    const auto home = run_folder->path() / "belvanto-buildtest" / "smoke-app-data";
    SCOPED_TRACE(platform::path_to_utf8(home));
    ScopedEnv isolated_home("BELVANTO_HOME", platform::path_to_utf8(home).c_str());
    std::filesystem::remove(data.temp() / "boxes.log");

    const auto run = test::run_process(test::shell_executable(), {});

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(test::read_file(home / "Logs" / "desktop-startup.log"), line + "\n");
    const std::string shown = test::read_file(data.temp() / "boxes.log");
    const auto box = nlohmann::json::parse(shown.substr(0, shown.find('\n')), nullptr, false);
    ASSERT_TRUE(box.is_object()) << shown;
    EXPECT_NE(box["text"].get<std::string>().find("Details: " + platform::path_to_utf8(home / "Logs" / "desktop-startup.log")),
              std::string::npos)
        << box["text"];
  }
  EXPECT_EQ(test::snapshot_tree(data.root()), before);
}

}  // namespace
}  // namespace belvanto
