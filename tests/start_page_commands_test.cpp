// The start page's commands as the shell answers them: the dispatcher's routing by exact name,
// its argument checks, and the bodies of startup_state, running_tenants and
// update_tenant_metadata on a real data root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/app_configuration.h"
#include "instance_control/instance_lock.h"
#include "startup/command_dispatch.h"
#include "support/unique_name.h"
#include "tenant_data_fixture.h"
#include "tenant_management/startup_decision.h"
#include "tenant_management/startup_state_commands.h"
#include "tenant_management/tenant_metadata_command.h"

namespace belvanto {
namespace {

using nlohmann::json;
using test::TenantDataRoot;

// Records the one answer a call receives, from whichever thread gives it.
class RecordingReply : public webview::CommandReply {
 public:
  // Both answer paths go through settle, so a resolve and a reject are recorded the same way and
  // counted together.
  void resolve(json value) override { settle({true, std::move(value)}); }
  void reject(std::string error) override { settle({false, json(std::move(error))}); }

  // resolved is true for resolve and false for reject; value holds the resolved JSON, or the error
  // text wrapped as a JSON string.
  struct Answer {
    bool resolved;
    json value;
  };
  // Returns a snapshot at once, without waiting; empty means no answer has arrived yet.
  std::optional<Answer> answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  // The predicate makes this return at once if an answer is already stored, and it guards against
  // spurious wakeups; it gives an empty optional only if the timeout passes with no answer.
  std::optional<Answer> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
    return answer_;
  }
  // Counts every resolve and reject, including any after the first, so a value above 1 shows a
  // call that was answered twice.
  int answers() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  // The first answer wins and later ones only raise the count; notify_all wakes every thread
  // blocked in wait.
  void settle(Answer answer) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!answer_) answer_ = std::move(answer);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

// An application without windows; the commands under test build none.
class StateOnlyApplication : public webview::Application {
 public:
  // Refuses every exit request; none of the commands here is expected to end the application.
  bool request_exit(int) override { return false; }
  // Runs the step at once on the calling thread, so work a command posts to the UI is done before
  // dispatch returns; that is why tests read answer() straight after a dispatch without waiting.
  bool post_to_ui(std::function<void()> step) override {
    step();
    return true;
  }
  // Always true, which matches post_to_ui running each step inline.
  bool on_ui_thread() const override { return true; }

 protected:
  int run_impl() override { return 0; }
  // Every window build fails, so a command that tried to open a window would get a failure.
  Result<std::shared_ptr<webview::Window>> build_window_impl(const webview::WindowTemplate&, webview::WindowHooks) override {
    return fail("keine Fenster in diesem Test");
  }
  void exit_impl(int) override {}
};

// By default the decision has multi-tenant operation on and a selection required; every other
// field keeps its default value.
StartupDecision selection_of(std::vector<Tenant> tenants, bool multi_tenant = true, bool selection_required = true) {
  StartupDecision decision;
  decision.view.selectionRequired = selection_required;
  decision.view.tenants = std::move(tenants);
  decision.multi_tenant_active = multi_tenant;
  return decision;
}

struct Dispatched {
  bool taken;
  std::shared_ptr<RecordingReply> reply;
};

// The window defaults to "selector" because startup_state only asks for a selection in that
// window; taken reports whether the dispatcher claimed the name at all.
Dispatched dispatch(webview::Application& app, ShellState& state, const std::string& name, json args,
                    const std::string& window = "selector") {
  auto reply = std::make_shared<RecordingReply>();
  const bool taken = dispatch_ipc_command(app, state, webview::CommandCall{name, std::move(args), window, reply});
  return {taken, reply};
}

// Folders for M1 and M2 exist on the data root, while the held selection lists both; unlike the
// TenantMetadata fixture, no registry is written.
class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    data.make_tenant_folder("M1");
    data.make_tenant_folder("M2");
  }
  TenantDataRoot data;
  ShellState state{selection_of({test::listed("M1"), test::listed("M2")}), AppConfiguration{}};
  // Points into state, so tests can read the decision the dispatcher holds after a command has
  // run.
  StartupSelection* selection = &state.selection;
  StateOnlyApplication app;
};

// Matching is exact and case-sensitive: a trailing blank, one extra character or one missing
// character each leave the name untaken.
TEST_F(Dispatcher, OnlyTheExactNamesOfTheBuiltCommandsAreTaken) {
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"startup_state", true},
      {"running_tenants", true},
      {"Startup_state", false},
      {"STARTUP_STATE", false},
      {"startup_state ", false},
      {"startup_statex", false},
      {"startup_stat", false},
      {"running_tenantS", false},
      {"update_tenant_metadataX", false},
      {"update_tenant_metadat", false},
      {"", false},
      // The two long creation commands are taken as tasks (their roads: the creation tests);
      // their near-names are not.
      {"create_tenantx", false},
      {"Create_tenant", false},
      {"prepare_tenant_coordinatioN", false},
      {"prepare_tenant_coordinatio", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty object is enough for the commands taken here, so each taken name is answered with
    // a resolve.
    const auto result = dispatch(app, state, c.name, json::object());
    EXPECT_EQ(result.taken, c.taken);
    if (c.taken) {
      ASSERT_TRUE(result.reply->answer());
      EXPECT_TRUE(result.reply->answer()->resolved);
    } else {
      EXPECT_EQ(result.reply->answers(), 0) << "an untaken call is left to the layer";
    }
  }
  // A name with an embedded NUL byte is not the command either.
  EXPECT_FALSE(dispatch(app, state, std::string("startup_state\0", 14), json::object()).taken);
  // select_tenant is taken; without a text "id" it is refused before its body runs.
  const auto select = dispatch(app, state, "select_tenant", json::object());
  // select_tenant is claimed even though its argument check fails, and it answers with a
  // rejection.
  EXPECT_TRUE(select.taken);
  ASSERT_TRUE(select.reply->answer());
  EXPECT_FALSE(select.reply->answer()->resolved);
}

// The handler the start-up sequence installs, over the shell's own permission set.
TEST_F(Dispatcher, TheBridgeRefusesBuiltInCommandsAndHandsEveryOtherNameToTheDispatcher) {
  struct Case {
    const char* name;
    bool taken;
    std::optional<std::string> rejection;  // nothing: the call is answered by the command
  };
  const Case cases[] = {
      {"window:close", true, "Command window:close not allowed"},
      {"shell-integration:open", true, "Command shell-integration:open not allowed"},
      {"app:version", true, "Command app:version not allowed"},
      {"startup_state", true, std::nullopt},
      {"running_tenants", true, std::nullopt},
      // Names of no built-in group reach the dispatcher, which leaves them to the layer.
      {"elsewhere:thing", false, std::nullopt},
      {"Select_tenant", false, std::nullopt},
      {"WINDOW:close", false, std::nullopt},
  };
  // The bridge is built over the application's own permission set, and that set refuses the
  // built-in group names listed below.
  const webview::CommandHandler bridge = command_bridge(app, state, app_context().permissions);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::make_shared<RecordingReply>();
    // For built-in names, taken is true even when they are refused, because the refusal is itself
    // the answer.
    EXPECT_EQ(bridge(webview::CommandCall{c.name, json::object(), "selector", reply}), c.taken);
    if (!c.taken) {
      EXPECT_EQ(reply->answers(), 0) << "an untaken call is left to the layer";
      continue;
    }
    ASSERT_TRUE(reply->answer());
    // Exactly one answer; a refused built-in must not also reach a command body that answers
    // again.
    EXPECT_EQ(reply->answers(), 1);
    if (c.rejection) {
      EXPECT_FALSE(reply->answer()->resolved);
      // The rejection text is compared as a JSON string, because reject wraps the error text that
      // way.
      EXPECT_EQ(reply->answer()->value, json(*c.rejection));
    } else {
      EXPECT_TRUE(reply->answer()->resolved);
    }
  }
}

TEST_F(Dispatcher, StartupStateAnswersAtOnceWithAllEightKeys) {
  const auto result = dispatch(app, state, "startup_state", json::object());
  ASSERT_TRUE(result.taken);
  auto answer = result.reply->answer();
  ASSERT_TRUE(answer && answer->resolved);
  const json& view = answer->value;
  for (const char* key : {"selectionRequired", "tenants", "message", "creationTarget", "creationResume", "refreshTarget",
                          "refreshError", "canEditMetadata"}) {
    EXPECT_TRUE(view.contains(key)) << key;
  }
  // Exactly eight keys, so no extra key slips into the view beyond the list above.
  EXPECT_EQ(view.size(), 8u);
  EXPECT_EQ(view["canEditMetadata"], true);
  // M2 carries the listed default values from test::listed; its keys appear sorted by name and
  // logo is an explicit null.
  EXPECT_EQ(view["tenants"][1], (json{{"color", "#112233"}, {"id", "M2"}, {"logo", nullptr}, {"name", "Mandant M2"}}));
  EXPECT_TRUE(view["message"].is_null());
}

// The selection is the selector window's: the start page of any other window, the tenant
// window's while its backend starts, is told to stay the splash; the rest of the view is the same.
TEST_F(Dispatcher, StartupStateAsksForTheSelectionInTheSelectorWindowOnly) {
  const auto in_selector = dispatch(app, state, "startup_state", json::object(), "selector").reply->answer();
  ASSERT_TRUE(in_selector && in_selector->resolved);
  EXPECT_EQ(in_selector->value["selectionRequired"], true);
  for (const char* window : {"main", "local-popup-1"}) {
    SCOPED_TRACE(window);
    const auto elsewhere = dispatch(app, state, "startup_state", json::object(), window).reply->answer();
    ASSERT_TRUE(elsewhere && elsewhere->resolved);
    EXPECT_EQ(elsewhere->value["selectionRequired"], false);
    // Once selectionRequired is set back to true, the view from another window must equal the
    // selector's view field for field.
    json rest = elsewhere->value;
    rest["selectionRequired"] = true;
    EXPECT_EQ(rest, in_selector->value);
  }
}

TEST_F(Dispatcher, UnreadableArgumentsRefuseTheCallBeforeTheBodyRuns) {
  struct Case {
    const char* label;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"colour missing", {{"id", "M2"}, {"name", "Neu"}}, "invalid args `color` for command `update_tenant_metadata`: expected a string"},
      {"numeric id", {{"id", 2}, {"name", "Neu"}, {"color", "#ABCDEF"}}, "invalid args `id` for command `update_tenant_metadata`: expected a string"},
      {"null name", {{"id", "M2"}, {"name", nullptr}, {"color", "#ABCDEF"}}, "invalid args `name` for command `update_tenant_metadata`: expected a string"},
      {"first unreadable wins", {{"id", true}, {"color", 5}}, "invalid args `id` for command `update_tenant_metadata`: expected a string"},
      {"arguments not an object", json::array({"M2", "Neu", "#ABCDEF"}), "invalid args `id` for command `update_tenant_metadata`: expected a string"},
  };
  // A tree snapshot is taken before the calls so the check after the loop proves that no refused
  // call wrote to disk.
  const std::string before = test::snapshot_tree(data.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = dispatch(app, state, "update_tenant_metadata", c.args);
    ASSERT_TRUE(result.taken);
    auto answer = result.reply->answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // Only the first unreadable argument is named: with id true and color 5, the error is about
    // id; a JSON array has no "id" either, so id is reported.
    EXPECT_EQ(answer->value, c.error);
  }
  EXPECT_EQ(test::snapshot_tree(data.root()), before) << "nothing may be written";
  // The held list still shows M2's listed name, so the refusal happened before the body touched
  // the selection.
  EXPECT_EQ(selection->with([](StartupDecision& d) { return d.view.tenants[1].name; }).value(), "Mandant M2");
}

TEST_F(Dispatcher, TheBodysAnswerReachesThePageUnchanged) {
  struct Case {
    const char* label;
    json args;
    bool resolved;
    json value;
  };
  // The body uppercases the colour, so "#a1b2c3" comes back as "#A1B2C3"; a refusal's text reaches
  // the page as a JSON string.
  const Case cases[] = {
      {"saved", {{"id", "M2"}, {"name", "Kanzlei Süd"}, {"color", "#a1b2c3"}}, true,
       json{{"id", "M2"}, {"name", "Kanzlei Süd"}, {"color", "#A1B2C3"}, {"logo", nullptr}}},
      {"not listed", {{"id", "M7"}, {"name", "X"}, {"color", "#000000"}}, false, json("Mandant ist nicht freigegeben")},
      {"bad colour", {{"id", "M2"}, {"name", "X"}, {"color", "blau"}}, false,
       json("Mandantenfarbe muss ein sechsstelliger HEX-Wert sein")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = dispatch(app, state, "update_tenant_metadata", c.args);
    ASSERT_TRUE(result.taken);
    auto answer = result.reply->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->resolved, c.resolved);
    EXPECT_EQ(answer->value, c.value);
  }
}

TEST(CommandTasks, ALongCommandAnswersFromItsOwnThreadWhileTheCallerGoesOn) {
  StateOnlyApplication app;
  auto reply = std::make_shared<RecordingReply>();
  std::mutex gate;
  // The gate is locked before the task starts, so the body blocks at its lock_guard until
  // hold.unlock below.
  std::unique_lock hold(gate);
  std::atomic<bool> body_ran{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  // run_command_as_task returns "taken" without waiting for the body, which cannot finish until
  // the gate opens.
  const bool taken = run_command_as_task(app, webview::CommandCall{"long", json{{"n", 2}}, "selector", reply},
                                         [&](webview::Application&, const webview::CommandCall& call) {
                                           std::lock_guard wait_for_test(gate);
                                           // Recorded inside the body to show that it ran on a
                                           // thread other than the test's own.
                                           other_thread = std::this_thread::get_id() != caller;
                                           body_ran = true;
                                           // With n = 2 the body resolves to 2 * 21 = 42, the
                                           // value checked below.
                                           call.reply->resolve(call.args["n"].get<int>() * 21);
                                         });
  ASSERT_TRUE(taken);
  // The body waits for the gate, so the caller got its answer "taken" before any result.
  EXPECT_FALSE(reply->answer().has_value());
  hold.unlock();
  // Ten seconds is an upper bound on the wait; wait returns as soon as the task thread resolves.
  auto answer = reply->wait(std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->value, 42);
  EXPECT_TRUE(other_thread.load());
}

TEST(StartupState, SendsTheViewWithEveryKeyAndTheEditFlag) {
  // The fallback decision asks for no selection and does not allow editing, and its message is the
  // isolated-context notice.
  StartupDecision isolated = fallback_startup_decision(std::string(kIsolatedContextNotice));
  StartupSelection selection(isolated);
  const json answer = startup_state(selection);
  EXPECT_EQ(answer["selectionRequired"], false);
  EXPECT_EQ(answer["canEditMetadata"], false);
  EXPECT_EQ(answer["message"], kIsolatedContextNotice);
  EXPECT_TRUE(answer["refreshError"].is_null());
  // Keys in byte order of their names.
  EXPECT_EQ(answer.dump().substr(0, 20), "{\"canEditMetadata\":f");

  // The Tenant fields are, in order, id, name, colour and an optional logo.
  StartupDecision multi = selection_of({Tenant{"M1", "Eins", "#005EA8", std::string("logo.png")}});
  // creationTarget is passed through into the view as it is.
  multi.view.creationTarget = "M2";
  StartupSelection held(multi);
  const json listed = startup_state(held);
  EXPECT_EQ(listed["canEditMetadata"], true);
  EXPECT_EQ(listed["creationTarget"], "M2");
  EXPECT_EQ(listed["tenants"][0]["logo"], "logo.png");
}

// A throw inside with() damages the selection's lock; startup_state then throws, while the other
// two commands return the damaged-lock text as an error.
TEST(StartupState, ADamagedSelectionLockIsAFatalError) {
  StartupSelection selection(selection_of({}));
  // static_cast<void> discards the result, since only the throw matters here.
  EXPECT_ANY_THROW(static_cast<void>(selection.with([](StartupDecision&) -> int { throw std::runtime_error("x"); })));
  EXPECT_THROW(startup_state(selection), std::runtime_error);
  auto running = running_tenants(selection);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text, "Auswahl-Sperre ist beschaedigt");
  auto updated = update_tenant_metadata(selection, "M1", "Name", "#000000");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text, "Auswahl-Sperre ist beschaedigt");
}

// unique_digits gives ids of their own, so the instance locks taken here do not collide with other
// tests or runs.
TEST(RunningTenants, ListsTheHeldTenantsInListOrderWhoeverHoldsThem) {
  const std::string first = "M" + test::unique_digits();
  const std::string second = "M" + test::unique_digits();
  const std::string third = "M" + test::unique_digits();
  StartupSelection selection(selection_of({test::listed(first), test::listed(second), test::listed(third)}));

  auto none = running_tenants(selection);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Taken in the opposite order of the list: the answer still follows the list.
  auto third_lock = acquire_tenant_instance_lock(third);
  ASSERT_TRUE(third_lock && *third_lock);
  auto first_lock = acquire_tenant_instance_lock(first);
  ASSERT_TRUE(first_lock && *first_lock);
  auto held = running_tenants(selection);
  ASSERT_TRUE(held);
  // The result follows the order of the list, first and then third, even though third was locked
  // first; second is not held and is left out.
  EXPECT_EQ(*held, (std::vector<std::string>{first, third}));

  // Outside multi-tenant operation nothing is probed.
  StartupSelection single(selection_of({test::listed(first)}, false, false));
  auto empty = running_tenants(single);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// first is held, but the probe of "M01" fails with the invalid-id text; the whole answer is that
// error, not a partial list that holds first.
TEST(RunningTenants, AProbeThatFailsEndsTheWalkWithItsText) {
  const std::string first = "M" + test::unique_digits();
  auto lock = acquire_tenant_instance_lock(first);
  ASSERT_TRUE(lock && *lock);
  StartupSelection selection(selection_of({test::listed(first), test::listed("M01"), test::listed("M3")}));
  auto answer = running_tenants(selection);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Ungueltige Mandanten-ID");
}

// Unlike the Dispatcher fixture, this one also writes a registry listing M1 and M2, so
// decide_startup sees a valid list.
class TenantMetadata : public testing::Test {
 protected:
  void SetUp() override {
    data.make_tenant_folder("M1");
    data.make_tenant_folder("M2");
    data.write_registry({test::listed("M1"), test::listed("M2")});
  }
  TenantDataRoot data;
};

TEST_F(TenantMetadata, WritesTheDisplayRecordAndReplacesTheListedTenant) {
  StartupSelection selection(decide_startup());
  auto saved = update_tenant_metadata(selection, "M2", "Kanzlei Nord", "#abcdef");
  ASSERT_TRUE(saved) << saved.error().text;
  // The colour is stored uppercased and the logo stays empty.
  EXPECT_EQ(*saved, (Tenant{"M2", "Kanzlei Nord", "#ABCDEF", std::nullopt}));
  // The new name and colour are written to the tenant's display record file in its folder.
  EXPECT_EQ(test::read_file(data.tenant_folder("M2") / "tenant-display.v1.json"),
            test::display_json("M2", "Kanzlei Nord", "#ABCDEF"));
  // The registry keeps the listed values; the held list and a fresh decision show the new ones.
  EXPECT_EQ(test::read_file(data.registry_path()), test::registry_json({test::listed("M1"), test::listed("M2")}));
  const json state = startup_state(selection);
  EXPECT_EQ(state["tenants"][1]["name"], "Kanzlei Nord");
  EXPECT_EQ(state["tenants"][1]["color"], "#ABCDEF");
  // A fresh decision reads the display record, so it shows the new name even though the registry
  // is unchanged.
  EXPECT_EQ(decide_startup().view.tenants[1].name, "Kanzlei Nord");
}

TEST_F(TenantMetadata, RefusalsLeaveFilesAndListAsTheyWere) {
  struct Case {
    const char* label;
    StartupDecision decision;
    std::string id;
    std::string name;
    std::string color;
    const char* error;
  };
  // The first case shows the name is checked before the editing flag: with editing off, a leading
  // blank still yields the name error.
  const Case cases[] = {
      {"leading blank, even where editing is off", fallback_startup_decision(std::nullopt), "M1", " Nord", "#000000",
       "Mandantenname muss 1 bis 80 Zeichen ohne Steuerzeichen enthalten"},
      {"editing off", fallback_startup_decision(std::nullopt), "M1", "Nord", "#000000", "Mandantenbearbeitung ist nicht aktiv"},
      {"no selection required", selection_of({test::listed("M1")}, true, false), "M1", "Nord", "#000000",
       "Mandantenbearbeitung ist nicht aktiv"},
      {"id in another case", selection_of({test::listed("M1")}), "m1", "Nord", "#000000", "Mandant ist nicht freigegeben"},
      {"id not listed though its folder exists", selection_of({test::listed("M1")}), "M2", "Nord", "#000000",
       "Mandant ist nicht freigegeben"},
  };
  const std::string before = test::snapshot_tree(data.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case holds its own selection, built from that case's decision.
    StartupSelection selection(c.decision);
    auto answer = update_tenant_metadata(selection, c.id, c.name, c.color);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, c.error);
    // The whole held decision must equal the one given, so a refusal changes no field.
    EXPECT_EQ(selection.with([](StartupDecision& d) { return d; }).value(), c.decision);
  }
  // A single snapshot over all cases shows that no refusal wrote any file.
  EXPECT_EQ(test::snapshot_tree(data.root()), before);
}

TEST_F(TenantMetadata, AFailedSaveKeepsTheOldEntry) {
  // The tenant's folder is gone: the save cannot write and the list keeps the old values.
  StartupSelection selection(selection_of({test::listed("M1"), test::listed("M3")}));
  auto answer = update_tenant_metadata(selection, "M3", "Neu", "#000000");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().text.empty());
  // Index 1 is M3, which still has its listed values after the failed save.
  EXPECT_EQ(selection.with([](StartupDecision& d) { return d.view.tenants[1]; }).value(), test::listed("M3"));
}

}  // namespace
}  // namespace belvanto
