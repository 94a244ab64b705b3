// The main road with the built shell, the stand-in backend and a real headless browser as
// processes: the isolated start of M1, the selection of a tenant in the selector, failed
// handshakes and failures at the first page, a start that meets its tenant held, the exit road
// with the backup dialogue, and a hard kill in the middle.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "main_road_support.h"
#include "platform/named_sync.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(IsolatedRoad, StartsM1OnTheGivenPortRequestsTheBackupAndWritesTheResult) {
  // A record of an earlier run, still open to a reader (a second name for the same file): the
  // new record replaces it whole, so that reader keeps the old bytes and a reader that waits
  // for the file never sees it empty or half written.
  fs::create_directories(home);
  write_file(result_file(), "{\"alt\":true}");
  const auto held = shell.temp() / "held-record.json";
  fs::create_hard_link(result_file(), held);

  // The old record is there from the start: the wait is for the new one.
  Child child = shell.start();
  ASSERT_TRUE(wait_until([&] { return read_file(result_file()) != "{\"alt\":true}"; }, 40s))
      << child.errors() << ended_early(child);
  EXPECT_EQ(read_file(held), "{\"alt\":true}");
  for (const auto& entry : fs::directory_iterator(home)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  const json result = json::parse(read_file(result_file()));
  EXPECT_EQ(result["schema"], "norvane.belvanto-smoke/v1");
  EXPECT_EQ(result["port"], port);
  EXPECT_EQ(result["backend_page_loaded"], true);
  EXPECT_EQ(result["health_authenticated"], true);
  EXPECT_EQ(result["backup_ok"], true);
  EXPECT_EQ(result["shell_pid"], child.pid());

  // Started directly with the given port, as M1 in the isolated home.
  const auto lines = json_lines(request_log());
  ASSERT_FALSE(lines.empty());
  const json& start = lines.front();
  EXPECT_EQ(start["args"], json::array({"--port", std::to_string(port)}));
  EXPECT_EQ(start["stdin"], "1");
  EXPECT_EQ(start["env"]["BELVANTO_TENANT_ID"], "M1");
  EXPECT_EQ(start["env"]["BELVANTO_HOME"], platform::path_to_utf8(home));
  EXPECT_EQ(start["env"]["BELVANTO_SMOKE_CONTEXT"], "1");
  EXPECT_EQ(start["env"]["BELVANTO_INSTANCE_ID"], result["instance_id"]);
  EXPECT_TRUE(has_request(request_log(), "GET", "/health"));
  EXPECT_TRUE(has_request(request_log(), "GET", "/logout"));
  EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));

  // The page is the backend's, under the application origin; its session cookie came back.
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin()).dump() +
                                           " && document.readyState === 'complete'"));
  EXPECT_EQ(shell.eval("main", "location.pathname"), "/");
  EXPECT_FALSE(shell.window("selector"));
  EXPECT_EQ(shell.window("main").value_or(json())["title"], "Belvanto Buildtest (x)");
  EXPECT_FALSE(fs::exists(box_log())) << read_file(box_log());
  EXPECT_TRUE(child.running());
}

TEST_F(IsolatedRoad, EveryRequestCarriesTheTokenIdentityEncodingAndThePagesCookies) {
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin()).dump() +
                                           " && document.readyState === 'complete'"));
  // A page's own token header and its own cookie; neither may reach the backend as sent.
  const json fetched = shell.eval("main", R"JS((async () => {
    document.cookie = 'eigen=wert; path=/';
    const answer = await fetch('/sitzung', {headers: {'X-Belvanto-Instance-Token': 'vom-seitenskript'}});
    return answer.status;
  })())JS");
  EXPECT_EQ(fetched, 200);

  const auto all = requests(request_log());
  ASSERT_FALSE(all.empty());
  bool saw_page_request = false;
  bool saw_fetch = false;
  for (const auto& request : all) {
    SCOPED_TRACE(request.dump());
    EXPECT_TRUE(request["token_ok"]);
    EXPECT_EQ(header_values(request, "X-Belvanto-Instance-Token"), std::vector<std::string>{"<redacted>"});
    // Requests of the page (the shell's own requests send no user agent).
    if (header_values(request, "User-Agent").empty()) continue;
    EXPECT_EQ(header_values(request, "Accept-Encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(header_values(request, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
    if (request["path"] == "/logout") {
      saw_page_request = true;
      continue;
    }
    // After /logout the page holds the session cookie and sends it on.
    const auto cookies = header_values(request, "Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_NE(cookies[0].find("belvanto_session="), std::string::npos);
    if (request["path"] == "/sitzung") {
      saw_fetch = true;
      EXPECT_NE(cookies[0].find("eigen=wert"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_page_request);
  EXPECT_TRUE(saw_fetch);
}

// A backend whose handshake fails: the stage and text in the tenant's start-failure log, the
// error box, the backend stopped and exit code 1.
struct FailureCase {
  const char* mode;
  const char* stage;
  const char* text;  // the beginning of the message
  std::chrono::seconds wait = 40s;  // how long the shell may take to end
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.mode; }

class FailedHandshake : public IsolatedRoad, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedHandshake, EndsWithTheStageInTheLogTheBoxTheBackendStoppedAndCodeOne) {
  const FailureCase& c = GetParam();
  shell.set("BELVANTO_DOUBLE_MODE", c.mode);
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  Child child = shell.start();
  const auto code = child.wait_for(c.wait);
  ASSERT_TRUE(code.has_value()) << "the shell still runs";
  EXPECT_EQ(*code, 1) << child.errors();

  const fs::path log = home / "Logs" / kStartFailureLogName;
  ASSERT_TRUE(fs::exists(log)) << child.errors();
  const std::string expected = std::string("Start fehlgeschlagen (") + c.stage + "): " + c.text;
  const std::string logged = read_file(log);
  EXPECT_EQ(logged.rfind(expected, 0), 0u) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

  const auto boxes = json_lines(box_log());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], kStartFailureCaption);
  const std::string text = boxes[0]["text"];
  EXPECT_NE(text.find(logged.substr(0, logged.size() - 1)), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(result_file()));
  // The backend went with the shell (checked by the fixture), and no page of it was shown.
  EXPECT_FALSE(has_request(request_log(), "GET", "/logout"));
  if (std::string(c.stage) == "Backend-Healthcheck") {
    // The health check was asked again and again, each time with the access token.
    const auto all = requests(request_log());
    const auto checks = std::count_if(all.begin(), all.end(), [](const json& r) { return r["path"] == "/health"; });
    EXPECT_GT(checks, 1);
    for (const auto& request : all) EXPECT_EQ(request["token_ok"], true) << request.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailedHandshake,
    testing::Values(FailureCase{"bad-json", "Backend-Handshake", "Die Backendmeldung enthält kein gültiges JSON"},
                    FailureCase{"wrong-port", "Backend-Handshake", "Der Backendport weicht vom angeforderten Port ab"},
                    FailureCase{"oversized-line", "Backend-Handshake",
                                "Die erste Backendmeldung entspricht nicht dem Startvertrag (4097 Bytes; Präfix "},
                    FailureCase{"exit-before-ready:3", "Backend-Handshake",
                                "Die erste Backendmeldung entspricht nicht dem Startvertrag (0 Bytes; Präfix ; Inhalt: )"},
                    // The two limits at their real length, once each; a backend that never gets
                    // ready and the health of another instance wait out short limits in the
                    // handshake's own tests.
                    // The ready line comes after the 30 seconds the shell waits for it.
                    FailureCase{"late-ready:36000", "Backend-Handshake", "Zeitüberschreitung nach 30 Sekunden", 60s},
                    // Health checks go on for 30 seconds after the ready line before the shell gives up.
                    FailureCase{"health-fail", "Backend-Healthcheck",
                                "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit", 75s}),
    [](const testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.mode;
      name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
                 name.end());
      return name;
    });

// A start that gets as far as the tenant's first page and fails there: a transport failure
// before that page, or an isolated run whose backup or result cannot be confirmed. The start
// fails with its stage, the error box, the backend stopped and code 1, and no result is left.
struct FirstPageCase {
  const char* label;
  const char* mode;  // of the stand-in backend; nullptr for a well-behaved one
  bool result_is_folder;  // "instance-result.json" is a folder in the home, so it cannot be written
  const char* stage;
  const char* message;
  const char* transport_line;  // the transport's own line before the failure line, or nullptr
  bool backup_asked;
};

void PrintTo(const FirstPageCase& c, std::ostream* os) { *os << c.label; }

class FirstPageFailure : public IsolatedRoad, public testing::WithParamInterface<FirstPageCase> {};

TEST_P(FirstPageFailure, EndsTheStartWithItsStageAndNoResult) {
  const FirstPageCase& c = GetParam();
  if (c.mode) shell.set("BELVANTO_DOUBLE_MODE", c.mode);
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  if (c.result_is_folder) fs::create_directories(result_file());
  Child child = shell.start();
  const auto code = child.wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "the shell still runs";
  EXPECT_EQ(*code, 1) << child.errors();

  const std::string failure = std::string("Start fehlgeschlagen (") + c.stage + "): " + c.message + "\n";
  const std::string expected_log = (c.transport_line ? std::string(c.transport_line) + "\n" : std::string()) + failure;
  EXPECT_EQ(read_file(home / "Logs" / kStartFailureLogName), expected_log) << ended_early(child);
  const auto boxes = json_lines(box_log());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], kStartFailureCaption);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find(failure.substr(0, failure.size() - 1)), std::string::npos)
      << boxes[0]["text"];
  // The first page of the tenant was asked for; the failure came at it, not before.
  EXPECT_TRUE(has_request(request_log(), "GET", "/logout"));
  EXPECT_EQ(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"), c.backup_asked);
  if (c.result_is_folder) {
    EXPECT_TRUE(fs::is_directory(result_file()));
    EXPECT_TRUE(fs::is_empty(result_file()));
  } else {
    EXPECT_FALSE(fs::exists(result_file()));
  }
}

constexpr const char* kSmokeUnconfirmed = "Backendseite oder Backupnachweis konnte nicht bestätigt werden";

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstPageFailure,
    testing::Values(
        // The answer to the first page carries two lengths: the transport refuses it, and the
        // page that then finishes on the tenant's origin ends the start.
        FirstPageCase{"transport_failure_before_the_first_page", "logout-two-lengths", false, "Mandantenvermittlung",
                      "Ungültige Antwortlänge", "Mandantenvermittlung: Ungültige Antwortlänge", false},
        FirstPageCase{"backup_answered_with_500", "backup-fail", false, "Build-Smoke", kSmokeUnconfirmed, nullptr, true},
        FirstPageCase{"backup_without_ok_true", "backup-unconfirmed", false, "Build-Smoke", kSmokeUnconfirmed, nullptr,
                      true},
        FirstPageCase{"result_file_not_writable", nullptr, true, "Build-Smoke", kSmokeUnconfirmed, nullptr, true}),
    [](const testing::TestParamInfo<FirstPageCase>& info) { return std::string(info.param.label); });

// The handler acts at the first finished page of the tenant's origin only: a reload, a
// further page and a transport failure after it ask for no second backup, write no second
// result and end nothing.
TEST_F(IsolatedRoad, OnlyTheFirstPageOfTheOriginIsActedOn) {
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin()).dump() +
                                           " && document.readyState === 'complete'"));
  const auto backups = [&] {
    const auto all = requests(request_log());
    return std::count_if(all.begin(), all.end(), [](const json& r) {
      return r["method"] == "POST" && r["path"] == "/internal/desktop/backup-before-exit";
    });
  };
  ASSERT_EQ(backups(), 1);
  fs::remove(result_file());

  // Further pages of the origin: no second backup, no second result.
  shell.eval("main", "location.reload(), true");
  ASSERT_TRUE(shell.eval_until("main", "performance.getEntriesByType('navigation')[0].type === 'reload' && "
                                       "document.readyState === 'complete'"));
  shell.eval("main", "location.href = '/ziel', true");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/ziel' && document.readyState === 'complete'"));
  // The reload's load event reaches the shell before the answer to this script on the next
  // page: a handler that acted on the reload has asked for its backup by now.
  EXPECT_EQ(shell.eval("main", "document.getElementById('ziel').textContent"), "angekommen");
  EXPECT_EQ(backups(), 1);
  EXPECT_FALSE(fs::exists(result_file()));

  // A transport failure after the first page is only the transport's line: the next page of
  // the origin ends nothing.
  const std::string refused = "fetch('http://127.0.0.1:" + std::to_string(port) +
                              "/sitzung', {mode: 'no-cors'}).then(r => r.type, e => 'Netzfehler')";
  EXPECT_EQ(shell.eval("main", refused), "opaque");
  shell.eval("main", "location.href = '/', true");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/' && document.readyState === 'complete'"))
      << ended_early(child);
  shell.eval("main", "location.href = '/ziel', true");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/ziel' && document.readyState === 'complete'"))
      << ended_early(child);
  EXPECT_EQ(read_file(home / "Logs" / kStartFailureLogName), "Mandantenvermittlung: Fremdes lokales Ziel\n");
  EXPECT_FALSE(fs::exists(box_log())) << read_file(box_log());
  EXPECT_EQ(backups(), 1);
  EXPECT_TRUE(child.running());
}

// The isolated run's tenant lock held by this test as another process of the tenant would
// hold it, its focus event read here byte by byte (each signal writes one byte). A start gives
// way at once; after a relaunch ("--neustart") it tries up to 50 times, 200 ms apart, and
// signals the holder at every try.
struct HeldTenantCase {
  const char* label;
  bool restart;
  int release_after;  // the lock is let go after this many signals; 0: held to the end
  std::size_t signals;  // for a start that gives way: how often it signalled the holder
};

void PrintTo(const HeldTenantCase& c, std::ostream* os) { *os << c.label; }

class HeldTenant : public IsolatedRoad, public testing::WithParamInterface<HeldTenantCase> {};

TEST_P(HeldTenant, AStartGivesWayOrWaitsForTheLockAfterARelaunch) {
  const HeldTenantCase& c = GetParam();
  auto held = acquire_tenant_instance_lock("M1");
  ASSERT_TRUE(held && *held) << "the tenant lock is not free";
  const auto lock_name = tenant_lock_name("M1");
  ASSERT_TRUE(lock_name);
  auto focus = platform::create_named_event(*lock_name + kFocusEventSuffix);
  ASSERT_TRUE(focus);
  std::size_t signals = 0;
  const auto count_signals = [&] {
    char bytes[64];
    for (ssize_t n; (n = ::read(focus->get(), bytes, sizeof bytes)) > 0;) signals += static_cast<std::size_t>(n);
    return signals;
  };

  Child child = shell.start(c.restart ? std::vector<std::string>{"--neustart"} : std::vector<std::string>{});
  if (c.release_after == 0) {
    const auto code = child.wait_for(60s);
    ASSERT_TRUE(code.has_value()) << "the shell still runs";
    EXPECT_EQ(*code, 0) << child.errors();
    EXPECT_EQ(count_signals(), c.signals);
    // It gave way before anything of the tenant started.
    EXPECT_FALSE(fs::exists(request_log()));
    EXPECT_FALSE(fs::exists(home / "Logs" / kStartFailureLogName));
    EXPECT_EQ(child.errors(), "");
    return;
  }
  ASSERT_TRUE(wait_until([&] { return count_signals() >= static_cast<std::size_t>(c.release_after); }, 30s))
      << "signals: " << signals << ended_early(child);
  held->reset();
  // The next try takes the lock, and the tenant starts as usual.
  ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()); }, 60s)) << child.errors() << ended_early(child);
  EXPECT_TRUE(child.running());
  auto again = acquire_tenant_instance_lock("M1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the shell does not hold the tenant";
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Starts, HeldTenant,
                         testing::Values(HeldTenantCase{"without_restart_once", false, 0, 1},
                                         HeldTenantCase{"restart_never_released_fifty_times", true, 0, 50},
                                         HeldTenantCase{"restart_released_part_way", true, 3, 0}),
                         [](const testing::TestParamInfo<HeldTenantCase>& info) { return std::string(info.param.label); });

// The exit road of a tenant chosen in the selector: closing "main" asks the backup status and
// runs the dialogue.
struct ExitCase {
  const char* label;
  const char* answers;       // the boxes in turn
  const char* double_mode;   // nullptr: a well-behaved backend
  const char* posted;        // the backup request made, or nullptr
  std::vector<std::string> captions;
  bool exits;
  bool multi_tenant;  // chosen in the selector; else the isolated run of M1
};

class ExitRoad : public IsolatedRoad, public testing::WithParamInterface<ExitCase> {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().multi_tenant) leave_isolated_context(shell);
  }
};

TEST_P(ExitRoad, ClosingMainRunsTheBackupDialogue) {
  const ExitCase& c = GetParam();
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", c.answers);
  if (c.double_mode) shell.set("BELVANTO_DOUBLE_MODE", c.double_mode);
  const std::string origin = c.multi_tenant ? "https://m2.belvanto-shell.invalid" : "https://m1.belvanto-shell.invalid";
  Child child = shell.start();
  if (c.multi_tenant) {
    ASSERT_TRUE(select_through_selector(shell, "M2")) << child.errors();
    ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
  } else {
    ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()); }, 40s)) << child.errors();
  }
  const auto before = requests(request_log()).size();

  ASSERT_TRUE(request_close(shell, "main"));
  if (c.exits) {
    const auto code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "the shell still runs";
    EXPECT_EQ(*code, 0) << child.errors();
    if (c.multi_tenant) {
      // The shell of several tenants comes back as a new process with the selector.
      EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
      // Only the new shell is killed: its guard sees it go and ends the browser's tree.
      for (const auto& process : shell_processes(shell.temp())) {
        EXPECT_NE(static_cast<unsigned long>(process.pid), child.pid());
        ::kill(process.pid, SIGKILL);
      }
    } else {
      // The isolated run ends for good: no new shell, and nothing of the old one remains.
      EXPECT_TRUE(wait_until([&] { return processes_naming(shell.temp()).empty(); }, 15s))
          << joined(processes_naming(shell.temp()));
    }
  } else {
    ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= c.captions.size(); }, 20s));
    // The window stays: its page still answers.
    EXPECT_EQ(shell.eval("main", "location.origin"), origin);
    EXPECT_TRUE(child.running());
  }

  const auto boxes = json_lines(box_log());
  std::vector<std::string> captions;
  for (const auto& box : boxes) captions.push_back(box["caption"]);
  EXPECT_EQ(captions, c.captions) << joined(captions);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0]["text"], "Monatsende erreicht.\n\nVor dem Beenden wird die Datenbank gesichert und geprüft.");

  auto after = requests(request_log());
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  std::vector<std::string> made;
  for (const auto& request : after) {
    if (header_values(request, "User-Agent").empty()) made.push_back(request["method"].get<std::string>() + " " +
                                                                        request["path"].get<std::string>());
  }
  std::vector<std::string> expected = {"GET /internal/desktop/backup-status"};
  if (c.posted) expected.push_back(std::string("POST ") + c.posted);
  EXPECT_EQ(made, expected) << joined(made);
  if (!c.exits) {
    child.kill();
    child.wait_for(10s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExitRoad,
    testing::Values(
        ExitCase{"backup", "1", nullptr, "/internal/desktop/backup-before-exit",
                 {kBackupCaption, kAppMessageCaption}, true, true},
        ExitCase{"skip", "2,1,1", nullptr, "/internal/desktop/backup-skip",
                 {kBackupCaption, kSkipCaption, kAppMessageCaption}, true, true},
        ExitCase{"neither", "2,2", nullptr, nullptr, {kBackupCaption, kSkipCaption}, false, true},
        ExitCase{"failing backup", "1", "backup-fail", "/internal/desktop/backup-before-exit",
                 {kBackupCaption, kAppMessageCaption}, false, true},
        ExitCase{"isolated backup", "1", nullptr, "/internal/desktop/backup-before-exit",
                 {kBackupCaption, kAppMessageCaption}, true, false},
        ExitCase{"isolated skip", "2,1,1", nullptr, "/internal/desktop/backup-skip",
                 {kBackupCaption, kSkipCaption, kAppMessageCaption}, true, false}),
    [](const testing::TestParamInfo<ExitCase>& info) {
      std::string name = info.param.label;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Killed hard at two points of the road: neither the backend nor the browser survives.
class HardKill : public IsolatedRoad, public testing::WithParamInterface<const char*> {};

TEST_P(HardKill, LeavesNoBackendAndNoBrowser) {
  const std::string point = GetParam();
  if (point == "splash") shell.set("BELVANTO_DOUBLE_MODE", "late-ready:20000");
  Child child = shell.start();
  if (point == "splash") {
    // The backend runs and the splash is shown, the ready line has not come yet.
    ASSERT_TRUE(wait_until([&] { return fs::exists(request_log()); }, 30s)) << child.errors();
    ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.pathname === '/index.html'"));
  } else {
    ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()); }, 40s)) << child.errors();
  }
  const auto running = processes_naming(shell.temp());
  ASSERT_GE(running.size(), 3u) << "shell, backend and browser: " << joined(running);
  ASSERT_TRUE(std::any_of(running.begin(), running.end(),
                          [](const std::string& p) { return p.find("belvanto-backend") != std::string::npos; }))
      << joined(running);

  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  const auto code = child.wait_for(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGKILL);
  // TearDown waits for every process of the test to be gone.
}

INSTANTIATE_TEST_SUITE_P(Points, HardKill, testing::Values("splash", "tenant_page"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The selector road: a tenant chosen in the selector.
class SelectorRoad : public testing::Test {
 protected:
  void SetUp() override {
    auto write_at = [](const fs::path& path, const std::string& text) {
      fs::create_directories(path.parent_path());
      write_file(path, text);
    };
    write_at(shell.data_root() / "MultiMandant" / "mandanten.v1.json",
             registry_json({Tenant{"M1", "Kanzlei Nord", "#005EA8", std::nullopt},
                            Tenant{"M2", "Kanzlei Süd", "#AA3300", std::nullopt}}));
    fs::create_directories(shell.data_root() / "Belvanto");
    fs::create_directories(shell.data_root() / "Belvanto_M2");
    shell.set("BELVANTO_DOUBLE_REQUEST_LOG", (shell.temp() / "requests.log").c_str());
    shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
    shell.set("BELVANTO_DOUBLE_MODE", nullptr);
  }

  void TearDown() override {
    EXPECT_TRUE(wait_until([&] { return processes_naming(shell.temp()).empty(); }, 15s))
        << joined(processes_naming(shell.temp()));
  }

  ShellEnvironment shell;
};

TEST_F(SelectorRoad, ChoosingATenantShowsItsLogoutPageInMainAndHoldsTheTenant) {
  Child child = shell.start();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2"))
      << child.errors();
  EXPECT_EQ(shell.eval("selector", "Array.from(document.querySelectorAll('#tenants .tenant-row')).map(r => r.dataset.tenantId)"),
            json::array({"M1", "M2"}));

  // The page's answer may be lost with the selector window: the road is checked by its effects.
  try {
    shell.eval("selector", "belvanto.invoke('select_tenant', {id: 'M2'}).then(v => v === null)", 30s);
  } catch (const std::runtime_error&) {
  }
  const std::string origin = "https://m2.belvanto-shell.invalid";
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin).dump() +
                                           " && document.readyState === 'complete'", 40s))
      << child.errors();
  EXPECT_EQ(shell.eval("main", "location.pathname"), "/");
  EXPECT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));

  const fs::path log = shell.temp() / "requests.log";
  const auto lines = json_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["args"], json::array({"--port", "0"}));
  EXPECT_EQ(lines.front()["env"]["BELVANTO_TENANT_ID"], "M2");
  EXPECT_EQ(lines.front()["env"]["BELVANTO_MM_ACTIVE"], "1");
  EXPECT_EQ(lines.front()["env"]["BELVANTO_HOME"], platform::path_to_utf8(shell.data_root() / "Belvanto_M2"));
  // The first page of the tenant is the backend's "/logout", which sends it on to "/".
  std::vector<std::string> pages;
  for (const auto& request : requests(log)) {
    if (!header_values(request, "User-Agent").empty()) pages.push_back(request["path"]);
  }
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0], "/logout");
  EXPECT_EQ(pages[1], "/");

  // The tenant is held by the shell.
  auto held = acquire_tenant_instance_lock("M2");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held) << "the tenant lock is free";

  // The selector mutex is free: a second shell shows a selector of its own, in which M2 is
  // marked as running.
  ShellEnvironment second;
  for (const auto& [name, value] : {std::pair{"PROGRAMDATA", shell.program_data()},
                                    std::pair{"XDG_DATA_HOME", shell.temp() / "userdata2"},
                                    std::pair{"XDG_RUNTIME_DIR", shell.temp() / "runtime"}}) {
    second.set(name, value.c_str());
  }
  Child other = second.start();
  EXPECT_TRUE(second.eval_until("selector", "document.querySelector('[data-tenant-id=M2]') !== null && "
                                            "document.querySelector('[data-tenant-id=M2]').classList.contains('tenant-running')",
                                40s))
      << other.errors();
  const auto events = second.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "show selector"), events.end()) << joined(events);
  other.kill();
  other.wait_for(10s);
  child.kill();
  child.wait_for(10s);
}

}  // namespace
}  // namespace belvanto::test
