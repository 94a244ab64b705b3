#include "webview/devtools/engine.h"

#include <chrono>
#include <thread>

#include <cstdio>
#include <future>

#include "platform/fs.h"
#include "webview/devtools/browser_launch.h"
#include "webview/devtools/page_window.h"
#include "webview/devtools/test_hooks.h"
#include "webview/event_log.h"

namespace belvanto::webview {

std::unique_ptr<Application> make_application(ApplicationOptions options) {
  return std::make_unique<devtools::Engine>(std::move(options));
}

}  // namespace belvanto::webview

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;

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
    if (exiting_) return;
    RunEvent event(RunEventKind::exit_requested, {}, code);
    raise(event);
    exit_now(code);
  });
}

std::shared_ptr<NativeWindow> Engine::native_window(const std::string& label) {
  if (on_ui_thread()) {
    auto window = get_window(label);
    return window ? window->native_window() : nullptr;
  }
  auto answer = std::make_shared<std::promise<std::shared_ptr<NativeWindow>>>();
  auto future = answer->get_future();
  if (!post_to_ui([this, label, answer] {
        auto window = get_window(label);
        answer->set_value(window ? window->native_window() : nullptr);
      })) {
    return nullptr;
  }
  // A loop that ends before the step runs drops it; the promise then breaks.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return nullptr;
  }
}

void Engine::set_setup(SetupStep step) { setup_ = std::move(step); }

void Engine::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handler_mutex_);
  command_handler_ = std::move(handler);
}

CommandHandler Engine::command_handler() const {
  std::lock_guard lock(handler_mutex_);
  return command_handler_;
}

int Engine::run(RunCallback callback) {
  callback_ = std::move(callback);
  loop_.post([this] {
    if (!setup_) return;
    auto status = setup_(*this);
    if (!status) {
      std::fprintf(stderr, "Einrichtungsschritt der Anwendung fehlgeschlagen: %s\n", status.error().c_str());
      exit_now(101);
    }
  });
  start_test_script_channel(*this);
  loop_.run();
  stop_test_script_channel();
  // Tasks learn of the end before the browsers go, so that what fails then is not reported.
  request_task_stop();
  shutdown_browsers();
  stop_and_join_tasks();
  return exit_code_;
}

void Engine::raise(RunEvent& event) {
  if (callback_) callback_(*this, event);
}

void Engine::exit_now(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  request_task_stop();
  RunEvent event(RunEventKind::exiting, {}, code);
  raise(event);
  loop_.stop();
}

void Engine::shutdown_browsers() {
  std::map<fs::path, std::shared_ptr<Browser>> browsers;
  {
    std::lock_guard lock(browsers_mutex_);
    browsers.swap(browsers_);
  }
  for (auto& [folder, browser] : browsers) browser->connection->close_browser();
  // A browser that was replaced or failed to start is kept until here, so that its reader
  // thread never drops the last reference to its own connection.
  std::vector<std::shared_ptr<Browser>> retired;
  {
    std::lock_guard lock(browsers_mutex_);
    retired.swap(retired_);
  }
  for (auto& browser : retired) browser->connection->close_browser();
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, window] : windows_) window->mark_destroyed();
  windows_.clear();
  sessions_.clear();
}

std::shared_ptr<Window> Engine::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<PageWindow> Engine::window_for_target(const std::string& target_id) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, window] : windows_) {
    if (window->target_id() == target_id) return window;
  }
  return nullptr;
}

void Engine::route_session(const std::string& session, const std::shared_ptr<PageWindow>& window) {
  std::lock_guard lock(windows_mutex_);
  sessions_[session] = window;
}

void Engine::unroute_session(const std::string& session) {
  std::lock_guard lock(windows_mutex_);
  sessions_.erase(session);
}

Result<std::shared_ptr<Window>> Engine::build_window(const WindowTemplate& window, WindowHooks hooks) {
  if (on_ui_thread()) return build_window_on_ui(window, std::move(hooks));
  auto answer = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
  auto future = answer->get_future();
  if (!post_to_ui([this, window, hooks = std::move(hooks), answer]() mutable {
        answer->set_value(build_window_on_ui(window, std::move(hooks)));
      })) {
    return fail("Ereignisschleife ist beendet");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("Ereignisschleife ist beendet");
  }
}

Result<std::shared_ptr<Window>> Engine::build_window_on_ui(const WindowTemplate& tpl, WindowHooks hooks) {
  if (exiting_) return fail("Ereignisschleife ist beendet");
  if (get_window(tpl.label)) return fail("Fenster " + tpl.label + " existiert bereits");
  auto browser = browser_for(tpl.data_folder.value_or(options_.default_data_folder));
  if (!browser) return std::unexpected(browser.error());
  auto target = new_page_target(**browser, tpl);
  if (!target) return std::unexpected(target.error());
  auto window = std::make_shared<PageWindow>(*this, *browser, tpl, std::move(hooks));
  {
    std::lock_guard lock(windows_mutex_);
    windows_[tpl.label] = window;
  }
  if (auto attached = window->attach(target->second.session, target->first, target->second.waiting); !attached) {
    {
      std::lock_guard lock(windows_mutex_);
      windows_.erase(tpl.label);
    }
    window->mark_destroyed();
    (*browser)->connection->send("Target.closeTarget", {{"targetId", target->first}});
    return std::unexpected(attached.error());
  }
  window->apply_size();
  if (!tpl.visible) static_cast<void>(window->hide());
  if (tpl.url != "about:blank") static_cast<void>(window->navigate(tpl.url));
  return std::static_pointer_cast<Window>(window);
}

Result<std::shared_ptr<Browser>> Engine::browser_for(const fs::path& data_folder) {
  {
    std::lock_guard lock(browsers_mutex_);
    if (auto it = browsers_.find(data_folder); it != browsers_.end() && !it->second->connection->closed()) return it->second;
  }
  // A shell that relaunches itself may still be closing its browser on the same web data
  // folder when the new copy starts one. The browser started second then hands over to the
  // closing one and ends at once; it is started again until the folder is free.
  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    auto browser = start_attached_browser(data_folder);
    if (browser || attempt == kAttempts || !browser.error().ended_early) {
      if (!browser) return fail(browser.error().text);
      std::lock_guard lock(browsers_mutex_);
      if (auto old = browsers_.find(data_folder); old != browsers_.end()) retired_.push_back(old->second);
      browsers_[data_folder] = *browser;
      return *browser;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::expected<std::shared_ptr<Browser>, Engine::BrowserStartFailure> Engine::start_attached_browser(
    const fs::path& data_folder) {
  auto process = start_browser(data_folder);
  if (!process) return std::unexpected(BrowserStartFailure{process.error(), false});
  auto browser = std::make_shared<Browser>();
  browser->data_folder = data_folder;
  browser->download_folder = data_folder / "belvanto-downloads";
  std::weak_ptr<Browser> weak = browser;
  browser->connection = std::make_shared<Connection>(std::move(*process), [this, weak](const std::string& session,
                                                                                      const std::string& method, json& params) {
    if (auto strong = weak.lock()) on_event(strong, session, method, params);
  });
  // New targets, popups among them, wait for us before they run their first line.
  auto attach = browser->connection->call(
      "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (!attach) {
    {
      std::lock_guard lock(browsers_mutex_);
      retired_.push_back(browser);
    }
    return std::unexpected(
        BrowserStartFailure{"Browser antwortet nicht: " + attach.error(), browser->connection->closed()});
  }
  std::error_code ec;
  fs::create_directories(browser->download_folder, ec);
  browser->connection->send("Browser.setDownloadBehavior", {{"behavior", "allowAndName"},
                                                            {"downloadPath", platform::path_to_utf8(browser->download_folder)},
                                                            {"eventsEnabled", true}});
  return browser;
}

Result<std::pair<std::string, Browser::Attached>> Engine::new_page_target(Browser& browser, const WindowTemplate& tpl) {
  {
    // The page the browser opened at its start serves the first window.
    std::lock_guard lock(browser.mutex);
    for (auto it = browser.attached.begin(); it != browser.attached.end(); ++it) {
      if (!it->second.waiting) {
        auto claimed = *it;
        browser.attached.erase(it);
        return claimed;
      }
    }
  }
  auto created = browser.connection->call("Target.createTarget", {{"url", "about:blank"},
                                                                  {"newWindow", true},
                                                                  {"background", !tpl.focused},
                                                                  {"width", static_cast<int>(tpl.width)},
                                                                  {"height", static_cast<int>(tpl.height)}});
  if (!created) return fail("Fenster kann nicht angelegt werden: " + created.error());
  const std::string target_id = created->value("targetId", std::string());
  std::unique_lock lock(browser.mutex);
  if (!browser.cv.wait_for(lock, std::chrono::seconds(10), [&] { return browser.attached.contains(target_id); })) {
    return fail("Fenster kann nicht angelegt werden: keine Sitzung");
  }
  auto claimed = *browser.attached.find(target_id);
  browser.attached.erase(target_id);
  return claimed;
}

void Engine::on_event(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& method,
                      json& params) {
  if (session.empty()) {
    on_browser_event(browser, method, params);
    return;
  }
  {
    std::lock_guard lock(browser->mutex);
    if (browser->refused_sessions.contains(session)) {
      if (method == "Fetch.requestPaused") {
        browser->connection->send("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())}, {"errorReason", "Aborted"}},
                                  session);
      }
      return;
    }
  }
  std::shared_ptr<PageWindow> window;
  {
    std::lock_guard lock(windows_mutex_);
    if (auto it = sessions_.find(session); it != sessions_.end()) window = it->second.lock();
  }
  if (!window) return;
  if (method == "Page.windowOpen") {
    window->remember_window_open(params.value("url", std::string()));
    return;
  }
  post_to_ui([window, method, params = std::move(params)]() mutable {
    if (!window->destroyed()) window->on_event(method, params);
  });
}

void Engine::on_browser_event(const std::shared_ptr<Browser>& browser, const std::string& method, json& params) {
  if (method == "Target.attachedToTarget") {
    const json& info = params["targetInfo"];
    const std::string session = params.value("sessionId", std::string());
    const std::string target_id = info.value("targetId", std::string());
    const bool waiting = params.value("waitingForDebugger", false);
    if (info.value("type", std::string()) != "page") {
      if (waiting) browser->connection->send("Runtime.runIfWaitingForDebugger", json::object(), session);
      return;
    }
    const std::string opener = info.value("openerId", std::string());
    if (waiting && !opener.empty()) {
      post_to_ui([this, browser, session, target_id, opener] { on_popup(browser, session, target_id, opener); });
      return;
    }
    {
      std::lock_guard lock(browser->mutex);
      browser->attached[target_id] = {session, waiting};
    }
    browser->cv.notify_all();
  } else if (method == "Target.detachedFromTarget" || method == "Target.targetDestroyed") {
    const std::string target_id = params.value("targetId", std::string());
    if (target_id.empty()) return;
    {
      std::lock_guard lock(browser->mutex);
      browser->attached.erase(target_id);
    }
    post_to_ui([this, target_id] { on_target_gone(target_id); });
  } else if (method == "Browser.downloadWillBegin") {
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
  // The page went away by itself (closed in the browser, or crashed): the window is gone.
  destroy_window(window);
}

void Engine::on_browser_closed(const std::shared_ptr<Browser>& browser) {
  std::vector<std::shared_ptr<PageWindow>> gone;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) {
      if (window->browser() == browser) gone.push_back(window);
    }
  }
  for (auto& window : gone) destroy_window(window);
}

void Engine::request_close(const std::shared_ptr<PageWindow>& window) {
  if (window->destroyed()) return;
  log_window_event("close", window->label());
  RunEvent event(RunEventKind::window_close_requested, window->label(), std::nullopt);
  raise(event);
  if (!event.held_back()) destroy_window(window);
}

void Engine::destroy_window(const std::shared_ptr<PageWindow>& window) {
  if (window->destroyed()) return;
  window->mark_destroyed();
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    if (auto it = windows_.find(window->label()); it != windows_.end() && it->second == window) windows_.erase(it);
    sessions_.erase(window->session());
    last = windows_.empty();
  }
  log_window_event("destroy", window->label());
  if (!window->browser()->connection->closed()) {
    window->browser()->connection->send("Target.closeTarget", {{"targetId", window->target_id()}});
  }
  RunEvent destroyed(RunEventKind::window_destroyed, window->label(), std::nullopt);
  raise(destroyed);
  if (last && !exiting_) {
    RunEvent exit(RunEventKind::exit_requested, {}, std::nullopt);
    raise(exit);
    if (!exit.held_back()) exit_now(0);
  }
}

}  // namespace belvanto::webview::devtools
