// The exit road: the run-event callback with the backup dialogue against the stand-in backend,
// the close completion's three ways, and the navigation actions of the backend's pages.
#include <gtest/gtest.h>

#include "backend_double_fixture.h"
#include "backend_supervision/backend_http.h"
#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "main_road_fixture.h"
#include "platform/relaunch.h"
#include "web_transport/app_origin.h"
#include "window_host/main_navigation.h"
#include "window_host/run_events.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using platform::kIdCancel;
using platform::kIdOk;

// Appended after the pending reason in the first backup question. With an empty reason it is the
// whole text.
constexpr const char* kQuestionTail = "\n\nVor dem Beenden wird die Datenbank gesichert und geprüft.";

// Lists the logged requests under /internal/desktop/ as "METHOD path" in log order, the form the
// kStatus, kBackup and kSkip constants use.
std::vector<std::string> desktop_paths(const fs::path& log) {
  std::vector<std::string> paths;
  for (const auto& line : test::read_request_log(log)) {
    if (line.contains("path") && line["path"].get<std::string>().starts_with("/internal/desktop/")) {
      paths.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>());
    }
  }
  return paths;
}

// One close dialogue: the double's status body and mode, the box answers in turn, and the boxes,
// requests and exit the test then expects.
struct DialogueCase {
  const char* name;
  const char* status;  // body of the status answer
  const char* mode;    // misbehaviour of the backend
  std::vector<int> answers;
  std::vector<std::string> boxes;  // "<caption>|<text>"
  std::vector<std::string> requests;
  bool closes;
};

const std::string kStatus = "GET /internal/desktop/backup-status";
const std::string kBackup = "POST /internal/desktop/backup-before-exit";
const std::string kSkip = "POST /internal/desktop/backup-skip";
// The caption with its separator. The expected box strings join caption and text with "|", as in
// the test body.
const std::string kBackupQ = "Belvanto – Datensicherung|";
const std::string kSkipQ =
    "Belvanto – Backup überspringen|Backup bis zur nächsten Fälligkeit überspringen?\n\nDie App fragt erst im nächsten "
    "Kalendermonat oder nach weiteren 20 finalisierten Rechnungen erneut. Das Überspringen wird protokolliert.";

// Waits for the dialogue off the UI thread and for the outcome it handed to the UI thread.
void finish(test::FakeApplication& app, const CloseDialogue& dialogue) {
  // Drains posted UI work on each poll, because the dialogue hands its outcome to the UI thread.
  // The last drain runs whatever was posted as the dialogue ended.
  EXPECT_TRUE(test::wait_until(
      [&] {
        app.drain();
        return !dialogue.running();
      },
      30s));
  app.drain();
}

class BackupDialogue : public ::testing::TestWithParam<DialogueCase> {
 protected:
  test::MainRoadEnvironment env;
  // No relaunch in these cases: the close completion ends the process.
  test::ScopedEnv single{"BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.v1.dialogue-test"};
  test::BoxRecorder boxes;
  ShellState state{test::selector_decision({}), {}};
  test::FakeApplication app;
  test::TempDir dir;
};

TEST_P(BackupDialogue, AsksTheBackendAndTheUser) {
  const DialogueCase& c = GetParam();
  test::EnvChanges extra;
  if (c.status != nullptr) extra.push_back({"BELVANTO_DOUBLE_BACKUP_STATUS", c.status});
  if (c.mode != nullptr) extra.push_back({"BELVANTO_DOUBLE_MODE", c.mode});
  auto backend = test::start_double(dir, extra);
  ASSERT_TRUE(backend);
  test::store_instance(state, backend->instance);
  boxes.answer(c.answers);

  webview::RunEvent event(webview::RunEventKind::window_close_requested, "main", std::nullopt);
  CloseDialogue dialogue;
  on_run_event(app, state, event, dialogue);

  // The close is held back while the dialogue asks. Whether the app ends is seen only after
  // finish().
  EXPECT_TRUE(event.held_back());
  finish(app, dialogue);
  std::vector<std::string> shown;
  for (const auto& box : boxes.shown()) shown.push_back(box.caption + "|" + box.text);
  EXPECT_EQ(shown, c.boxes);
  EXPECT_EQ(desktop_paths(backend->log), c.requests);
  // An exit code of 0 when the answers let the window close, and none when it stays open.
  EXPECT_EQ(app.exit_code(), c.closes ? std::optional<int>(0) : std::nullopt);
}

// Only a JSON boolean true for "pending" counts as due. "true", 1, an array or text that is not
// JSON close at once after the status request. Without pending_reason the question says a backup
// is due, and an empty reason leaves only the tail. Cancelling the backup question brings the skip
// question. A failed or unconfirmed backup or skip shows an error box and keeps the app open.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupDialogue,
    ::testing::Values(
        DialogueCase{"NothingDue", R"({"pending":false})", nullptr, {}, {}, {kStatus}, true},
        DialogueCase{"PendingAsText", R"({"pending":"true"})", nullptr, {}, {}, {kStatus}, true},
        DialogueCase{"PendingAsNumber", R"({"pending":1})", nullptr, {}, {}, {kStatus}, true},
        DialogueCase{"StatusArray", R"([true])", nullptr, {}, {}, {kStatus}, true},
        DialogueCase{"StatusNotJson", "kaputt", nullptr, {}, {}, {kStatus}, true},
        DialogueCase{"BackupChosen",
                     R"({"pending":true})",
                     nullptr,
                     {kIdOk, kIdOk},
                     {kBackupQ + "Eine Datensicherung ist fällig." + kQuestionTail,
                      kBackupQ + "Das Backup wurde erfolgreich erstellt und geprüft.\n\nDie App wird jetzt beendet."},
                     {kStatus, kBackup},
                     true},
        DialogueCase{"SkipChosenWithEmptyReason",
                     R"({"pending":true,"pending_reason":""})",
                     nullptr,
                     {kIdCancel, kIdOk, kIdOk},
                     {kBackupQ + kQuestionTail, kSkipQ,
                      kBackupQ + "Das Backup wurde bis zur nächsten Fälligkeit übersprungen und im Backup-Log "
                                 "protokolliert.\n\nDie App wird jetzt beendet."},
                     {kStatus, kSkip},
                     true},
        DialogueCase{"BothRefused",
                     R"({"pending":true,"pending_reason":"Monatsende."})",
                     nullptr,
                     {kIdCancel, kIdCancel},
                     {kBackupQ + "Monatsende." + kQuestionTail, kSkipQ},
                     {kStatus},
                     false},
        DialogueCase{"BackupFails",
                     R"({"pending":true,"pending_reason":"Monatsende."})",
                     "backup-fail",
                     {kIdOk},
                     {kBackupQ + "Monatsende." + kQuestionTail,
                      kBackupQ + "Das Backup ist fehlgeschlagen.\n\nBackup-Dienst meldet HTTP 500\n\nDie App bleibt "
                                 "geöffnet."},
                     {kStatus, kBackup},
                     false},
        DialogueCase{"BackupUnconfirmed",
                     R"({"pending":true,"pending_reason":"Monatsende."})",
                     "backup-unconfirmed",
                     {kIdOk},
                     {kBackupQ + "Monatsende." + kQuestionTail,
                      kBackupQ + "Das Backup ist fehlgeschlagen.\n\nDas Datenbank-Backup wurde nicht bestätigt.\n\nDie "
                                 "App bleibt geöffnet."},
                     {kStatus, kBackup},
                     false},
        DialogueCase{"SkipUnconfirmed",
                     R"({"pending":true,"pending_reason":"Monatsende."})",
                     "backup-unconfirmed",
                     {kIdCancel, kIdOk},
                     {kBackupQ + "Monatsende." + kQuestionTail, kSkipQ,
                      kBackupQ + "Das Überspringen konnte nicht gespeichert werden.\n\nDas Überspringen wurde nicht "
                                 "bestätigt.\n\nDie App bleibt geöffnet."},
                     {kStatus, kSkip},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunEvents, OnlyMainAndSelectorAreHeldBackAndExitsStopTheBackend) {
  test::MainRoadEnvironment env;
  test::ScopedEnv single("BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.v1.run-event-test");
  test::BoxRecorder boxes;
  ShellState state{test::selector_decision({}), {}};
  test::FakeApplication app;

  CloseDialogue dialogue;

  // A popup's close is not held back. Nothing is asked for it.
  webview::RunEvent popup(webview::RunEventKind::window_close_requested, "local-popup-1", std::nullopt);
  on_run_event(app, state, popup, dialogue);
  EXPECT_FALSE(popup.held_back());
  // A destroyed "main" alone does not end the application.
  webview::RunEvent destroyed(webview::RunEventKind::window_destroyed, "main", std::nullopt);
  on_run_event(app, state, destroyed, dialogue);
  EXPECT_FALSE(app.exit_code().has_value());

  // Without an active backend a close goes straight to the completion.
  webview::RunEvent close(webview::RunEventKind::window_close_requested, "selector", std::nullopt);
  // The selector's close is held back like main's, but with no backend instance it completes at
  // once: exit 0 and no box.
  on_run_event(app, state, close, dialogue);
  EXPECT_TRUE(close.held_back());
  finish(app, dialogue);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(boxes.shown().empty());

  // A backend child in the record: an exit request ends it without any dialogue.
  platform::SpawnRequest request;
  // A real child of the double, started suspended, is placed in the state's child slot. The exit
  // request must end it and empty the backend record without a dialogue.
  request.program = test::backend_double_executable();
  request.arguments = {"--port", "0"};
  auto child = platform::spawn_suspended(request);
  ASSERT_TRUE(child);
  const auto pid = child->pid;
  (void)state.backend.process.child.with([&](auto& slot) { slot = std::move(*child); });
  webview::RunEvent exit(webview::RunEventKind::exit_requested, "", 0);
  on_run_event(app, state, exit, dialogue);
  EXPECT_FALSE(exit.held_back());
  EXPECT_TRUE(test::backend_record_empty(state));
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_TRUE(boxes.shown().empty());
}

// The dialogue waits on the backend off the UI thread, one at a time, and the application's end
// cuts it short.
class SlowBackupDialogue : public ::testing::Test {
 protected:
  // The double is started in the member initialiser below. The ASSERT here stops each test when it
  // failed to start.
  void SetUp() override {
    ASSERT_TRUE(backend);
    test::store_instance(state, backend->instance);
    boxes.answer({kIdOk, kIdOk});
  }

  bool backup_asked() {
    const auto paths = desktop_paths(backend->log);
    return std::find(paths.begin(), paths.end(), kBackup) != paths.end();
  }

  test::MainRoadEnvironment env;
  test::ScopedEnv single{"BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.v1.slow-dialogue-test"};
  test::BoxRecorder boxes;
  ShellState state{test::selector_decision({}), {}};
  test::FakeApplication app;
  test::TempDir dir;
  // The slow-backup mode keeps the backup request open while the tests send further events.
  std::optional<test::RunningDouble> backend = test::start_double(
      dir, {{"BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true})"}, {"BELVANTO_DOUBLE_MODE", "backup-slow:3000"}});
  CloseDialogue dialogue;
};

// Three closes of two windows reach one dialogue. The log shows a single status and backup
// request, and exactly two boxes appear.
TEST_F(SlowBackupDialogue, ASecondCloseWhileItRunsIsHeldBackWithoutASecondDialogue) {
  for (const char* label : {"main", "selector", "main"}) {
    webview::RunEvent close(webview::RunEventKind::window_close_requested, label, std::nullopt);
    on_run_event(app, state, close, dialogue);
    EXPECT_TRUE(close.held_back()) << label;
  }
  EXPECT_TRUE(dialogue.running());
  finish(app, dialogue);
  EXPECT_EQ(desktop_paths(backend->log), (std::vector<std::string>{kStatus, kBackup}));
  EXPECT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(app.exit_code(), 0);
}

// Once the application is told to stop, the dialogue ends without its second box and without an
// exit code.
TEST_F(SlowBackupDialogue, TheApplicationsEndStopsItWithoutAFurtherBox) {
  webview::RunEvent close(webview::RunEventKind::window_close_requested, "main", std::nullopt);
  on_run_event(app, state, close, dialogue);
  ASSERT_TRUE(test::wait_until([&] { return backup_asked(); }, 10s));
  // The exit of the loop, as it comes while the backup runs: the work is told, the backend goes.
  app.request_task_stop();
  backend->child.kill();
  finish(app, dialogue);
  const auto shown = boxes.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption + "|" + shown[0].text, kBackupQ + "Eine Datensicherung ist fällig." + kQuestionTail);
  EXPECT_FALSE(app.exit_code().has_value());
}

TEST_F(SlowBackupDialogue, TheLastWindowsExitWaitsForTheDialogueOfAWindowThatWentAway) {
  // The final true marks a window already gone, as in the gone-window tests below.
  webview::RunEvent close(webview::RunEventKind::window_close_requested, "main", std::nullopt, {}, true);
  on_run_event(app, state, close, dialogue);
  // The window is gone, the last one: the exit its end asks for waits, the backend runs on.
  webview::RunEvent exit(webview::RunEventKind::exit_requested, "", std::nullopt);
  on_run_event(app, state, exit, dialogue);
  EXPECT_TRUE(exit.held_back());
  // Not ending: the dialogue goes on (an ending application would stop it without a box).
  EXPECT_FALSE(app.ending());
  // The gone window is recorded in the shared state. The gone-main test expects this cleared once
  // "main" is rebuilt.
  EXPECT_TRUE(state.window_lost.load());
  ASSERT_TRUE(test::wait_until([&] { return backup_asked(); }, 10s));
  finish(app, dialogue);
  EXPECT_EQ(desktop_paths(backend->log), (std::vector<std::string>{kStatus, kBackup}));
  EXPECT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(app.exit_code(), 0);
}

// A window that went away cannot stay open. When the user's answers would have kept it, a
// window "main" comes back on the running backend; when they let it close, the close completes.
struct GoneMainCase {
  const char* name;
  const char* mode;  // misbehaviour of the backend
  std::vector<int> answers;
  std::vector<std::string> requests;
  bool comes_back;
};

class GoneMainWindow : public ::testing::TestWithParam<GoneMainCase> {};

TEST_P(GoneMainWindow, ComesBackWhereTheAnswersKeepIt) {
  const GoneMainCase& c = GetParam();
  test::MainRoadEnvironment env;
  test::ScopedEnv single{"BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.v1.gone-main-test"};
  test::BoxRecorder boxes;
  ShellState state{test::selector_decision({}), {}};
  test::FakeApplication app;
  test::TempDir dir;
  test::EnvChanges extra{{"BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true})"}};
  // An empty mode string leaves the double's behaviour as it is.
  if (*c.mode) extra.push_back({"BELVANTO_DOUBLE_MODE", c.mode});
  auto backend = test::start_double(dir, extra);
  ASSERT_TRUE(backend);
  test::store_instance(state, backend->instance);
  boxes.answer(c.answers);
  webview::WindowTemplate tpl;
  tpl.label = "main";
  tpl.url = "index.html";
  tpl.title = "Belvanto – M1 – Erste";
  tpl.width = 1024;
  tpl.height = 700;
  const webview::WindowPlace place{40, 60, 1030, 760};
  // The recipe from which a gone "main" is rebuilt: its template, and the place checked on the
  // rebuilt window.
  ASSERT_TRUE(state.main_recipe.with([&](std::optional<MainWindowRecipe>& slot) {
    slot = MainWindowRecipe{tpl, {}, {}, place};
  }));
  CloseDialogue dialogue;
  webview::RunEvent gone(webview::RunEventKind::window_close_requested, "main", std::nullopt, {}, true);
  on_run_event(app, state, gone, dialogue);
  EXPECT_TRUE(gone.held_back());
  finish(app, dialogue);
  EXPECT_EQ(desktop_paths(backend->log), c.requests);
  if (!c.comes_back) {
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(app.window("main"), nullptr);
    return;
  }
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_FALSE(app.ending());
  // The rebuilt window must carry the recipe's title, size, place and data folder. It must also
  // have been told to navigate to the tenant's /logout, show and focus.
  const auto main = app.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->destroyed());
  const webview::WindowTemplate& built = main->window_template();
  EXPECT_EQ(built.title, tpl.title);
  EXPECT_EQ(built.width, tpl.width);
  EXPECT_EQ(built.height, tpl.height);
  EXPECT_EQ(built.place, std::optional<webview::WindowPlace>(place));
  EXPECT_EQ(built.data_folder, tpl.data_folder);
  const auto commands = main->commands();
  const std::string address = tenant_app_origin(backend->instance.tenant_id) + "/logout";
  EXPECT_NE(std::find(commands.begin(), commands.end(), "navigate " + address), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "show"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "focus"), commands.end());
  EXPECT_FALSE(state.window_lost.load());
  // The backend runs on: it still answers.
  EXPECT_TRUE(backend_health_ok(backend->instance));
}

// If both questions are refused, or the backup fails, the window would have stayed, so "main"
// comes back. The second OK in BackupFails acknowledges the failure box. A done backup or skip
// lets the close complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoneMainWindow,
    ::testing::Values(GoneMainCase{"BothRefused", "", {kIdCancel, kIdCancel}, {kStatus}, true},
                      GoneMainCase{"BackupFails", "backup-fail", {kIdOk, kIdOk}, {kStatus, kBackup}, true},
                      GoneMainCase{"BackupDone", "", {kIdOk, kIdOk}, {kStatus, kBackup}, false},
                      GoneMainCase{"SkipDone", "", {kIdCancel, kIdOk, kIdOk}, {kStatus, kSkip}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a way to build it again (no recipe: the window was never the tenant's), the close of a
// window that went completes whatever the user answers, also when it went while the dialogue of
// an earlier close of the window was running.
class GoneWindowDialogue : public ::testing::TestWithParam<bool> {
 protected:
  test::MainRoadEnvironment env;
  test::ScopedEnv single{"BELVANTO_SINGLE_INSTANCE_ID", "Local\\Norvane.Belvanto.v1.gone-window-test"};
  test::BoxRecorder boxes;
  ShellState state{test::selector_decision({}), {}};
  test::FakeApplication app;
  test::TempDir dir;
};

// With no recipe stored, refusing both questions still completes the close. With the parameter
// set, a second close of a gone window arrives while the first dialogue has not handed over its
// outcome. The log then shows a single status request and two boxes in all.
TEST_P(GoneWindowDialogue, CompletesTheCloseWhenBothQuestionsAreRefused) {
  const bool asked_before = GetParam();
  auto backend = test::start_double(dir, {{"BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true})"}});
  ASSERT_TRUE(backend);
  test::store_instance(state, backend->instance);
  boxes.answer({kIdCancel, kIdCancel});
  CloseDialogue dialogue;
  if (asked_before) {
    // The user's close: its outcome is handled on the UI thread, which the test drains only
    // after the window went, so the dialogue still counts as running then.
    webview::RunEvent close(webview::RunEventKind::window_close_requested, "main", std::nullopt);
    on_run_event(app, state, close, dialogue);
    ASSERT_TRUE(dialogue.running());
  }
  webview::RunEvent gone(webview::RunEventKind::window_close_requested, "main", std::nullopt, {}, true);
  on_run_event(app, state, gone, dialogue);
  finish(app, dialogue);
  EXPECT_EQ(desktop_paths(backend->log), std::vector<std::string>{kStatus});
  EXPECT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(app.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneWindowDialogue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileItsDialogueRuns" : "Alone"; });

// The close completion, with the relaunch's system steps recorded.
struct CompletionCase {
  // One close completion: the closed window's label, the restart and selector flags, the
  // single-instance variable, multi-tenant mode, whether the handshake stored an instance, and the
  // expected relaunch arguments.
  const char* name;
  const char* label;
  bool restart;
  bool selector;
  bool single_instance_variable;
  bool multi_tenant;
  bool handshake_done;
  std::optional<std::vector<std::string>> relaunch;  // the arguments, or no relaunch
};

class CloseCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CloseCompletion, EndsOrRelaunchesTheShell) {
  const CompletionCase& c = GetParam();
  test::MainRoadEnvironment env;
  // When set, the variable is empty but present. The RestartWithSingleInstanceVariable row shows
  // that its mere presence prevents the relaunch.
  test::ScopedEnv single("BELVANTO_SINGLE_INSTANCE_ID", c.single_instance_variable ? "" : nullptr);
  test::BoxRecorder boxes;
  auto decision = test::selector_decision({});
  decision.multi_tenant_active = c.multi_tenant;
  ShellState state{decision, {}};
  test::FakeApplication app;
  if (c.handshake_done) test::store_instance(state, BackendInstance{"M2", "/x", "ab", "t", 1, 2});
  webview::WindowTemplate tpl;
  tpl.label = "main";
  ASSERT_TRUE(app.build_window(tpl, {}));
  state.restart.restart_requested.store(c.restart);
  state.restart.selector_requested.store(c.selector);

  std::vector<std::vector<std::string>> started;
  std::vector<std::uint32_t> allowed;
  // Three system steps stand in for the real ones: the program path, a start that records its
  // arguments and reports pid 4242, and a callback that records each pid passed to it.
  RelaunchSystem system{[] { return fs::path("/opt/belvanto/belvanto-desktop"); },
                        [&](const fs::path& program, const std::vector<std::string>& args)
                            -> Result<std::uint32_t> {
                          EXPECT_EQ(program, fs::path("/opt/belvanto/belvanto-desktop"));
                          started.push_back(args);
                          return 4242u;
                        },
                        [&](std::uint32_t pid) { allowed.push_back(pid); }};
  on_window_closed_with(app, state, c.label, system);
  app.drain();  // window commands given off the UI thread are carried out there

  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(boxes.shown().empty());
  if (c.relaunch) {
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], *c.relaunch);
    EXPECT_EQ(allowed, std::vector<std::uint32_t>{4242u});
    // A relaunch hides "main" before the application ends. Without one, the window is given no
    // command.
    EXPECT_EQ(app.window("main")->commands(), std::vector<std::string>{"hide"});
  } else {
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(app.window("main")->commands().empty());
  }
}

using Args = std::vector<std::string>;
// A restart gives --neustart, and a selector request adds --mandantenauswahl, even before the
// handshake. Closing the tenant window in multi-tenant mode after the handshake relaunches with no
// arguments. Before the handshake, outside multi-tenant mode, or when the selector itself closes,
// there is no relaunch.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseCompletion,
    ::testing::Values(
        CompletionCase{"Restart", "main", true, false, false, true, true, Args{"--neustart"}},
        CompletionCase{"TenantList", "main", true, true, false, true, true, Args{"--neustart", "--mandantenauswahl"}},
        CompletionCase{"RestartBeforeHandshake", "main", true, false, false, false, false, Args{"--neustart"}},
        CompletionCase{"RestartWithSingleInstanceVariable", "main", true, false, true, true, true, std::nullopt},
        CompletionCase{"TenantWindowBackToSelector", "main", false, false, false, true, true, Args{}},
        CompletionCase{"TenantWindowBeforeHandshake", "main", false, false, false, true, false, std::nullopt},
        CompletionCase{"TenantWindowOutsideMultiTenant", "main", false, false, false, false, true, std::nullopt},
        CompletionCase{"SelectorAfterRestartAction", "selector", true, true, false, true, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloseCompletionFailure, ARelaunchThatCannotStartSaysSoAndStillEnds) {
  const bool cases[] = {true, false};
  for (const bool restart : cases) {
    test::MainRoadEnvironment env;
    test::BoxRecorder boxes;
    ShellState state{test::selector_decision({}), {}};
    test::FakeApplication app;
    test::store_instance(state, BackendInstance{"M2", "/x", "ab", "t", 1, 2});
    webview::WindowTemplate tpl;
    tpl.label = "main";
    ASSERT_TRUE(app.build_window(tpl, {}));
    state.restart.restart_requested.store(restart);
    // The real detached start on a missing program fails. The callback fails the test if any pid
    // reaches it.
    RelaunchSystem system{[] { return fs::path("/nonexistent/belvanto-desktop"); }, platform::start_detached_process,
                          [](std::uint32_t) { ADD_FAILURE() << "no process to allow"; }};
    on_window_closed_with(app, state, "main", system);
    app.drain();
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_EQ(app.window("main")->commands(), std::vector<std::string>{"hide"});
    const auto shown = boxes.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Belvanto – Datensicherung");
    // A failed relaunch still hides "main" and exits 0, after one error box. Its text depends on
    // whether a restart or the return to the selector was attempted.
    EXPECT_EQ(shown[0].text, restart ? "Die App konnte nicht neu gestartet werden. Bitte manuell starten."
                                     : "Die Mandantenauswahl konnte nicht erneut geoeffnet werden.");
    EXPECT_EQ(shown[0].flags, platform::kMbOk | platform::kMbIconError);
  }
}

// The navigation actions: what is cancelled and turned into a close of "main".
struct NavigationCase {
  // One navigation address after M2's origin, the mode and handshake state, whether it is an
  // action, and the restart and selector flags expected afterwards.
  const char* name;
  std::string rest;  // after the origin of M2
  bool multi_tenant;
  bool handshake_done;
  bool action;  // cancelled and "main" closed
  bool restart;
  bool selector;
};

class MainNavigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(MainNavigation, TurnsActionAddressesIntoACloseOfMain) {
  const NavigationCase& c = GetParam();
  test::MainRoadEnvironment env;
  auto decision = test::selector_decision({});
  decision.multi_tenant_active = c.multi_tenant;
  ShellState state{decision, {}};
  test::FakeApplication app;
  if (c.handshake_done) test::store_instance(state, BackendInstance{"M2", "/x", "ab", "t", 1, 2});
  // The window's own close request is held back here, so the test sees the Close command.
  app.set_run_callback([](webview::Application&, webview::RunEvent& event) { event.hold_back(); });
  webview::WindowTemplate tpl;
  tpl.label = "main";
  ASSERT_TRUE(app.build_window(tpl, {}));
  // A tenant-list flag left from before: only the actions change it.
  state.restart.selector_requested.store(true);

  const bool allowed = handle_main_navigation(app, state, tenant_app_origin("M2") + c.rest);
  if (c.action) {
    EXPECT_FALSE(allowed);
    // The close arrives asynchronously, so it is awaited for up to 5 s. Non-actions get 100 ms to
    // show that no command appears.
    EXPECT_TRUE(test::wait_until([&] { return !app.window("main")->commands().empty(); }, 5s));
    EXPECT_EQ(app.window("main")->commands(), std::vector<std::string>{"close"});
  } else {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(app.window("main")->commands().empty());
  }
  EXPECT_EQ(state.restart.restart_requested.load(), c.restart);
  EXPECT_EQ(state.restart.selector_requested.load(), c.selector);
}

// Action paths match exactly, including case, with no trailing slash and no fragment. The logout
// exit needs exactly ?desktop_exit=1 and multi-tenant mode, while restart also acts outside it.
// The host must match exactly: :443 is accepted, :8443 is not. Before the handshake nothing acts.
// Restart clears the leftover selector flag, the tenant list sets both flags, and non-actions
// leave both flags unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainNavigation,
    ::testing::Values(NavigationCase{"LogoutExit", "/logout?desktop_exit=1", true, true, true, false, true},
                      NavigationCase{"LogoutExitOutsideMultiTenant", "/logout?desktop_exit=1", false, true, false,
                                     false, true},
                      NavigationCase{"LogoutExitWithMoreQuery", "/logout?desktop_exit=1&x=2", true, true, false, false,
                                     true},
                      NavigationCase{"Restart", "/desktop/neustart", true, true, true, true, false},
                      NavigationCase{"RestartOutsideMultiTenant", "/desktop/neustart", false, true, true, true, false},
                      NavigationCase{"TenantList", "/desktop/mandanten", true, true, true, true, true},
                      NavigationCase{"RestartWithSlash", "/desktop/neustart/", true, true, false, false, true},
                      NavigationCase{"RestartCapital", "/desktop/Neustart", true, true, false, false, true},
                      NavigationCase{"TenantListWithFragment", "/desktop/mandanten#x", true, true, false, false, true},
                      NavigationCase{"LongerHost", "x/desktop/neustart", true, true, false, false, true},
                      NavigationCase{"ExplicitPort", ":8443/desktop/neustart", true, true, false, false, true},
                      NavigationCase{"DefaultPortAndCase", ":443/desktop/neustart", true, true, true, true, false},
                      NavigationCase{"BeforeHandshake", "/desktop/neustart", true, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto
