// The application: the set-up step, the asset origin, close requests held back and released,
// exits with a code, window commands seen through the event log, one browser per web data
// folder, and no browser left behind when the shell is killed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "browser_harness.h"
#include "support/child.h"
#include "support/helpers.h"
#include "webview/devtools/page_window.h"
#include "webview/devtools/session.h"
#include "webview/shell_origin.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

webview::AssetTable start_pages() {
  return {{{"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Start</title><p id=t>Startseite</p>"},
           {"/app.js", "text/javascript; charset=utf-8", "window.geladen = 'ja';"}}};
}

// Processes whose command line names the profile folder (the browser and its helpers).
std::vector<int> browser_processes(const std::filesystem::path& data_folder) {
  std::vector<int> pids;
  const std::string needle = "--user-data-dir=" + data_folder.string();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // A process that ends while it is read gives what was read so far (read_file never throws).
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle + " ") != std::string::npos) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

TEST(Application, AssetOriginServesTheTable) {
  BrowserHarness harness(start_pages());
  harness.start();
  auto window = harness.build(page_window("selector", "index.html"));
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window); }));
  EXPECT_EQ(harness.eval(*window, "location.href"), std::string(webview::kAssetOrigin) + "/index.html");
  EXPECT_EQ(harness.eval(*window, "document.getElementById('t').textContent"), "Startseite");
  EXPECT_EQ(harness.eval(*window, "window.isSecureContext"), true);
  EXPECT_EQ(harness.eval(*window, "fetch('/app.js').then(async r => [r.status, r.headers.get('content-type'), await r.text()])"),
            json::array({200, "text/javascript; charset=utf-8", "window.geladen = 'ja';"}));
  EXPECT_EQ(harness.eval(*window, "fetch('/fehlt.css').then(r => r.status)"), 404);
  EXPECT_EQ(harness.eval(*window, "typeof belvanto.invoke"), "function");
}

TEST(Application, CloseRequestHeldBackThenReleased) {
  BrowserHarness harness(start_pages());
  std::atomic<bool> hold{true};
  harness.start([&](webview::Application&, webview::RunEvent& event) {
    if (event.kind == webview::RunEventKind::window_close_requested && hold) event.hold_back();
  });
  auto window = harness.build(page_window("main", "index.html"));
  ASSERT_TRUE(window->close());
  ASSERT_TRUE(eventually([&] { return harness.events().size() == 1; }));
  EXPECT_EQ(harness.events(), std::vector<std::string>{"close_requested main"});
  EXPECT_NE(harness.app().get_window("main"), nullptr);
  EXPECT_EQ(harness.eval(*window, "1 + 1"), 2);

  hold = false;
  ASSERT_TRUE(window->close());
  const auto code = harness.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(harness.events(), (std::vector<std::string>{"close_requested main", "close_requested main", "destroyed main",
                                                        "exit_requested", "exiting"}));
  EXPECT_EQ(harness.app().get_window("main"), nullptr);
}

// A page's own step (here one of its history) leaves without a question only in the task that
// made it: the browser's close that comes after it is the user's, and asked as such, also in a
// minimised window, whose page's timers the browser lets run no more than once a second.
TEST(Application, ACloseRightAfterAHiddenPagesOwnStepIsAskedAsAClose) {
  BrowserHarness harness(start_pages());
  harness.start([&](webview::Application&, webview::RunEvent& event) {
    if (event.kind == webview::RunEventKind::window_close_requested) event.hold_back();
  });
  auto window = harness.build(page_window("main", "index.html"));
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window); }));
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(eventually([&] { return harness.eval(*window, "document.visibilityState") == "hidden"; }));
  // The step is made by a timer of a chain, as a page's polling makes it: the browser lets a
  // hidden page's timers nested that deep run no more than once a second.
  EXPECT_EQ(harness.eval(*window, "new Promise((done) => { const step = (k) => { if (k > 0) return setTimeout(() => step(k - 1), 0);"
                                  " history.pushState(null, '', '?schritt'); done(location.search); }; step(8); })"),
            "?schritt");
  // As the browser's own close does: the page is asked whether it may be left.
  auto session = std::static_pointer_cast<webview::devtools::PageWindow>(window)->session();
  ASSERT_NE(session, nullptr);
  session->send("Page.close", json::object());
  ASSERT_TRUE(eventually([&] { return !harness.events().empty(); }));
  EXPECT_EQ(harness.events(), std::vector<std::string>{"close_requested main"});
  // Held back while the question was open, the window keeps its page.
  EXPECT_EQ(harness.eval(*window, "location.search"), "?schritt");
}

TEST(Application, ExitWithACodeFromAnotherThreadClosesTheBrowser) {
  BrowserHarness harness(start_pages());
  harness.start();
  auto window = harness.build(page_window("main", "index.html"));
  ASSERT_FALSE(browser_processes(harness.dir() / "web-default").empty());
  std::thread([&] { harness.app().request_exit(7); }).join();
  EXPECT_EQ(harness.wait_exit(), std::optional<int>(7));
  EXPECT_EQ(harness.events(), (std::vector<std::string>{"exit_requested", "exiting"}));
  EXPECT_TRUE(eventually([&] { return browser_processes(harness.dir() / "web-default").empty(); }));
}

TEST(Application, FailingSetupStepEndsWithCode101) {
  TempDir dir;
  auto app = webview::make_application({start_pages(), dir / "web", {}});
  app->set_setup([](webview::Application&) -> Status { return fail("Fenster fehlt"); });
  EXPECT_EQ(app->run({}), 101);
}

TEST(Application, WindowCommandsAndTheNativeWindowReachTheEventLog) {
  TempDir log_dir;
  const auto log = log_dir / "events.log";
  ScopedEnv env("BELVANTO_TEST_EVENT_LOG", log.string().c_str());
  BrowserHarness harness(start_pages());
  harness.start();
  auto window = harness.build(page_window("selector", "index.html"));
  auto native = harness.app().native_window("selector");
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(harness.app().native_window("fehlt"), nullptr);
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(eventually([&] { return native->is_minimised(); }));
  native->restore();
  EXPECT_TRUE(eventually([&] { return !native->is_minimised(); }));
  native->bring_to_foreground();
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(eventually([&] { return read_file(log).find("focus selector\nfocus selector\n") != std::string::npos; }));
  EXPECT_EQ(read_file(log), "hide selector\nrestore selector\nshow selector\nfocus selector\nfocus selector\n");
}

TEST(Application, WindowsWithDifferentDataFoldersGetBrowsersOfTheirOwn) {
  BrowserHarness harness(start_pages());
  harness.start();
  const auto folder_a = harness.dir() / "tenants" / "M1";
  const auto folder_b = harness.dir() / "tenants" / "M2";
  auto a = harness.build(page_window("main", "index.html", folder_a));
  auto b = harness.build(page_window("zweites", "index.html", folder_b));
  EXPECT_FALSE(harness.app().build_window(page_window("main", "index.html"), {}).has_value());
  ASSERT_TRUE(eventually([&] { return harness.loaded(*a); }));
  ASSERT_TRUE(eventually([&] { return harness.loaded(*b); }));
  harness.eval(*a, "localStorage.setItem('mandant', 'M1'); 0");
  EXPECT_EQ(harness.eval(*a, "localStorage.getItem('mandant')"), "M1");
  EXPECT_EQ(harness.eval(*b, "localStorage.getItem('mandant')"), nullptr);
  const auto pids_a = browser_processes(folder_a);
  const auto pids_b = browser_processes(folder_b);
  EXPECT_FALSE(pids_a.empty());
  EXPECT_FALSE(pids_b.empty());
  for (int pid : pids_a) EXPECT_EQ(std::count(pids_b.begin(), pids_b.end(), pid), 0);
}

BELVANTO_TEST_HELPER(webview_host) {
  auto app = webview::make_application({start_pages(), std::filesystem::path(args.at(0)), {}});
  app->set_setup([](webview::Application& application) -> Status {
    webview::WindowTemplate tpl;
    tpl.label = "main";
    tpl.url = "index.html";
    auto window = application.build_window(tpl, {});
    if (!window) return fail(window.error());
    std::printf("ready\n");
    std::fflush(stdout);
    return ok();
  });
  return app->run({});
}

TEST(Application, BrowserIsGoneAfterTheShellIsKilledHard) {
  TempDir dir;
  const auto folder = dir / "profil";
  auto host = Child::helper("webview_host", {folder.string()});
  ASSERT_TRUE(wait_until([&] { return host.output().find("ready") != std::string::npos; }, std::chrono::seconds(30)))
      << host.errors();
  ASSERT_FALSE(browser_processes(folder).empty());
  host.kill();
  ASSERT_TRUE(host.wait_for(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(wait_until([&] { return browser_processes(folder).empty(); }, std::chrono::seconds(15)))
      << "left: " << testing::PrintToString(browser_processes(folder));
}

}  // namespace
}  // namespace belvanto::test
