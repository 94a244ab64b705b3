#include "webview/devtools/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "webview/devtools/browser_launch.h"
#include "webview/devtools/page_window.h"
#include "webview/devtools/permissions.h"
#include "webview/devtools/test_hooks.h"
#include "webview/devtools/window_title.h"
#include "webview/event_log.h"

namespace belvanto::webview {

std::unique_ptr<Application> make_application(ApplicationOptions options) {
  return std::make_unique<devtools::Engine>(std::move(options));
}

}  // namespace belvanto::webview

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;

namespace {

// The interceptor that takes a shared worker's requests: the one `pick` gives, picked again once
// it stops serving. The pipe's reader thread, where the worker's events come.
class SharedWorkerRoute {
 public:
  using Pick = std::function<std::shared_ptr<RequestInterceptor>()>;
  explicit SharedWorkerRoute(Pick pick) : pick_(std::move(pick)) {}

  // None when nothing serves the worker any more.
  std::shared_ptr<RequestInterceptor> serving() {
    {
      std::lock_guard lock(mutex_);
      if (serving_ && serving_->serves()) return serving_;
    }
    // Picked outside the lock: the pick visits the windows and their locks.
    auto picked = pick_();
    std::lock_guard lock(mutex_);
    serving_ = picked;
    return serving_;
  }

 private:
  const Pick pick_;
  std::mutex mutex_;
  std::shared_ptr<RequestInterceptor> serving_;
};

}  // namespace

Engine::Engine(ApplicationOptions options) : options_(std::move(options)) {
  if (options_.default_data_folder.empty()) {
    options_.default_data_folder = fs::temp_directory_path() / "belvanto-webview";
  }
}

Engine::~Engine() {
  request_task_stop();
  shutdown_browsers();
  stop_and_join_tasks();
}

bool Engine::post_to_ui(std::function<void()> step) { return loop_.post(std::move(step)); }

bool Engine::on_ui_thread() const { return loop_.on_loop_thread(); }

bool Engine::request_exit(int code) {
  request_task_stop();
  return loop_.post([this, code] {
    if (exiting()) return;
    RunEvent event(RunEventKind::exit_requested, {}, code);
    raise(event);
    exit_now(code);
  });
}

int Engine::run_impl() {
  loop_.post([this] { run_setup(); });
  start_test_script_channel(*this);
  loop_.run();
  stop_test_script_channel();
  // Tasks learn of the end before the browsers go, so that what fails then is not reported;
  // run() joins them once this returns.
  request_task_stop();
  shutdown_browsers();
  return exit_code_;
}

void Engine::exit_impl(int code) {
  exit_code_ = code;
  loop_.stop();
}

void Engine::shutdown_browsers() {
  std::map<fs::path, std::shared_ptr<Browser>> browsers;
  {
    std::lock_guard lock(browsers_mutex_);
    browsers.swap(browsers_);
  }
  for (auto& [folder, browser] : browsers) {
    browser->connection->close_browser();
    empty_download_folder(browser->download_folder);
  }
  // A browser that was replaced or failed to start is kept until here, so that its reader
  // thread never drops the last reference to its own connection.
  std::vector<std::shared_ptr<Browser>> retired;
  {
    std::lock_guard lock(browsers_mutex_);
    retired.swap(retired_);
  }
  for (auto& browser : retired) {
    browser->connection->close_browser();
    // A browser that handed over to another one at its start never took the folder.
    if (browser->owns_download_folder) empty_download_folder(browser->download_folder);
  }
  for (auto& window : take_windows()) std::static_pointer_cast<PageWindow>(window)->mark_destroyed();
}

std::shared_ptr<PageWindow> Engine::window_for_target(const std::string& target_id) {
  for (auto& window : windows()) {
    auto page = std::static_pointer_cast<PageWindow>(window);
    if (page->target_id() == target_id) return page;
  }
  return nullptr;
}

Result<std::shared_ptr<Window>> Engine::build_window_impl(const WindowTemplate& tpl, WindowHooks hooks) {
  // A browser whose start page went before the shell took it (closed by the user at once) has
  // no page to give: it is ended and a new one is started, a few times.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool start_page_gone = false;
    auto built = build_window_in_browser(tpl, hooks, attempt < kAttempts && !ending(), start_page_gone);
    if (built || !start_page_gone) return built;
  }
}

Result<std::shared_ptr<Window>> Engine::build_window_in_browser(const WindowTemplate& tpl, const WindowHooks& hooks,
                                                                bool may_retry, bool& start_page_gone) {
  auto browser = browser_for(tpl.data_folder.value_or(options_.default_data_folder), tpl);
  TRY(browser);
  TargetManager::Attached page;
  bool first_page = false;
  if (pending_popup_ && pending_popup_->browser == *browser) {
    page = std::exchange(pending_popup_, std::nullopt)->page;
  } else {
    // A browser's further windows are opened from a page of one of its shown windows.
    std::shared_ptr<Session> opener;
    for (auto& window : windows()) {
      auto shown = std::static_pointer_cast<PageWindow>(window);
      if (shown->browser() == *browser && !shown->destroyed()) opener = shown->session();
    }
    first_page = !opener && !(*browser)->targets->start_page_taken();
    if (first_page) close_first_page_for_test(tpl.label, *(*browser)->connection);
    auto made = !opener && !first_page
                    ? new_page_in_kept_browser(*browser, tpl)
                    : (*browser)->targets->new_page(opener, static_cast<int>(tpl.width), static_cast<int>(tpl.height));
    if (!made && first_page && made.error().kind == Error::Kind::ended && may_retry) {
      start_page_gone = true;
      end_browser_now(*browser);
    }
    // A kept browser that gives no window is ended, and the window opens in a new one.
    if (!made && !opener && !first_page && may_retry) {
      std::fprintf(stderr, "Kein Fenster im laufenden Browser (%s); er wird neu gestartet.\n", made.error().text.c_str());
      start_page_gone = true;
      end_browser_now(*browser);
    }
    ASSIGN_OR_RETURN(page, std::move(made));
  }
  const std::string target_id = page.session->target_id();
  auto window = std::make_shared<PageWindow>(*this, *browser, tpl, hooks);
  if (auto attached = window->attach(std::move(page)); !attached) {
    window->mark_destroyed();
    (*browser)->targets->close_target(target_id);
    if (first_page && may_retry) {
      start_page_gone = true;
      end_browser_now(*browser);
    }
    return std::unexpected(attached.error());
  }
  window->apply_size();
  if (!tpl.visible) static_cast<void>(window->hide());
  if (tpl.url != "about:blank") static_cast<void>(window->navigate(tpl.url));
  return std::static_pointer_cast<Window>(window);
}

Result<std::shared_ptr<Browser>> Engine::browser_for(const fs::path& data_folder, const WindowTemplate& tpl) {
  const std::string& label = tpl.label;
  {
    std::lock_guard lock(browsers_mutex_);
    if (auto it = browsers_.find(data_folder); it != browsers_.end() && !it->second->connection->closed()) return it->second;
  }
  // A shell that relaunches itself may still be closing its browser on the same web data
  // folder when the new copy starts one. The browser started second then hands over to the
  // closing one and ends at once; it is started again until the folder is free.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    auto browser =
        start_attached_browser(data_folder, {static_cast<int>(tpl.width), static_cast<int>(tpl.height)}, tpl.title);
    if (browser || attempt == kAttempts || browser.error().kind != Error::Kind::ended) {
      if (!browser && browser.error().kind == Error::Kind::ended) {
        // Still handed over after every attempt: a browser this shell does not own keeps the
        // folder (another shell's, or one left behind). Said to the user, not a set-up failure.
        const std::string text = "Der Webdatenordner " + platform::path_to_utf8(data_folder) +
                                 " wird von einem anderen Browser verwendet, der nicht zu diesem Programm gehört. "
                                 "Bitte den anderen Browser beenden und Belvanto erneut starten.";
        fail_engine(label, text);
        return fail(text);
      }
      if (!browser) return fail(browser.error().text);
      std::lock_guard lock(browsers_mutex_);
      if (auto old = browsers_.find(data_folder); old != browsers_.end()) retired_.push_back(old->second);
      browsers_[data_folder] = *browser;
      return *browser;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::vector<std::shared_ptr<PageWindow>> Engine::pages_of(const std::shared_ptr<Browser>& browser) const {
  std::vector<std::shared_ptr<PageWindow>> pages;
  for (auto& shown : windows()) {
    auto page = std::static_pointer_cast<PageWindow>(shown);
    if (page->browser() == browser) pages.push_back(std::move(page));
  }
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a->built_as() < b->built_as(); });
  return pages;
}

Result<std::shared_ptr<Browser>> Engine::start_attached_browser(const fs::path& data_folder, InitialWindowSize size,
                                                                const std::string& title) {
  // The body relay listens before the browser starts, which is told its port. Without a
  // listener large bodies go in messages.
  auto relay = std::make_unique<BodyRelay>();
  const auto relay_port = relay->open();
  auto process = start_browser(data_folder, size, title, options_.window_class,
                               relay_port ? std::optional<std::uint16_t>(*relay_port) : std::nullopt,
                               options_.direct_network);
  if (!process) return fail(process.error().text);
  auto browser = std::make_shared<Browser>();
  browser->headless = browsers_run_headless();
  browser->data_folder = data_folder;
  browser->download_folder = data_folder / "belvanto-downloads";
  std::weak_ptr<Browser> weak = browser;
  TargetManager::Events events;
  events.on_popup = [this, weak](TargetManager::Attached popup, const std::string& opener_id) {
    auto strong = weak.lock();
    if (!strong) return;
    post_to_ui([this, strong, popup = std::move(popup), opener_id]() mutable { on_popup(strong, std::move(popup), opener_id); });
  };
  events.on_shared_worker = [this, weak](TargetManager::SharedWorker worker) {
    auto strong = weak.lock();
    if (!strong) return;
    // In this shell a browser holds the windows of one tenant, and every window of it that
    // carries request handlers carries that tenant's transport. A shared worker may outlive the
    // window that made it, and no window tells which of them made it: it is served through the
    // browser's oldest such window (the tenant window, whose transport lives as long as the
    // tenant's run; its popups are built after it), and when that one stops serving (it went, or
    // took a new page), through the oldest that serves then. A browser without such a window
    // (the selector's) refuses all of the worker's requests.
    std::weak_ptr<Session> requests = worker.requests;
    auto route = std::make_shared<SharedWorkerRoute>([this, weak, requests, url = worker.url]() -> std::shared_ptr<RequestInterceptor> {
      auto browser = weak.lock();
      auto session = requests.lock();
      if (!browser || !session) return nullptr;
      for (auto& page : pages_of(browser)) {
        if (auto interceptor = page->worker_interceptor(session, url)) return interceptor;
      }
      return nullptr;
    });
    if (!route->serving()) {
      strong->targets->refuse_worker(worker);
      return;
    }
    // Its paused requests come on the browser's session; the ends of its reads and its own end on
    // its own session, where nothing is paused (see TargetManager).
    worker.requests->set_event_handler([route, requests](const std::string& method, json& event) {
      if (auto interceptor = route->serving()) {
        interceptor->on_session_event(method, event);
      } else if (auto session = requests.lock(); session && method == "Fetch.requestPaused") {
        // No window serves any more: nothing of the worker goes on untouched.
        session->send("Fetch.failRequest", {{"requestId", event.value("requestId", std::string())}, {"errorReason", "BlockedByClient"}});
      }
    });
    worker.attached.session->set_event_handler([route](const std::string& method, json& event) {
      if (!method.starts_with("Network.")) return;
      if (auto interceptor = route->serving()) interceptor->on_session_event(method, event);
    });
    worker.attached.session->send("Network.enable", network_events_without_bodies());
    if (worker.attached.waiting) worker.attached.session->send("Runtime.runIfWaitingForDebugger", json::object());
  };
  events.serves_transport = [this, weak] {
    auto strong = weak.lock();
    if (!strong) return false;
    for (auto& page : pages_of(strong)) {
      if (auto interceptor = page->interceptor(); interceptor && interceptor->serves()) return true;
    }
    return false;
  };
  events.on_target_gone = [this](const std::string& target_id) {
    post_to_ui([this, target_id] { on_target_gone(target_id); });
  };
  events.on_browser_event = [this, weak](const std::string& method, json& params) {
    if (auto strong = weak.lock()) on_browser_event(strong, method, params);
  };
  browser->targets = TargetManager::open(std::move(*process), std::move(events), std::move(relay));
  browser->connection = browser->targets->connection();
  // New targets, popups among them, wait for us before they run their first line.
  if (auto attach = browser->targets->auto_attach(options_.pause_workers_requests); !attach) {
    {
      std::lock_guard lock(browsers_mutex_);
      retired_.push_back(browser);
    }
    const auto kind = browser->connection->closed() ? Error::Kind::ended : Error::Kind::text;
    return fail(Error(kind, 0, "Browser antwortet nicht: " + attach.error().text));
  }
  // Only now is the folder this browser's: a browser that handed over to another never got here.
  if (auto prepared = prepare_download_folder(browser->download_folder); !prepared) {
    {
      std::lock_guard lock(browsers_mutex_);
      retired_.push_back(browser);
    }
    return fail(prepared.error().text);
  }
  browser->owns_download_folder = true;
  // Before the first page of the shell's: every permission question is answered "denied" for
  // all origins, without asking anyone.
  for (auto& descriptor : denied_permission_descriptors()) {
    browser->connection->send("Browser.setPermission", {{"permission", std::move(descriptor)}, {"setting", "denied"}});
  }
  browser->connection->send("Browser.setDownloadBehavior", {{"behavior", "allowAndName"},
                                                            {"downloadPath", platform::path_to_utf8(browser->download_folder)},
                                                            {"eventsEnabled", true}});
  return browser;
}

void Engine::on_browser_event(const std::shared_ptr<Browser>& browser, const std::string& method, json& params) {
  if (method == "Browser.downloadWillBegin") {
    post_to_ui([this, browser, params] { on_download_begin(browser, params); });
  } else if (method == "Browser.downloadProgress") {
    const std::string state = params.value("state", std::string());
    if (state == "completed" || state == "canceled") {
      post_to_ui([this, browser, params] { on_download_progress(browser, params); });
    }
  } else if (method == "Connection.closed") {
    post_to_ui([this, browser] { on_browser_closed(browser); });
  }
}

void Engine::on_target_gone(const std::string& target_id) {
  auto window = window_for_target(target_id);
  if (!window || window->destroyed()) return;
  // The page went away by itself (the browser closed it without asking it first): the window
  // is gone, but its close is still the shell's to complete.
  window_went_away(*window);
}

void Engine::on_browser_closed(const std::shared_ptr<Browser>& browser) {
  browser->downloads.clear();
  bool folder_taken = false;
  {
    std::lock_guard lock(browsers_mutex_);
    auto it = browsers_.find(browser->data_folder);
    folder_taken = it != browsers_.end() && it->second != browser;
  }
  // A later browser on the same web data folder has the folder now, with its own downloads.
  if (browser->owns_download_folder && !folder_taken) empty_download_folder(browser->download_folder);
  std::vector<std::shared_ptr<PageWindow>> gone;
  for (auto& window : windows()) {
    auto page = std::static_pointer_cast<PageWindow>(window);
    if (page->browser() == browser && !page->destroyed()) gone.push_back(page);
  }
  if (gone.empty() || browser->closing || exiting()) {
    for (auto& window : gone) destroy_window(*window);
    return;
  }
  // The browser under shown windows ended by itself (killed, crashed): it is started again and
  // the windows stand in it as before. One that keeps ending is a failure of the program.
  const auto restarted = restart_browser(browser, gone);
  if (restarted || exiting()) return;
  for (auto& window : gone) window->mark_destroyed();
  fail_engine(gone.front()->label(), "Der Browser des Fensters " + gone.front()->label() +
                                         " wurde unerwartet beendet." +
                                         (restarted.error().text.empty() ? "" : " " + restarted.error().text));
}

Status Engine::restart_browser(const std::shared_ptr<Browser>& ended,
                               const std::vector<std::shared_ptr<PageWindow>>& windows) {
  constexpr int kEndsPerMinute = 3;
  auto& ends = unexpected_ends_[ended->data_folder];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(ends, [&](auto when) { return now - when > std::chrono::minutes(1); });
    ends.push_back(now);
    if (static_cast<int>(ends.size()) >= kEndsPerMinute) return fail(std::string());
    std::fprintf(stderr, "Browser unerwartet beendet; er wird neu gestartet (%s).\n", windows.front()->label().c_str());
    ASSIGN_OR_RETURN(auto browser, browser_for(ended->data_folder, windows.front()->window_template()));
    const Status rebuilt = rebuild_windows(browser, windows);
    if (rebuilt) break;
    if (exiting()) return rebuilt;
    // The new browser ended before its windows stood in it again: one more end of the folder's
    // browser, and what is left of it goes.
    if (!browser->connection->closed()) end_browser_now(browser);
  }
  for (const auto& window : windows) {
    if (!window->destroyed()) window->page_back("Der Browser des Fensters wurde unerwartet beendet.");
  }
  return ok();
}

Status Engine::rebuild_windows(const std::shared_ptr<Browser>& browser,
                               const std::vector<std::shared_ptr<PageWindow>>& windows) {
  std::shared_ptr<Session> opener;
  for (const auto& window : windows) {
    const WindowTemplate& tpl = window->window_template();
    ASSIGN_OR_RETURN(auto page, browser->targets->new_page(opener, static_cast<int>(tpl.width), static_cast<int>(tpl.height)));
    TRY(window->reattach(browser, std::move(page)));
    opener = window->session();
  }
  return ok();
}

void Engine::end_browser_now(const std::shared_ptr<Browser>& browser) {
  browser->closing = true;
  {
    std::lock_guard lock(browsers_mutex_);
    if (auto it = browsers_.find(browser->data_folder); it != browsers_.end() && it->second == browser) {
      browsers_.erase(it);
    }
    retired_.push_back(browser);
  }
  // Waited for: the next browser on the folder would hand over to this one.
  browser->connection->close_browser();
}

Result<TargetManager::Attached> Engine::new_page_in_kept_browser(const std::shared_ptr<Browser>& browser,
                                                                  const WindowTemplate& tpl) {
  const std::string url = marked_start_url(tpl.title, "belvanto-window-" + std::to_string(++next_kept_window_));
  browser->targets->expect_page(url);
  const int width = static_cast<int>(tpl.width), height = static_cast<int>(tpl.height);
  if (browser->headless) {
    // Nothing is shown: a page in a window of its own does.
    TRY(browser->connection->call("Target.createTarget", {{"url", url}, {"newWindow", true}, {"width", width}, {"height", height}}));
  } else {
    // An application window (no tab strip, no address bar) is only made from a command line.
    TRY(open_window_in_running_browser(browser->data_folder, {width, height}, url, options_.window_class,
                                       options_.direct_network));
  }
  ASSIGN_OR_RETURN(auto page, browser->targets->new_page(nullptr, width, height));
  // The browser has begun to load the page's start document before it was held: it is let
  // finish it first, and the window takes the page as it takes the start page of a new browser.
  if (page.waiting) {
    page.session->send("Runtime.runIfWaitingForDebugger", json::object());
    page.waiting = false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto state = page.session->call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}});
    if (state && (*state)["result"].value("value", std::string()) == "complete") return page;
    if (std::chrono::steady_clock::now() >= until) return fail("Fenster kann nicht angelegt werden: die Seite lädt nicht");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Engine::hold_empty_browsers() { ++browser_holds_; }

void Engine::let_go_of_empty_browsers() {
  if (browser_holds_ > 0 && --browser_holds_ > 0) return;
  std::vector<std::shared_ptr<Browser>> browsers;
  {
    std::lock_guard lock(browsers_mutex_);
    for (auto& [folder, browser] : browsers_) browsers.push_back(browser);
  }
  for (auto& browser : browsers) release_browser(browser);
}

void Engine::release_browser(const std::shared_ptr<Browser>& browser) {
  for (auto& window : windows()) {
    auto page = std::static_pointer_cast<PageWindow>(window);
    if (page->browser() == browser && !page->destroyed()) return;
  }
  // Kept for a window that may be built again; let go with the last hold.
  if (browser_holds_ > 0 && !exiting()) return;
  if (browser->closing.exchange(true)) return;
  {
    std::lock_guard lock(browsers_mutex_);
    if (auto it = browsers_.find(browser->data_folder); it != browsers_.end() && it->second == browser) {
      browsers_.erase(it);
    }
    retired_.push_back(browser);
  }
  // Its connection's reader takes the process's end once the browser closed the pipe.
  browser->connection->send("Browser.close", json::object());
}

}  // namespace belvanto::webview::devtools
