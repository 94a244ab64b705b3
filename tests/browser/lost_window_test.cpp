// The tenant window the user did not agree to lose never goes: whatever road the browser takes
// to end the window's page (a page dialog open, a page that is busy in its own navigation or
// navigates itself, the hand-over from the start page, a page taken away without a question),
// the close is the user's. The backup dialogue runs; where its answers keep the window (both
// questions refused), a tenant window of the same backend is there afterwards, at the tenant's
// address, with the same title, size and place, and nothing is sent to the backend; OK backs up
// and ends the run. The page's own question on a navigation goes to the user, never answered
// for them; on a close only the backup dialogue runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "backend_supervision/engine_failure.h"
#include "main_road_support.h"
#include "webview/devtools/leave_question.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

enum class Road {
  plain,            // nothing open: the window stays through the dialogue
  alert_open,       // the page shows an alert
  confirm_open,
  prompt_open,
  busy_navigation,  // the page starts its own navigation and stays busy in the same task
  busy_at_once,     // the same, closed in the first instant of that navigation
  meta_refresh,     // a page that reloads itself by a meta refresh of 50 ms
  reload_timer,     // a page that reloads itself every 100 ms
  busy_frame,       // a page with a frame that reloads itself every 20 ms
  page_asks,        // the page's own beforeunload asks to stay (unsaved input)
  dropped,          // the browser takes the page away without a question
};

struct RoadCase {
  const char* name;
  Road road;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

const RoadCase kRoads[] = {
    {"plain", Road::plain},
    {"alert_open", Road::alert_open},
    {"confirm_open", Road::confirm_open},
    {"prompt_open", Road::prompt_open},
    {"busy_navigation", Road::busy_navigation},
    {"busy_navigation_closed_at_once", Road::busy_at_once},
    {"meta_refresh", Road::meta_refresh},
    {"reload_timer", Road::reload_timer},
    {"busy_frame", Road::busy_frame},
    {"page_asks_on_a_close", Road::page_asks},
    {"dropped", Road::dropped},
};

// What the window looks like to the user: its title and its outer bounds; and the browser it
// stands in.
struct Looks {
  std::string title;
  json bounds;
  std::vector<pid_t> browsers;
};

class LostWindow : public ChosenTenant {
 protected:
  std::string ready(const std::string& path) const {
    return "location.href === " + json(origin() + path).dump() + " && document.readyState === 'complete'";
  }

  std::vector<std::string> captions() const {
    std::vector<std::string> out;
    for (const auto& box : json_lines(box_log())) out.push_back(box["caption"]);
    return out;
  }

  bool backup_posted() const {
    return has_request(request_log(), "POST", "/internal/desktop/backup-before-exit") ||
           has_request(request_log(), "POST", "/internal/desktop/backup-skip");
  }

  // A backup is due: the first close is refused twice, the second takes the backup.
  Child start_with_backup_due() {
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2,1");
    Child child = start_tenant();
    EXPECT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
    EXPECT_TRUE(shell.eval_until("main", ready("/")));
    return child;
  }

  // Puts "main" back on the tenant's first page: a page that navigates itself may be between
  // two documents whenever it is asked, so the step is tried again until it holds. What was
  // typed is dropped first: the page's own question is not asked here.
  void settle_on_first_page() {
    ASSERT_TRUE(wait_until(
        [&] {
          try {
            return shell.inspect("main", "(location.pathname === '/' && document.readyState === 'complete') ||"
                                         " (document.querySelectorAll('input').forEach((i) => { i.value = ''; }),"
                                         " location.href = '/', false)", 5s) == true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        30s, std::source_location::current(), 300ms))
        << joined(shell.events());
  }

  Looks looks() {
    Looks now;
    const auto window = shell.window("main");
    if (window) now.title = window->value("title", std::string());
    now.bounds = shell.inspect("main", "[screenX, screenY, outerWidth, outerHeight]");
    // The selector's browser ends a moment after its window.
    EXPECT_TRUE(wait_until([&] {
      now.browsers = browser_processes(shell.temp(), Crash::browser);
      return now.browsers.size() == 1;
    }, 10s)) << testing::PrintToString(now.browsers);
    return now;
  }

  // Brings the page of "main" onto the road; the close follows at once.
  void take(Road road) {
    switch (road) {
      case Road::plain:
        break;
      case Road::alert_open:
      case Road::confirm_open:
      case Road::prompt_open: {
        const char* call = road == Road::alert_open ? "alert('Hinweis')"
                           : road == Road::confirm_open ? "confirm('Wirklich?')"
                                                        : "prompt('Name?')";
        shell.eval("main", std::string("setTimeout(() => ") + call + ", 0); 0");
        // The page stands in its dialog; nothing of it answers meanwhile.
        std::this_thread::sleep_for(500ms);
        break;
      }
      case Road::busy_navigation:
        shell.eval("main",
                   "setTimeout(() => { location.href = '/rechnungen'; const t = Date.now();"
                   " while (Date.now() - t < 3000) {} }, 0); 0");
        std::this_thread::sleep_for(200ms);
        break;
      case Road::busy_at_once:
        // The close follows at once, while the navigation has only just been asked for.
        shell.eval("main",
                   "setTimeout(() => { location.href = '/rechnungen'; const t = Date.now();"
                   " while (Date.now() - t < 800) {} }, 0); 0");
        break;
      case Road::meta_refresh:
        shell.eval("main", "location.href = '/selbst?art=meta&ms=50'; 0");
        ASSERT_TRUE(wait_until([&] { return request_count("/selbst") >= 3; }, 20s));
        break;
      case Road::reload_timer:
        shell.eval("main", "location.href = '/selbst?ms=100'; 0");
        ASSERT_TRUE(wait_until([&] { return request_count("/selbst") >= 3; }, 20s));
        break;
      case Road::busy_frame:
        shell.eval("main", "location.href = '/rahmen?ms=20'; 0");
        ASSERT_TRUE(shell.eval_until("main", ready("/rahmen?ms=20")));
        ASSERT_TRUE(wait_until([&] { return request_count("/selbst") >= 5; }, 20s));
        break;
      case Road::page_asks:
        shell.eval("main", "location.href = '/warnung'; 0");
        ASSERT_TRUE(shell.eval_until("main", ready("/warnung")));
        shell.eval("main", "document.getElementById('eingabe').value = 'Rechnung 42 halb fertig'; 0");
        break;
      case Road::dropped:
        break;
    }
  }

  std::size_t request_count(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : requests(request_log())) {
      if (request.value("path", std::string()).starts_with(path)) ++count;
    }
    return count;
  }

  // A page that navigates itself may take the browser's close along with its next document:
  // the browser drops the close's question when the page's navigation commits first, and the
  // close does nothing (the window stays; the shell never hears of it). The user closes again.
  void close(Road road) {
    if (road == Road::dropped) {
      ASSERT_TRUE(shell.drop_page("main"));
      return;
    }
    close_until_heard(road == Road::busy_navigation || road == Road::busy_at_once || road == Road::meta_refresh ||
                      road == Road::reload_timer);
  }

  void close_until_heard(bool navigates_itself) {
    for (int attempt = 1;; ++attempt) {
      const std::size_t closes = close_events();
      ASSERT_TRUE(shell.close_page("main"));
      if (!navigates_itself || attempt == 6) return;
      if (wait_until([&] { return close_events() > closes; }, 4s)) return;
      // Dropped: the window is still there, on the tenant's page.
      ASSERT_TRUE(shell.window("main").has_value()) << joined(shell.events());
    }
  }

  std::size_t close_events() const {
    const auto events = shell.events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), std::string("close main")));
  }

  // Both questions refused: the backup dialogue ran once, nothing was sent, and a tenant window
  // of the running backend is there, at the tenant's address, looking as before.
  void expect_window_kept(Child& child, const Looks& before) {
    ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 30s)) << joined(shell.events());
    EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption}));
    // The window stayed, or came back within moments.
    ASSERT_TRUE(shell.inspect_until("main", "location.origin === " + json(origin()).dump() +
                                                " && document.readyState === 'complete'",
                                    20s))
        << joined(shell.events()) << child.errors();
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(backup_posted());
    settle_on_first_page();
    if (HasFatalFailure()) return;
    const Looks after = looks();
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.bounds, before.bounds) << "before " << before.bounds.dump() << ", after " << after.bounds.dump();
    // A window put back stands in the browser it had, not in one started anew.
    EXPECT_EQ(after.browsers, before.browsers);
    // Still the backend of the start: the page's requests reach it.
    EXPECT_EQ(shell.eval("main", "fetch('/sitzung').then(r => r.json()).then(v => v.session)"), true);
  }

  // The next close with the backup ends the window's run; the shell of several tenants comes
  // back with the selector.
  void expect_backup_ends_the_run(Child& child) {
    ASSERT_TRUE(shell.close_page("main"));
    const auto code = child.wait_for(40s);
    ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
    EXPECT_EQ(*code, 0) << child.errors();
    EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
    EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption, kBackupCaption, kAppMessageCaption}));
    EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
    for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
  }
};

// The lines of every desktop-startup.log under the folder.
std::string failure_logs(const fs::path& root) {
  std::string out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->path().filename() != "desktop-startup.log") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

class LostWindowRoad : public LostWindow, public testing::WithParamInterface<RoadCase> {};

TEST_P(LostWindowRoad, RefusedKeepsATenantWindowAndOkBacksUp) {
  Child child = start_with_backup_due();
  const Looks before = looks();
  take(GetParam().road);
  if (HasFatalFailure()) return;
  close(GetParam().road);
  expect_window_kept(child, before);
  if (HasFatalFailure()) return;
  expect_backup_ends_the_run(child);
}

INSTANTIATE_TEST_SUITE_P(Roads, LostWindowRoad, testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// After a kept close the shell looks out for a page that left its window. A page that starts
// its own navigation moments later and stays busy in its script is refused the browser's
// commands until the script ends: it is not lost, and its window is not replaced under it.
TEST_F(LostWindow, ABusyNavigationAfterAKeptCloseIsNotTakenForALostPage) {
  Child child = start_with_backup_due();
  close(Road::plain);
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 30s)) << joined(shell.events());
  ASSERT_TRUE(shell.inspect_until("main", ready("/"), 20s)) << joined(shell.events());
  const auto events_before = shell.events();
  take(Road::busy_navigation);
  ASSERT_TRUE(shell.inspect_until("main", ready("/rechnungen"), 20s)) << joined(shell.events());
  // Past the time the shell gives a page refusing every look.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(shell.events(), events_before);
  EXPECT_EQ(failure_logs(shell.temp()).find("Browser wiederhergestellt"), std::string::npos) << failure_logs(shell.temp());
  EXPECT_TRUE(shell.inspect_until("main", ready("/rechnungen"), 1s));
  expect_backup_ends_the_run(child);
}

// Requests under way when the browser takes the page away go with it: the transport's log
// stays clean (a cookie lookup refused for the gone page is not the transport's failure), and
// the window comes back as on any other loss.
TEST_F(LostWindow, RequestsUnderWayWhenThePageIsDroppedAreNoTransportFailure) {
  Child child = start_with_backup_due();
  shell.eval("main",
             "setInterval(() => { for (let i = 0; i < 40; i++) fetch('/sitzung?n=' + i).catch(() => {}); }, 2); 0");
  ASSERT_TRUE(wait_until([&] { return request_count("/sitzung") >= 400; }, 20s));
  ASSERT_TRUE(shell.drop_page("main"));
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 30s)) << joined(shell.events());
  ASSERT_TRUE(shell.inspect_until("main", ready("/"), 20s)) << joined(shell.events()) << child.errors();
  const std::string logs = failure_logs(shell.temp());
  EXPECT_EQ(logs.find("HRESULT"), std::string::npos) << logs;
  EXPECT_EQ(shell.eval("main", "fetch('/sitzung').then(r => r.json()).then(v => v.session)"), true);
  expect_backup_ends_the_run(child);
}

// The hand-over from the start page to the tenant's address, closed at each of its steps: the
// shell's navigation sent, its document asked for, the redirect followed, the page there.
class LostWindowHandOver : public LostWindow, public testing::WithParamInterface<const char*> {};

TEST_P(LostWindowHandOver, RefusedKeepsATenantWindow) {
  const std::string step = GetParam();
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2");
  Child child = shell.start();
  ASSERT_TRUE(shell.inspect_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2"))
      << child.errors();
  shell.inspect("selector", "belvanto.invoke('select_tenant', {id: 'M1'}); true");
  std::string title;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto window = shell.window("main");
        if (window) title = window->value("title", std::string());
        return window.has_value();
      },
      20s));
  if (step == "health") {
    ASSERT_TRUE(wait_until([&] { return has_request(request_log(), "GET", "/health"); }, 30s));
  } else if (step == "logout") {
    ASSERT_TRUE(wait_until([&] { return has_request(request_log(), "GET", "/logout"); }, 30s));
  } else {
    ASSERT_TRUE(wait_until([&] { return has_request(request_log(), "GET", "/"); }, 30s));
  }
  // The navigation of the hand-over may commit before the browser asked the close's question.
  close_until_heard(true);
  if (HasFatalFailure()) return;
  // A close before the backend answered its health check finds no backend to ask: it ends the
  // start. Every later one runs the dialogue.
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 2 || !child.running(); }, 30s)) << joined(shell.events());
  if (!child.running()) {
    EXPECT_EQ(step, "health") << joined(shell.events());
    return;
  }
  EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kSkipCaption}));
  ASSERT_TRUE(shell.inspect_until("main", ready("/"), 20s)) << joined(shell.events()) << child.errors();
  EXPECT_EQ(shell.window("main").value_or(json::object()).value("title", std::string()), title);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(backup_posted());
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Steps, LostWindowHandOver, testing::Values("health", "logout", "tenant_page"));

// Roads one after another in an order drawn at random, each closed and refused, then the close
// with the backup. The seed is printed; BELVANTO_TEST_SEED runs a given one again.
class LostWindowSequence : public LostWindow, public testing::WithParamInterface<int> {};

TEST_P(LostWindowSequence, EveryRefusedCloseKeepsATenantWindow) {
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("BELVANTO_TEST_SEED"); given && *given) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::mt19937 random(seed);
  std::vector<RoadCase> pool(std::begin(kRoads), std::end(kRoads));
  std::shuffle(pool.begin(), pool.end(), random);
  pool.resize(3);
  std::string drawn;
  for (const auto& road : pool) drawn += std::string(drawn.empty() ? "" : ", ") + road.name;
  std::cout << "[ SEED ] " << seed << ": " << drawn << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + ": " + drawn);

  std::string answers;
  for (std::size_t i = 0; i < pool.size(); ++i) answers += "2,2,";
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", (answers + "1").c_str());
  Child child = start_tenant();
  ASSERT_TRUE(shell.eval_until("main", ready("/")));
  const Looks before = looks();
  std::size_t boxes = 0;
  for (const auto& road : pool) {
    SCOPED_TRACE(road.name);
    take(road.road);
    if (HasFatalFailure()) return;
    close(road.road);
    boxes += 2;
    ASSERT_TRUE(wait_until([&] { return captions().size() >= boxes; }, 30s)) << joined(shell.events());
    ASSERT_TRUE(shell.inspect_until("main", "location.origin === " + json(origin()).dump(), 20s))
        << joined(shell.events()) << child.errors();
    EXPECT_EQ(captions().size(), boxes);
    EXPECT_FALSE(backup_posted());
    // The next road starts on the tenant's first page.
    settle_on_first_page();
    if (HasFatalFailure()) return;
    EXPECT_EQ(looks().title, before.title);
  }
  ASSERT_TRUE(shell.close_page("main"));
  const auto code = child.wait_for(40s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
  EXPECT_EQ(*code, 0) << child.errors();
  EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
  for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Drawn, LostWindowSequence, testing::Range(0, 2));

// A crash under the tenant window: the window is there again within moments, without a box,
// on a new page at the tenant's address that reaches the backend of the start, in the same
// place; the log says so. A backup that is due is still offered when the window is closed.
class LostWindowCrash : public LostWindow, public testing::WithParamInterface<CrashCase> {};

TEST_P(LostWindowCrash, TheTenantPageComesBackAndTheBackupIsStillOffered) {
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  Child child = start_tenant();
  ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
  ASSERT_TRUE(shell.eval_until("main", ready("/")));
  // Where the page stands and what room it has: a bar the browser adds above the page after a
  // crash (as root, its warning of the switch without sandbox) makes the window taller, not the
  // page smaller.
  const std::string room = "[screenX, screenY, innerWidth, innerHeight]";
  const json room_before = shell.inspect("main", room);
  const std::string title_before = looks().title;
  shell.inspect("main", "window.vorher = 1; true");
  ASSERT_TRUE(kill_browser_processes(shell.temp(), GetParam().crash)) << joined(processes_naming(shell.temp()));

  ASSERT_TRUE(shell.inspect_until("main", ready("/") + " && window.vorher === undefined", 30s))
      << joined(shell.events()) << child.errors();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(captions().empty());
  EXPECT_EQ(shell.eval("main", "fetch('/sitzung').then(r => r.json()).then(v => v.session)"), true);
  EXPECT_NE(failure_logs(shell.temp()).find("Browser wiederhergestellt (main)"), std::string::npos)
      << failure_logs(shell.temp());
  EXPECT_EQ(looks().title, title_before);
  EXPECT_TRUE(shell.inspect_until("main", room + ".join() === " + json(room_before).dump() + ".join()", 10s))
      << "before " << room_before.dump() << ", after " << shell.inspect("main", room).dump();

  ASSERT_TRUE(shell.close_page("main"));
  const auto code = child.wait_for(40s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
  EXPECT_EQ(*code, 0) << child.errors();
  EXPECT_TRUE(has_request(request_log(), "POST", "/internal/desktop/backup-before-exit"));
  EXPECT_EQ(captions(), (std::vector<std::string>{kBackupCaption, kAppMessageCaption}));
  for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LostWindowCrash,
                         testing::Values(CrashCase{"renderer_killed", Crash::renderer},
                                         CrashCase{"browser_killed", Crash::browser}),
                         [](const auto& info) { return std::string(info.param.name); });

// A renderer that ends while its page is still busy in the task that started its own
// navigation (whose next document waits for that task): the page comes back all the same.
TEST_F(LostWindow, ARendererEndingWhileItsPageIsBusyInItsNavigationComesBack) {
  Child child = start_tenant();
  ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
  ASSERT_TRUE(shell.eval_until("main", ready("/")));
  shell.eval("main", "setTimeout(() => { location.href = '/rechnungen'; const t = Date.now(); while (Date.now() - t < 20000) {} }, 0); 0");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(kill_browser_processes(shell.temp(), Crash::renderer)) << joined(processes_naming(shell.temp()));
  ASSERT_TRUE(shell.inspect_until("main", ready("/"), 15s)) << joined(shell.events()) << child.errors();
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
  for (const auto& process : shell_processes(shell.temp())) ::kill(process.pid, SIGKILL);
}

// The selector's page comes back on the start page, which lists the tenants again and starts
// one.
class LostSelector : public LostWindow, public testing::WithParamInterface<CrashCase> {};

TEST_P(LostSelector, ComesBackOnTheStartPage) {
  Child child = shell.start();
  const std::string listed = "document.querySelectorAll('#tenants .tenant-row').length === 2";
  ASSERT_TRUE(shell.inspect_until("selector", listed)) << child.errors();
  shell.inspect("selector", "window.vorher = 1; true");
  ASSERT_TRUE(kill_browser_processes(shell.temp(), GetParam().crash)) << joined(processes_naming(shell.temp()));
  ASSERT_TRUE(shell.inspect_until("selector", listed + " && window.vorher === undefined", 30s))
      << joined(shell.events()) << child.errors();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(captions().empty());
  EXPECT_TRUE(select_through_selector(shell, "M1"));
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LostSelector,
                         testing::Values(CrashCase{"renderer_killed", Crash::renderer},
                                         CrashCase{"browser_killed", Crash::browser}),
                         [](const auto& info) { return std::string(info.param.name); });

// A browser that keeps ending is a failure of the program: the third end within a minute ends
// the shell with the box and the exit code of a failed browser.
TEST_F(LostWindow, ABrowserEndingThreeTimesWithinAMinuteEndsTheShell) {
  Child child = start_tenant();
  ASSERT_TRUE(shell.eval_until("main", ready("/")));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("end " + std::to_string(round));
    shell.inspect("main", "window.vorher = 1; true");
    ASSERT_TRUE(kill_browser_processes(shell.temp(), Crash::browser));
    ASSERT_TRUE(shell.inspect_until("main", ready("/") + " && window.vorher === undefined", 30s))
        << joined(shell.events()) << child.errors();
  }
  ASSERT_TRUE(kill_browser_processes(shell.temp(), Crash::browser));
  const auto code = child.wait_for(40s);
  ASSERT_TRUE(code.has_value()) << "the shell runs on: " << joined(shell.events());
  EXPECT_EQ(*code, 1) << child.errors();
  EXPECT_EQ(captions(), (std::vector<std::string>{kEngineFailureCaption}));
  EXPECT_NE(failure_logs(shell.temp()).find("Browser fehlgeschlagen (main)"), std::string::npos);
}

// The tenant browser's start page closed before the shell took it (as a user closing it at
// once): a new browser is started and the start goes on; where that keeps happening, the choice
// fails with its text and the tenant can be chosen again.
struct EarlyCloseCase {
  const char* name;
  const char* closes;  // how many start pages are closed
  bool starts;         // the first choice starts the tenant
};

void PrintTo(const EarlyCloseCase& c, std::ostream* os) { *os << c.name; }

class LostWindowEarlyClose : public LostWindow, public testing::WithParamInterface<EarlyCloseCase> {};

TEST_P(LostWindowEarlyClose, TheStartGoesOnOrFailsWithItsText) {
  shell.set("BELVANTO_TEST_CLOSE_FIRST_PAGE", GetParam().closes);
  Child child = shell.start();
  if (!GetParam().starts) {
    ASSERT_TRUE(shell.inspect_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2"));
    const json answer = shell.eval("selector",
                                   "belvanto.invoke('select_tenant', {id: 'M1'}).then(() => 'gestartet', (e) => String(e))", 60s);
    EXPECT_NE(answer.get<std::string>().find("Fenster kann nicht angelegt werden"), std::string::npos) << answer.dump();
    EXPECT_FALSE(shell.window("main").has_value());
  }
  ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  EXPECT_TRUE(child.running());
  EXPECT_EQ(shell.eval("main", "fetch('/sitzung').then(r => r.json()).then(v => v.session)"), true);
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Closes, LostWindowEarlyClose,
                         testing::Values(EarlyCloseCase{"once", "1", true}, EarlyCloseCase{"twice", "2", true},
                                         EarlyCloseCase{"at_every_try", "3", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's own question (unsaved input) on a navigation goes to the user in German: refused,
// the page stays with what was typed; accepted, the navigation goes on. No backup question.
struct OwnQuestionCase {
  const char* name;
  const char* page;   // how the page asks: a listener, the body's attribute or its property
  const char* leave;  // the page's way out
};

class PagesOwnQuestion : public LostWindow, public testing::WithParamInterface<OwnQuestionCase> {};

TEST_P(PagesOwnQuestion, ReachesTheUserOnANavigation) {
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,1");
  Child child = start_tenant();
  ASSERT_TRUE(shell.eval_until("main", ready("/")));
  const std::string page = GetParam().page;
  shell.eval("main", "location.href = " + json(page).dump() + "; 0");
  ASSERT_TRUE(shell.eval_until("main", ready(page)));
  shell.eval("main", "document.getElementById('eingabe').value = 'Rechnung 42 halb fertig'; window.bleibt = 1; 0");

  shell.eval("main", std::string("setTimeout(() => { ") + GetParam().leave + " }, 0); 0");
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 1; }, 20s)) << joined(shell.events());
  const auto boxes = json_lines(box_log());
  EXPECT_EQ(boxes[0].value("caption", std::string()), webview::devtools::kPageQuestionCaption);
  EXPECT_EQ(boxes[0].value("text", std::string()), webview::devtools::kPageQuestionText);
  // Refused: the page is still there, with what was typed and its script state.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.inspect("main", "[location.pathname + location.search, document.getElementById('eingabe').value, window.bleibt]"),
            (json{page, "Rechnung 42 halb fertig", 1}));

  // Accepted: the navigation goes on.
  shell.eval("main", std::string("setTimeout(() => { ") + GetParam().leave + " }, 0); 0");
  ASSERT_TRUE(wait_until([&] { return captions().size() >= 2; }, 20s)) << joined(shell.events());
  EXPECT_TRUE(shell.eval_until("main", "window.bleibt === undefined && document.readyState === 'complete'", 20s));
  EXPECT_EQ(captions(), (std::vector<std::string>{webview::devtools::kPageQuestionCaption,
                                                  webview::devtools::kPageQuestionCaption}));
  EXPECT_FALSE(has_request(request_log(), "GET", "/internal/desktop/backup-status"));
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PagesOwnQuestion,
    testing::Values(OwnQuestionCase{"link", "/warnung", "document.getElementById('weiter').click();"},
                    OwnQuestionCase{"script_navigation", "/warnung", "location.href = '/rechnungen';"},
                    OwnQuestionCase{"reload", "/warnung", "location.reload();"},
                    OwnQuestionCase{"link_body_attribute", "/warnung?art=attribut", "document.getElementById('weiter').click();"},
                    OwnQuestionCase{"reload_body_property", "/warnung?art=koerper", "location.reload();"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
