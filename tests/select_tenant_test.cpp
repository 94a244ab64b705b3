// The tenant selection command: its refusals, the window it builds, the backend it starts, and
// two selections in flight at once.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>

#include "context/app_configuration.h"
#include "instance_control/running_backend.h"
#include "main_road_fixture.h"
#include "platform/user_folders.h"
#include "records/data_root.h"
#include "startup/select_tenant.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

using namespace std::chrono_literals;

// Tenant mutexes are session-wide (under Wine shared by every test process of the prefix), so
// each test takes tenant numbers no other test uses at the same time.
std::string unique_tenant_id() {
  static std::random_device rd;
  return "M" + std::to_string(2 + rd() % 4000000000u);
}

struct SelectFixture : ::testing::Test {
  test::MainRoadEnvironment env;
  test::BoxRecorder boxes;
  const Tenant first{unique_tenant_id(), "Erster", "#005EA8", std::nullopt};
  const Tenant second{unique_tenant_id(), "Buchhaltung", "#123456", std::nullopt};
  const std::string one = first.id;
  const std::string two = second.id;
  // Before the application: its tasks and windows hold on to the state until it ends.
  ShellState state{test::selector_decision({first, second}), app_context()};
  test::FakeApplication app;

  SelectFixture() {
    fs::create_directories(*tenant_root_path(one));
    fs::create_directories(*tenant_root_path(two));
  }
};

TEST_F(SelectFixture, RefusalsTouchNoLockAndBuildNoWindow) {
  EXPECT_EQ(select_tenant(app, state, "m2").error().text, "Mandant ist nicht freigegeben");
  EXPECT_EQ(select_tenant(app, state, "M3").error().text, "Mandant ist nicht freigegeben");
  EXPECT_FALSE(*tenant_instance_running(two));

  webview::WindowTemplate tpl;
  tpl.label = "main";
  ASSERT_TRUE(app.build_window(tpl, {}));
  EXPECT_EQ(select_tenant(app, state, two).error().text, "Ein Mandantenstart laeuft bereits");
  EXPECT_FALSE(*tenant_instance_running(two));
  EXPECT_EQ(app.built_labels(), std::vector<std::string>{"main"});

  (void)state.selection.with([](StartupDecision& d) { d.view.selectionRequired = false; });
  EXPECT_EQ(select_tenant(app, state, two).error().text, "Mandantenauswahl ist nicht aktiv");

  try {
    (void)state.selection.with([](StartupDecision&) -> int { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(select_tenant(app, state, two).error().text, "Auswahl-Sperre ist beschaedigt");
  EXPECT_FALSE(app.exit_code().has_value());
}

TEST_F(SelectFixture, ATenantOpenElsewhereIsBroughtToTheFrontAndThisProcessEnds) {
  auto elsewhere = acquire_tenant_instance_lock(two);
  ASSERT_TRUE(elsewhere && elsewhere->has_value());
  EXPECT_TRUE(select_tenant(app, state, two));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(app.built_labels().empty());
}

TEST_F(SelectFixture, ATenantStartsInAWindowOfItsOwn) {
  ASSERT_TRUE(select_tenant(app, state, two));
  const auto main = app.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->window_template().title, "Belvanto \u2013 " + two + " \u2013 Buchhaltung");
  EXPECT_EQ(main->window_template().url, "index.html");
  // The user's roaming folder: XDG_DATA_HOME (set by the fixture) on Linux, the known folder on
  // Windows.
  const auto roaming = platform::roaming_app_data_folder();
  ASSERT_TRUE(roaming);
  EXPECT_EQ(main->window_template().data_folder, *roaming / "de.norvane.belvanto" / "tenants" / two);
#ifndef _WIN32
  EXPECT_EQ(*roaming, fs::path(env.temp / "userdata"));
#endif
  EXPECT_TRUE(*tenant_instance_running(two));
  EXPECT_FALSE(app.exit_code().has_value());
  ASSERT_TRUE(test::wait_for_hand_over(app));
  const auto instance = active_instance(state.backend.active);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->tenant_id, two);
  EXPECT_NE(instance->port, 0);
  stop_backend(state.backend);
}

TEST_F(SelectFixture, AFailedLaunchUndoesItsWindowAndFreesTheTenant) {
  test::ScopedEnv mode("BELVANTO_DOUBLE_MODE", nullptr);
  // The tenant's folder is missing: the launch cannot resolve its home.
  fs::remove_all(*tenant_root_path(two));
  // Chosen in the selector, which stays open.
  webview::WindowTemplate selector;
  selector.label = "selector";
  ASSERT_TRUE(app.build_window(selector, {}));
  const auto answer = select_tenant(app, state, two);
  app.drain();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Mandantenroot ist nicht erreichbar");
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_FALSE(*tenant_instance_running(two));
  EXPECT_TRUE(test::backend_record_empty(state));
  // The same tenant can be chosen again.
  fs::create_directories(*tenant_root_path(two));
  ASSERT_TRUE(select_tenant(app, state, two));
  ASSERT_TRUE(test::wait_for_hand_over(app));
  stop_backend(state.backend);
}

// A double click, or two tenants in quick succession: the second selection may never stop the
// first one's backend or destroy its window.
TEST_F(SelectFixture, TwoSelectionsInFlightLeaveTheFirstStartIntact) {
  auto call_one = std::async(std::launch::async, [&] { return select_tenant(app, state, one); });
  auto call_two = std::async(std::launch::async, [&] { return select_tenant(app, state, two); });
  const Status first = call_one.get();
  const Status second = call_two.get();
  ASSERT_NE(first.has_value(), second.has_value());
  const Status& refused = first ? second : first;
  EXPECT_EQ(refused.error().text, "Ein Mandantenstart laeuft bereits");
  const std::string winner = first ? one : two;
  const std::string loser = first ? two : one;

  ASSERT_NE(app.window("main"), nullptr);
  EXPECT_FALSE(app.window("main")->destroyed());
  EXPECT_FALSE(test::backend_record_empty(state));
  EXPECT_TRUE(*tenant_instance_running(winner));
  EXPECT_FALSE(*tenant_instance_running(loser));
  ASSERT_TRUE(test::wait_for_hand_over(app));
  const auto instance = active_instance(state.backend.active);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->tenant_id, winner);
  EXPECT_TRUE(platform::process_alive(instance->pid));
  stop_backend(state.backend);
}

}  // namespace
}  // namespace belvanto
