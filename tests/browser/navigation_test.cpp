// The per-window hooks: navigation refused or allowed, mail links, page loads of the main
// frame only, new windows opened or refused, downloads saved or cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "browser_harness.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
// Origin every test page is served under; serve_pages cuts exactly this many characters off each
// requested URI, so every request it handles must begin with it.
constexpr const char* kSite = "https://tenant.example.test";

// Builds a request handler that answers from a path-to-body map. The map is captured by value, so
// the handler keeps its own copy after the caller's map is gone.
webview::WebResourceRequestedHandler serve_pages(std::map<std::string, std::string> pages) {
  return [pages](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    const auto uri = (*args->request())->uri().value();
    const auto full = uri.substr(std::string(kSite).size());
    const auto path = full.substr(0, full.find_first_of("?#"));
    const auto it = pages.find(path);
    if (it == pages.end()) {
      // Any path missing from the map gets a 404, so stray requests such as the favicon never fail
      // the handler.
      args->put_response(respond(404, "Content-Type: text/plain\r\n", "fehlt"));
    } else if (path.ends_with(".bin")) {
      // Every ".bin" path is sent as an attachment named daten.bin, whatever its URL. This is what
      // makes the browser treat it as a download rather than a page.
      args->put_response(respond(200, "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"daten.bin\"\r\n", it->second));
    } else {
      args->put_response(respond(200, "Content-Type: text/html; charset=utf-8\r\n", it->second));
    }
    return webview::kSOk;
  };
}

// Collects strings written from hook callbacks and read from the test thread under one mutex.
// all() hands back a copy, so callers can iterate without holding the lock.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool has(const std::string& line) {
    // Searches a snapshot, so a line added during the search is seen only on the next call.
    auto copy = all();
    return std::find(copy.begin(), copy.end(), line) != copy.end();
  }
};

// The request handler is installed before the first navigation so that "/" is already served when
// it is asked for. Failing to reach "/" throws, which ends the test at this point instead of
// later, on a misleading check.
std::shared_ptr<webview::Window> open_site(BrowserHarness& harness, webview::WindowHooks hooks,
                                           std::map<std::string, std::string> pages, const std::string& label = "main") {
  auto window = harness.build(page_window(label, "about:blank"), std::move(hooks));
  harness.handle_requests(*window, serve_pages(std::move(pages)));
  (void)window->navigate(std::string(kSite) + "/");
  if (!eventually([&] { return harness.loaded(*window, "location.pathname === '/'"); })) {
    throw std::runtime_error("page did not load");
  }
  return window;
}

TEST(Navigation, RefusedNavigationLeavesThePageAsItWas) {
  BrowserHarness harness;
  harness.start();
  Recorder asked;
  webview::WindowHooks hooks;
  hooks.on_navigation = [&](webview::Window&, const std::string& url) {
    asked.add(url);
    // Refuses every URL containing "verboten" and records each URL it was asked about, allowed or
    // not.
    return url.find("verboten") == std::string::npos;
  };
  auto window = open_site(harness, hooks, {{"/", "<!doctype html><p>Start</p>"}, {"/verboten", "<p>nein</p>"}, {"/erlaubt", "<p>ja</p>"}});
  // Puts a marker on the current document; if the refused navigation had replaced the document,
  // the marker would be gone. The trailing "0" makes the script's result a plain number.
  harness.eval(*window, "window.zustand = 42; 0");
  harness.eval(*window, "location.href = '/verboten'; 0");
  // Waits until the hook has actually been asked, so the check below cannot pass merely because
  // the navigation had not started yet.
  ASSERT_TRUE(eventually([&] { return asked.has(std::string(kSite) + "/verboten"); }));
  EXPECT_EQ(harness.eval(*window, "[location.pathname, window.zustand]"), json::array({"/", 42}));
  // An allowed navigation after a refused one must still go through.
  harness.eval(*window, "location.href = '/erlaubt'; 0");
  EXPECT_TRUE(eventually([&] { return harness.loaded(*window, "location.pathname === '/erlaubt'"); }));
}

// The shell's navigation asked for while its previous one is still on its way follows that one:
// it starts only once the previous one has its answer and document, and the window ends on it.
// Started beside it, its leave question would go to the document being replaced, and the
// browser would drop it with that document.
TEST(Navigation, TheShellsNextNavigationFollowsTheOneStillOnItsWay) {
  BrowserHarness harness;
  harness.start();
  Recorder seen;
  auto window = harness.build(page_window("main", "about:blank"), {});
  harness.handle_requests(*window, [&](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    const std::string path = (*args->request())->uri().value().substr(std::string(kSite).size());
    // The favicon is answered without being recorded, so seen holds only the page requests whose
    // order is checked at the end.
    if (path == "/favicon.ico") {
      args->put_response(respond(404, "Content-Type: text/plain\r\n", "fehlt"));
      return webview::kSOk;
    }
    seen.add("asked " + path);
    const std::string page = "<!doctype html><p>" + path + "</p>";
    if (path != "/erste") {
      args->put_response(respond(200, "Content-Type: text/html; charset=utf-8\r\n", page));
      return webview::kSOk;
    }
    // The deferral keeps the request for /erste open after this handler returns; it is answered
    // only when complete() is called.
    auto deferral = args->get_deferral();
    if (!deferral) return static_cast<webview::HResult>(deferral.error().code);
    // The thread waits 500 ms and then answers on the UI thread. args and the deferral are
    // captured by value so they outlive this handler.
    static_cast<void>(harness.app().spawn("late-answer", [&harness, &seen, args, page, deferral = *deferral](std::stop_token) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      harness.app().post_to_ui([&seen, args, page, deferral] {
        seen.add("answered /erste");
        args->put_response(respond(200, "Content-Type: text/html; charset=utf-8\r\n", page));
        deferral->complete();
      });
    }));
    return webview::kSOk;
  });
  (void)window->navigate(std::string(kSite) + "/erste");
  // /zweite is requested only once /erste is known to be pending, so the two navigations really
  // overlap.
  ASSERT_TRUE(eventually([&] { return seen.has("asked /erste"); }));
  (void)window->navigate(std::string(kSite) + "/zweite");
  EXPECT_TRUE(eventually([&] { return harness.loaded(*window, "location.pathname === '/zweite'"); }));
  // /zweite appearing after "answered /erste" shows it was not asked for before the first
  // navigation had its response.
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"asked /erste", "answered /erste", "asked /zweite"}));
}

TEST(Navigation, MailLinkAsksTheNavigationHook) {
  BrowserHarness harness;
  harness.start();
  Recorder asked;
  webview::WindowHooks hooks;
  hooks.on_navigation = [&](webview::Window&, const std::string& url) {
    asked.add(url);
    // rfind with position 0 only matches at the start, so this refuses exactly the URLs beginning
    // with "mailto:".
    return url.rfind("mailto:", 0) != 0;
  };
  auto window = open_site(harness, hooks, {{"/", "<!doctype html><a id=m href='mailto:buchhaltung@example.test'>Mail</a>"}});
  harness.eval(*window, "document.getElementById('m').click(); 0");
  EXPECT_TRUE(eventually([&] { return asked.has("mailto:buchhaltung@example.test"); }));
  // The refused mail link leaves the document on "/".
  EXPECT_EQ(harness.eval(*window, "location.pathname"), "/");
}

TEST(PageLoad, FinishedEventsComeForTheMainFrameOnly) {
  BrowserHarness harness;
  harness.start();
  Recorder loads;
  webview::WindowHooks hooks;
  hooks.on_page_load = [&](webview::Window&, const webview::PageLoadEvent& event) {
    // Only finished events are recorded; other kinds of page-load event are ignored.
    if (event.kind == webview::PageLoadKind::finished) loads.add(event.url);
  };
  auto window = open_site(harness, hooks,
                          {{"/", "<!doctype html><p>Start</p>"},
                           {"/rahmen", "<!doctype html><iframe src='/innen'></iframe><iframe src='/innen2'></iframe>"},
                           {"/innen", "<p>innen</p>"},
                           {"/innen2", "<p>innen</p>"}});
  // The load of "/" done inside open_site must already have been reported.
  ASSERT_TRUE(eventually([&] { return loads.has(std::string(kSite) + "/"); }));
  (void)window->navigate(std::string(kSite) + "/rahmen");
  ASSERT_TRUE(eventually([&] { return loads.has(std::string(kSite) + "/rahmen"); }));
  // Both iframes are in the document, so the absence of "innen" URLs below cannot come from frames
  // that were never created.
  EXPECT_EQ(harness.eval(*window, "document.querySelectorAll('iframe').length"), 2);
  for (const auto& url : loads.all()) EXPECT_EQ(url.find("innen"), std::string::npos) << url;
}

TEST(NewWindow, PopupOpensInAWindowTheHookBuiltAndARefusedOneLeavesTheOpenerWorking) {
  BrowserHarness harness;
  harness.start();
  Recorder asked;
  std::atomic<int> counter{0};
  webview::WindowHooks hooks;
  hooks.on_new_window = [&](webview::Window&, const webview::NewWindowRequest& request) {
    asked.add(request.url);
    // Every URL except /popup is refused before the counter is touched, so the first popup built
    // is always "local-popup-1".
    if (request.url.find("/popup") == std::string::npos) return webview::NewWindowAnswer::deny();
    auto popup = harness.app().build_window(page_window("local-popup-" + std::to_string(++counter), "about:blank"), {});
    if (!popup) return webview::NewWindowAnswer::deny();
    (void)(*popup)->with_webview([](const std::shared_ptr<webview::WebView>& view) {
      // The filter "*" over all contexts routes every request of the popup to its own handler,
      // which serves only /popup.
      view->add_web_resource_requested_filter("*", webview::ResourceContext::all);
      view->add_web_resource_requested(serve_pages({{"/popup", "<!doctype html><title>Beleg</title><p>Popup</p>"}}));
    });
    return webview::NewWindowAnswer::create(*popup);
  };
  auto window = open_site(harness, hooks, {{"/", "<!doctype html><p>Start</p>"}});

  harness.eval(*window, "window.open('/extern', '_blank'); 0");
  ASSERT_TRUE(eventually([&] { return asked.has(std::string(kSite) + "/extern"); }));
  // After the refusal, the opener still runs timers and resolves promises: 6 * 7 gives 42.
  EXPECT_EQ(harness.eval(*window, "new Promise(r => setTimeout(() => r(6 * 7), 50))"), 42);
  // The refused request built no window.
  EXPECT_EQ(harness.app().get_window("local-popup-1"), nullptr);

  harness.eval(*window, "window.open('/popup', '_blank'); 0");
  ASSERT_TRUE(eventually([&] { return harness.app().get_window("local-popup-1") != nullptr; }));
  auto popup = harness.app().get_window("local-popup-1");
  // The popup's document may not be ready yet, and an eval that throws then simply counts as not
  // yet.
  EXPECT_TRUE(eventually([&] {
    try {
      // The document carries the window's title, not its page's own.
      return harness.eval(*popup, "document.querySelector('p').textContent + ' ' + document.title + ' ' + location.href") ==
             "Popup Test " + std::string(kSite) + "/popup";
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(harness.eval(*window, "new Promise(r => setTimeout(() => r('lebt'), 50))"), "lebt");
}

TEST(Download, SavedToTheChosenPathOrCancelled) {
  BrowserHarness harness;
  harness.start();
  const auto chosen = harness.dir() / "Ablage" / "gewaehlt.bin";
  Recorder events;
  std::atomic<bool> cancel{false};
  webview::WindowHooks hooks;
  // For a requested download, records the URL and the file name the browser proposed, then cancels
  // or redirects it to chosen. Finished events record the outcome and the destination.
  hooks.on_download = [&](webview::Window&, webview::DownloadEvent& event) {
    if (event.kind == webview::DownloadEventKind::requested) {
      events.add("requested " + event.url + " " + std::filesystem::path(event.destination).filename().string());
      // Returning false cancels the download.
      if (cancel) return false;
      event.destination = chosen.string();
      return true;
    }
    events.add(std::string("finished ") + (event.success ? "ok " : "failed ") + event.destination);
    return true;
  };
  const std::string content(100000, 'x');
  auto window = open_site(harness, hooks, {{"/", "<!doctype html><p>Start</p>"}, {"/daten.bin", content}});
  harness.eval(*window, "location.href = '/daten.bin'; 0");
  ASSERT_TRUE(eventually([&] { return events.has("finished ok " + chosen.string()); })) << testing::PrintToString(events.all());
  // The proposed name is daten.bin, taken from the Content-Disposition header.
  EXPECT_TRUE(events.has("requested " + std::string(kSite) + "/daten.bin daten.bin"));
  EXPECT_EQ(read_file(chosen), content);

  cancel = true;
  // Removing the first file means the existence check below can only see a file written by the
  // second download.
  std::filesystem::remove(chosen);
  // The query makes a new URL, but serve_pages drops it, so the same attachment is served.
  harness.eval(*window, "location.href = '/daten.bin?wieder'; 0");
  // Three events are the first download's requested and finished, plus the second one's requested.
  ASSERT_TRUE(eventually([&] { return events.all().size() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a cancelled download must leave nothing behind
  // After the wait, still three events: the cancelled download reported no finished event.
  EXPECT_EQ(events.all().size(), 3u) << testing::PrintToString(events.all());
  EXPECT_FALSE(std::filesystem::exists(chosen));
  EXPECT_TRUE(std::filesystem::is_empty(harness.dir() / "web-default" / "belvanto-downloads"));
  // Neither download navigated the window away from "/".
  EXPECT_EQ(harness.eval(*window, "location.pathname"), "/");
}

// The hook of a requested download may wait on the user (the save-as dialog) as long as the
// user takes: meanwhile the window answers and goes to other pages, the browser saves on, and
// the answer given at the end stands.
TEST(Download, AHookThatWaitsLeavesTheWindowAnswering) {
  BrowserHarness harness;
  harness.start();
  const auto chosen = harness.dir() / "Ablage" / "spaet.bin";
  std::atomic<bool> asking{false};
  Recorder finished;
  // Let go however the test ends, before the application joins the hook's thread.
  struct Release {
    // The promise can be set only once. done, flipped through exchange, lets now() be called any
    // number of times. The destructor releases a hook still waiting when an ASSERT returns early.
    std::promise<void> promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  // A shared_future can be copied into the hook and waited on there.
  std::shared_future<void> released = release.promise.get_future().share();
  webview::WindowHooks hooks;
  hooks.on_download = [&, released](webview::Window&, webview::DownloadEvent& event) {
    if (event.kind == webview::DownloadEventKind::requested) {
      asking = true;
      // Blocks the hook until the test calls release.now().
      released.wait();
      event.destination = chosen.string();
      return true;
    }
    finished.add(std::string(event.success ? "ok " : "failed ") + event.destination);
    return true;
  };
  const std::string content(100000, 'w');
  auto window = open_site(harness, hooks,
                          {{"/", "<!doctype html><p>Start</p>"}, {"/daten.bin", content}, {"/weiter", "<p>weiter</p>"}});
  harness.eval(*window, "location.href = '/daten.bin'; 0");
  ASSERT_TRUE(eventually([&] { return asking.load(); }));
  // This eval succeeds within 5 seconds while the hook is still blocked.
  EXPECT_EQ(harness.eval(*window, "6 * 7", std::chrono::seconds(5)), 42);
  harness.eval(*window, "location.href = '/weiter'; 0", std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return harness.loaded(*window, "location.pathname === '/weiter'"); }));
  // No finished event arrives before the hook has answered.
  EXPECT_TRUE(finished.all().empty());
  release.now();
  ASSERT_TRUE(eventually([&] { return !finished.all().empty(); })) << testing::PrintToString(finished.all());
  // Exactly one finished event, at the destination set after the wait.
  EXPECT_EQ(finished.all(), std::vector<std::string>{"ok " + chosen.string()});
  EXPECT_EQ(read_file(chosen), content);
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(harness.dir() / "web-default" / "belvanto-downloads"); }));
}

// A destination that holds a file already: only a hook that asked the user about replacing it
// (the save-as dialog's overwrite question) lets the download take its place.
struct ExistingFileCase {
  const char* name;
  // What the hook reports about having asked the user whether to replace the file.
  bool replace_confirmed;
  // Whether the download is expected to end with the old file replaced.
  bool replaced;
};

class DownloadOverExistingFile : public testing::TestWithParam<ExistingFileCase> {};

TEST_P(DownloadOverExistingFile, ReplacesItOnlyAfterTheQuestion) {
  const ExistingFileCase& c = GetParam();
  BrowserHarness harness;
  harness.start();
  const auto chosen = harness.dir() / "Ablage" / "vorhanden.bin";
  // The file at the destination exists before the download starts.
  write_file(chosen, "alter Inhalt");
  Recorder finished;
  webview::WindowHooks hooks;
  hooks.on_download = [&](webview::Window&, webview::DownloadEvent& event) {
    if (event.kind == webview::DownloadEventKind::requested) {
      event.destination = chosen.string();
      // Replacing the file depends on this flag. With false, the download is expected to fail and
      // the old content to stay.
      event.replace_confirmed = c.replace_confirmed;
      return true;
    }
    finished.add(std::string(event.success ? "ok " : "failed ") + event.destination);
    return true;
  };
  const std::string content(50000, 'n');
  auto window = open_site(harness, hooks, {{"/", "<!doctype html><p>Start</p>"}, {"/daten.bin", content}});
  harness.eval(*window, "location.href = '/daten.bin'; 0");
  ASSERT_TRUE(eventually([&] { return !finished.all().empty(); }));
  // "NotAsked" expects "failed" with "alter Inhalt" kept; "Confirmed" expects "ok" with the new
  // content.
  EXPECT_EQ(finished.all(), std::vector<std::string>{std::string(c.replaced ? "ok " : "failed ") + chosen.string()});
  EXPECT_EQ(read_file(chosen), c.replaced ? content : "alter Inhalt");
  // Nothing of the download stays in the profile, whichever way it ended.
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(harness.dir() / "web-default" / "belvanto-downloads"); }));
}

// The name generator turns each case's name into its test name, so the two runs end in /NotAsked
// and /Confirmed.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadOverExistingFile,
                         testing::Values(ExistingFileCase{"NotAsked", false, false}, ExistingFileCase{"Confirmed", true, true}),
                         [](const testing::TestParamInfo<ExistingFileCase>& info) { return std::string(info.param.name); });

TEST(Download, AWindowWithoutAHookSavesUnderANameNoFileHasYet) {
  BrowserHarness harness;
  const auto home = harness.dir() / "heim";
  // HOME points into the test directory and USERPROFILE is cleared, so the default download folder
  // lands under heim. This must happen before start().
  ScopedEnv home_env("HOME", home.string().c_str());
  ScopedEnv profile_env("USERPROFILE", nullptr);
  const auto downloads = home / "Downloads";
  // The occupied daten.bin forces the first download to "daten (1).bin". The second then finds
  // both names taken and uses "daten (2).bin".
  write_file(downloads / "daten.bin", "alter Inhalt");
  harness.start();
  const std::string content(30000, 'z');
  auto window = open_site(harness, {}, {{"/", "<!doctype html><p>Start</p>"}, {"/daten.bin", content}});
  harness.eval(*window, "location.href = '/daten.bin'; 0");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(downloads / "daten (1).bin"); }));
  harness.eval(*window, "location.href = '/daten.bin?zwei'; 0");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(downloads / "daten (2).bin"); }));
  // Neither download touched the file that was there first.
  EXPECT_EQ(read_file(downloads / "daten.bin"), "alter Inhalt");
  EXPECT_EQ(read_file(downloads / "daten (1).bin"), content);
  EXPECT_EQ(read_file(downloads / "daten (2).bin"), content);
}

}  // namespace
}  // namespace belvanto::test
