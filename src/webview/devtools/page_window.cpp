#include "webview/devtools/page_window.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/message_box.h"
#include "webview/asset_table.h"
#include "webview/devtools/bindings.h"
#include "webview/devtools/leave_question.h"
#include "webview/devtools/permissions.h"
#include "webview/devtools/test_hooks.h"
#include "webview/devtools/web_view.h"
#include "webview/devtools/window_title.h"
#include "webview/event_log.h"
#include "webview/shell_origin.h"

namespace belvanto::webview::devtools {

namespace {

class PageNativeWindow : public NativeWindow {
 public:
  explicit PageNativeWindow(std::weak_ptr<PageWindow> window) : window_(std::move(window)) {}

  bool is_minimised() override {
    auto window = window_.lock();
    if (!window || window->destroyed()) return false;
    auto found = window->connection().call("Browser.getWindowForTarget", {{"targetId", window->target_id()}});
    if (!found) return false;
    return (*found)["bounds"].value("windowState", std::string()) == "minimized";
  }

  void restore() override {
    auto window = window_.lock();
    if (!window || window->destroyed()) return;
    log_window_event("restore", window->label());
    static_cast<void>(window->show());
  }

  void bring_to_foreground() override {
    auto window = window_.lock();
    if (!window || window->destroyed()) return;
    static_cast<void>(window->set_focus());
  }

 private:
  std::weak_ptr<PageWindow> window_;
};

std::uint64_t next_window_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

PageWindow::PageWindow(Engine& engine, std::shared_ptr<Browser> browser, WindowTemplate tpl, WindowHooks hooks)
    : Window(engine),
      engine_(engine),
      built_as_(next_window_number()),
      browser_(std::move(browser)),
      template_(std::move(tpl)),
      hooks_(std::move(hooks)) {
  route_events();
}

void PageWindow::route_events() {
  // The handlers run on the UI thread while the window lives: the posted event holds it.
  // Paused requests never come here: the request interceptor takes them on the pipe's reader.
  events_.on("Page.fileChooserOpened", [this](json& params) { interceptor()->on_file_chooser(params, engine_); });
  events_.on("Runtime.bindingCalled", [this](json& params) {
    if (params.value("name", std::string()) == kHandOnBindingName) {
      hand_on(params.value("payload", std::string()));
      return;
    }
    on_binding_called(params, frames_, session(), engine_.command_handler(), label());
  });
  events_.on("Runtime.executionContextCreated", [this](json& params) { frames_.on_context_created(params); });
  events_.on("Runtime.executionContextDestroyed", [this](json& params) { frames_.on_context_destroyed(params); });
  events_.on("Runtime.executionContextsCleared", [this](json&) { frames_.on_contexts_cleared(); });
  events_.on("Page.frameNavigated", [this](json& params) { on_frame_navigated(params); });
  events_.on("Page.navigatedWithinDocument", [this](json& params) { frames_.on_navigated_within_document(params); });
  events_.on("Page.frameStartedNavigating", [this](json& params) {
    if (params.value("frameId", std::string()) == frames_.main_frame_id()) {
      navigations_.started(params.value("loaderId", std::string()));
    }
  });
  events_.on("Page.lifecycleEvent", [this](json& params) { on_lifecycle_event(params); });
  events_.on("Page.frameStoppedLoading", [this](json& params) {
    if (params.value("frameId", std::string()) != frames_.main_frame_id()) return;
    send_navigation(navigations_.stopped());
    if (navigations_.pausing()) resume_navigation_after_the_page();
  });
}

std::shared_ptr<Browser> PageWindow::browser() const {
  std::lock_guard lock(page_mutex_);
  return browser_;
}

std::shared_ptr<Session> PageWindow::session() const {
  std::lock_guard lock(page_mutex_);
  return session_;
}

std::shared_ptr<RequestInterceptor> PageWindow::interceptor() const {
  std::lock_guard lock(page_mutex_);
  return interceptor_;
}

std::string PageWindow::target_id() const {
  std::lock_guard lock(page_mutex_);
  return session_ ? session_->target_id() : std::string();
}

NewWindowRequest PageWindow::take_window_open() {
  std::lock_guard lock(page_mutex_);
  return std::exchange(window_open_, NewWindowRequest{});
}

namespace {

// "width=480" and "height=360" of the features the page gave window.open.
NewWindowRequest window_open_request(const json& params) {
  NewWindowRequest request;
  request.url = params.value("url", std::string());
  const json features = params.value("windowFeatures", json::array());
  for (const auto& feature : features) {
    if (!feature.is_string()) continue;
    const std::string text = feature.get<std::string>();
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    double value = 0;
    try {
      value = std::stod(text.substr(equals + 1));
    } catch (const std::exception&) {
      continue;
    }
    if (value <= 0) continue;
    if (name == "width") request.width = value;
    if (name == "height") request.height = value;
  }
  return request;
}

}  // namespace

Status PageWindow::attach(TargetManager::Attached page) {
  if (!webview_) webview_ = std::make_shared<PageWebView>(self());
  std::weak_ptr<PageWindow> weak = self();
  auto interceptor = std::make_shared<RequestInterceptor>(
      page.session, engine_.assets(),
      [weak](const std::string& url) {
        auto window = weak.lock();
        return !window || !window->hooks_.on_navigation || window->hooks_.on_navigation(*window, url);
      },
      [&engine = engine_](std::function<void()> step) { return engine.post_to_ui(std::move(step)); },
      [&engine = engine_](TaskBody step) { return engine.page_requests().post(std::move(step)); }, webview_);
  std::shared_ptr<Session> previous_session;
  std::shared_ptr<RequestInterceptor> previous_interceptor;
  {
    std::lock_guard lock(page_mutex_);
    previous_session = std::exchange(session_, page.session);
    previous_interceptor = std::exchange(interceptor_, interceptor);
  }
  if (previous_interceptor) {
    interceptor->take_over(*previous_interceptor);
    previous_interceptor->stop();
  }
  if (previous_session) previous_session->set_event_handler({});
  frames_.reset(page.session->target_id());
  navigations_.reset();
  // The new page's first document is the first the user may go back to.
  clear_history_ = true;
  history_start_loader_.clear();
  std::weak_ptr<Session> weak_session = page.session;
  std::weak_ptr<RequestInterceptor> weak_interceptor = interceptor;
  // Whether a leave question is a navigation's is told by what came right before it on the
  // pipe, so it is judged here, in the pipe's order, before anything waits for the UI thread.
  auto tie = std::make_shared<LeaveQuestionTie>();
  // What the guard last reported of the page's own handlers (this thread only).
  auto page_asks = std::make_shared<PageAsks>();
  page.session->set_event_handler([weak, weak_session, weak_interceptor, tie, page_asks,
                                   main_frame = page.session->target_id()](const std::string& method, json& params) {
    const bool navigation = tie->observe(method, params, main_frame);
    auto window = weak.lock();
    if (!window || window->destroyed()) return;
    if (method == "Runtime.bindingCalled" && params.value("name", std::string()) == kPageAsksBindingName) {
      *page_asks = PageAsks::from_report(params.value("payload", std::string()));
      return;
    }
    if (method == "Page.javascriptDialogOpening") {
      // A close may follow: the window's place is taken while the window still stands.
      window->remember_place();
      const PageAsks page = std::exchange(*page_asks, PageAsks{});
      window->engine_.post_to_ui([window, weak_session, params = std::move(params), navigation, page] {
        if (window->destroyed() || window->session() != weak_session.lock()) return;
        auto session = window->session();
        on_leave_question(
            params, navigation || window->navigations_.before_its_request(), page, *session,
            [window] {
              // The close wins over the shell's navigation it gave up, which goes again after it.
              window->navigations_.close_asked();
              if (window->navigations_.pausing()) window->resume_navigation_after_the_page();
              static_cast<void>(window->close());
            },
            [window, session] { window->ask_user_to_leave(session); });
      });
      return;
    }
    if (method == "Runtime.bindingCalled" && params.value("name", std::string()) == kPlaceBindingName) {
      // Asked at once, on this thread: the page may be on its way out.
      window->remember_place();
      return;
    }
    if (method == "Inspector.targetCrashed") {
      // The page's renderer ended (killed, out of memory): the target stays, with no page in it.
      window->engine_.post_to_ui([window, weak_session] {
        if (window->destroyed() || window->session() != weak_session.lock()) return;
        window->page_back("Die Seite des Fensters ist abgestürzt.");
      });
      return;
    }
    if (method == "Page.windowOpen") {
      std::lock_guard lock(window->page_mutex_);
      window->window_open_ = window_open_request(params);
      return;
    }
    if (method == "Target.attachedToTarget") {
      if (auto interceptor = weak_interceptor.lock()) window->attach_frame(*interceptor, params);
      return;
    }
    // Page requests and the frame origins they are judged by stay on this (the reader) thread,
    // in the pipe's order: a request never waits for the UI thread.
    if (method == "Fetch.requestPaused" && params.value("resourceType", std::string()) == "Document" &&
        params.value("frameId", std::string()) == window->target_id()) {
      window->engine_.post_to_ui([window, weak_session] {
        if (window->destroyed() || window->session() != weak_session.lock()) return;
        window->navigations_.requested();
      });
    }
    if (auto interceptor = weak_interceptor.lock()) {
      // The network events tell the interceptor when each request ends; the window needs none.
      if (interceptor->on_session_event(method, params)) return;
      if (method == "Page.frameNavigated" && !params["frame"].contains("parentId")) interceptor->forget_chosen_files();
    } else if (method == "Fetch.requestPaused" || method.starts_with("Network.")) {
      return;
    }
    window->engine_.post_to_ui([window, weak_session, method, params = std::move(params)]() mutable {
      // Events of a page the window has given up are dropped.
      if (window->destroyed() || window->session() != weak_session.lock()) return;
      window->events_.dispatch(method, params);
    });
  });
  std::vector<json> steps = {
      // Before any other script, and in the document that is there already.
      {{"method", "Page.addScriptToEvaluateOnNewDocument"},
       {"params", {{"source", peer_connection_guard_script()}, {"runImmediately", true}}}},
      // Tells of the page's crash.
      {{"method", "Inspector.enable"}, {"params", json::object()}},
      {{"method", "Page.enable"}, {"params", json::object()}},
      {{"method", "Page.setLifecycleEventsEnabled"}, {"params", {{"enabled", true}}}},
      {{"method", "Runtime.enable"}, {"params", json::object()}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kBindingName}}}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kHandOnBindingName}}}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kPlaceBindingName}}}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kPageAsksBindingName}}}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kPageBusyBindingName}}}},
      {{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", bridge_script()}}}},
      {{"method", "Page.setInterceptFileChooserDialog"}, {"params", {{"enabled", true}}}},
      {{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", close_guard_script()}}}},
      // The page's dedicated workers: the ends of their requests are told on their own sessions.
      // Its frames in processes of their own: their requests are paused on their own sessions.
      {{"method", "Target.setAutoAttach"}, {"params", frames_and_workers_auto_attach()}},
  };
  // The window shows the shell's title, not the page's: in every new document, and in the one
  // that is there already (a popup's first, empty one; the browser's start page) once it runs.
  const std::string title_keeper = template_.title.empty() ? std::string() : title_keeper_script(template_.title);
  if (!title_keeper.empty()) {
    steps.push_back({{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", title_keeper}}}});
  }
  interceptor->update();
  // Sent together; the session takes them in order, and the last answer stands for all.
  for (const auto& step : steps) page.session->send(step["method"], step["params"]);
  // The document that is there already (a popup's first, empty one) hands addresses on as well.
  const auto prepare_present_document = [&] {
    page.session->send("Runtime.evaluate", {{"expression", hand_on_script()}});
    if (!title_keeper.empty()) page.session->send("Runtime.evaluate", {{"expression", title_keeper}});
  };
  if (page.waiting) {
    // A page held before its first line is let go after the steps; nothing here waits for its
    // answers. A popup in a renderer of its own answers them only once its first document
    // request was answered, and that answer comes from this (the UI) thread.
    page.session->send("Runtime.runIfWaitingForDebugger", json::object());
    prepare_present_document();
    return ok();
  }
  prepare_present_document();
  auto last = page.session->call("Runtime.evaluate", {{"expression", "0"}});
  if (!last) return fail("Fenster kann nicht vorbereitet werden: " + last.error().text);
  return ok();
}

Status PageWindow::reattach(std::shared_ptr<Browser> browser, TargetManager::Attached page) {
  {
    std::lock_guard lock(page_mutex_);
    browser_ = std::move(browser);
  }
  TRY(attach(std::move(page)));
  if (const auto place = last_place()) {
    place_at(*place);
  } else {
    apply_size();
  }
  if (size_state_->hidden) set_window_state("minimized");
  return ok();
}

void PageWindow::page_back(const std::string& why) {
  // What the shell's navigation was about died with the page.
  navigations_.reset();
  const std::string last = frames_.main_frame_url();
  if (hooks_.on_page_back) {
    hooks_.on_page_back(*this, why);
  } else if (!last.empty()) {
    static_cast<void>(navigate(last));
  }
}

bool PageWindow::page_lost() const {
  const auto page = session();
  if (!page || destroyed_) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto refused = answer->get_future();
  // Answered by the browser itself, however busy the page's script is: only a page that has
  // gone from its window, or whose navigation waits for its busy script, is refused it. No
  // answer in time is no refusal.
  page->send("Page.getNavigationHistory", json::object(),
             [answer](Result<json> result) { answer->set_value(!result.has_value()); });
  return refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready && refused.get() &&
         !connection().closed();
}

void PageWindow::attach_frame(RequestInterceptor& page_interceptor, const json& params) {
  auto frame = browser()->targets->session(params.value("sessionId", std::string()));
  if (!frame) return;
  // Its requests take the page's way on its own session, before its first line runs; its own
  // frames and workers attach through it. It gets none of the shell's bindings or page scripts
  // (no frame of a page has the shell's commands), only the peer-connection guard that every
  // document of a shell window runs.
  auto interceptor = page_interceptor.for_frame(frame);
  frame->set_event_handler([interceptor](const std::string& method, json& event) { interceptor->on_session_event(method, event); });
  // Its commits tell the address of its document, its script world the document's origin.
  frame->send("Page.addScriptToEvaluateOnNewDocument", {{"source", peer_connection_guard_script()}, {"runImmediately", true}});
  frame->send("Page.enable", json::object());
  frame->send("Runtime.enable", json::object());
  interceptor->update();
  frame->send("Target.setAutoAttach", frames_and_workers_auto_attach());
  if (params.value("waitingForDebugger", false)) frame->send("Runtime.runIfWaitingForDebugger", json::object());
}

std::shared_ptr<RequestInterceptor> PageWindow::worker_interceptor(std::shared_ptr<Session> requests, const std::string& url) {
  auto page_interceptor = interceptor();
  if (destroyed_ || !page_interceptor || !page_interceptor->serves()) return nullptr;
  return page_interceptor->for_worker(std::move(requests), url);
}

void PageWindow::set_window_state(const std::string& state) const {
  auto connection = browser()->connection;
  connection->send("Browser.getWindowForTarget", {{"targetId", target_id()}}, {}, [connection, state](Result<json> found) {
    if (!found) return;
    connection->send("Browser.setWindowBounds",
                     {{"windowId", (*found)["windowId"]}, {"bounds", {{"windowState", state}}}});
  });
}

void PageWindow::SizeState::note(const json& bounds) {
  if (bounds.value("windowState", std::string("normal")) != "normal") return;
  const auto number = [&](const char* key) -> std::optional<int> {
    const auto found = bounds.find(key);
    if (found == bounds.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<int>();
  };
  const auto left = number("left"), top = number("top"), width = number("width"), height = number("height");
  if (!left || !top || !width || !height || *width <= 0 || *height <= 0) return;
  std::lock_guard lock(mutex);
  place = WindowPlace{*left, *top, *width, *height};
}

std::optional<WindowPlace> PageWindow::last_place() const {
  std::lock_guard lock(size_state_->mutex);
  return size_state_->place;
}

void PageWindow::remember_place() const {
  const std::string target = target_id();
  if (target.empty() || destroyed_) return;
  connection().send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [state = size_state_](Result<json> found) {
    if (found) state->note((*found)["bounds"]);
  });
}

void PageWindow::place_at(const WindowPlace& place) const {
  auto connection = browser()->connection;
  const json bounds = {{"left", place.left}, {"top", place.top}, {"width", place.width}, {"height", place.height}};
    connection->send("Browser.getWindowForTarget", {{"targetId", target_id()}}, {},
                     [connection, bounds, state = size_state_](Result<json> found) {
      if (!found) return;
      {
        std::lock_guard lock(state->mutex);
        state->given = bounds;
      }
      state->note(bounds);
      connection->send("Browser.setWindowBounds", {{"windowId", (*found)["windowId"]}, {"bounds", bounds}});
    });
}

void PageWindow::apply_size(bool again) const {
  auto connection = browser()->connection;
  auto session = this->session();
  if (!session) return;
  if (template_.place) {
    // The window takes the place of one that was there: its bounds as they were, once; later
    // loads leave them as the user has them.
    if (!again) place_at(*template_.place);
    return;
  }
  const int width = static_cast<int>(template_.width);
  const int height = static_cast<int>(template_.height);
  const bool centred = template_.centred;
  const std::string target = target_id();
  constexpr const char* kMeasure =
      "[outerWidth - innerWidth, outerHeight - innerHeight, screen.availLeft || 0, screen.availTop || 0,"
      " screen.availWidth, screen.availHeight, innerWidth, innerHeight]";
  auto state = size_state_;
  session->send("Runtime.evaluate", {{"expression", kMeasure}, {"returnByValue", true}}, [=](Result<json> measured) {
    json bounds = {{"width", width}, {"height", height}};
    bool laid_out = false;
    if (measured) {
      const json value = (*measured)["result"].value("value", json());
      // A page that is not laid out yet measures nothing: then the outer size is taken as is.
      laid_out = value.is_array() && value.size() == 8 && value[6].is_number() && value[6].get<int>() > 0 &&
                 value[7].is_number();
      if (laid_out && again && value[6].get<int>() == width && value[7].get<int>() == height) return;
      if (laid_out) {
        const int outer_width = width + std::max(0, value[0].get<int>());
        const int outer_height = height + std::max(0, value[1].get<int>());
        bounds = {{"width", outer_width}, {"height", outer_height}};
        if (centred) {
          bounds["left"] = value[2].get<int>() + std::max(0, (value[4].get<int>() - outer_width) / 2);
          bounds["top"] = value[3].get<int>() + std::max(0, (value[5].get<int>() - outer_height) / 2);
        }
      }
    }
    if (again && !laid_out) return;
    connection->send("Browser.getWindowForTarget", {{"targetId", target}}, {},
                     [connection, bounds, state, again, target](Result<json> found) {
      // A window hidden (minimised) in the meantime keeps its state. The hide's own command
      // goes out after the flag is set, so a size sent before it cannot undo it.
      if (!found) return;
      const json& now = (*found)["bounds"];
      state->note(now);
      if (state->hidden || now.value("windowState", std::string("normal")) != "normal") {
        state->left_out = true;
        return;
      }
      std::lock_guard lock(state->mutex);
      if (again) {
        if (!state->given.is_object()) return;
        for (const auto& [key, value] : state->given.items()) {
          if (now.value(key, json()) != value) return;  // moved or resized by the user
        }
      }
      state->given = bounds;
      connection->send("Browser.setWindowBounds", {{"windowId", (*found)["windowId"]}, {"bounds", bounds}},
                       {}, [connection, target, state](Result<json>) {
        connection->send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [state](Result<json> placed) {
          if (placed) state->note((*placed)["bounds"]);
        });
      });
    });
  });
}

void PageWindow::show_impl() {
  size_state_->hidden = false;
  set_window_state("normal");
  if (size_state_->left_out.exchange(false)) apply_size();
}

void PageWindow::hide_impl() {
  size_state_->hidden = true;
  set_window_state("minimized");
}

void PageWindow::set_focus_impl() {
  session()->send("Page.bringToFront", json::object());
  connection().send("Target.activateTarget", {{"targetId", target_id()}});
}

void PageWindow::navigate_impl(const std::string& url) {
  // The shell's navigation puts the window on a page of the shell's choosing: what was before
  // it is not the user's to go back to.
  clear_history_ = true;
  send_navigation(navigations_.ask(resolve_page_url(url)));
}

void PageWindow::send_navigation(std::optional<ShellNavigations::Send> next) {
  if (!next) return;
  std::weak_ptr<PageWindow> weak = self();
  const unsigned serial = next->serial;
  session()->send("Page.navigate", {{"url", next->url}}, [weak, serial, &engine = engine_](Result<json> answer) {
    std::optional<std::string> loader;
    bool aborted = false;
    if (answer) {
      const std::string error = answer->value("errorText", std::string());
      if (error.empty()) loader = answer->value("loaderId", std::string());
      aborted = error == "net::ERR_ABORTED" && !answer->value("isDownload", false);
    }
    engine.post_to_ui([weak, serial, loader = std::move(loader), aborted] {
      auto window = weak.lock();
      if (!window || window->destroyed()) return;
      window->send_navigation(window->navigations_.answered(serial, loader, aborted));
      if (window->navigations_.pausing()) window->resume_navigation_after_the_page();
    });
  });
}

void PageWindow::resume_navigation_after_the_page() {
  // The page answers only once it is free: a close that aborted the navigation has put its
  // question to the page by then, and it came here first.
  std::weak_ptr<PageWindow> weak = self();
  auto asked = session();
  asked->send("Runtime.evaluate", {{"expression", "0"}}, [weak, asked, &engine = engine_](Result<json>) {
    engine.post_to_ui([weak, asked] {
      auto window = weak.lock();
      if (!window || window->destroyed() || window->session() != asked) return;
      window->send_navigation(window->navigations_.resume());
    });
  });
}

void PageWindow::destroy_impl() {
  mark_destroyed();
  auto session = this->session();
  if (session) session->set_event_handler({});
  if (auto interceptor = this->interceptor()) interceptor->stop();
  const auto browser = this->browser();
  browser->targets->close_target(target_id());
  engine_.release_browser(browser);
}

std::shared_ptr<NativeWindow> PageWindow::native_window() { return std::make_shared<PageNativeWindow>(self()); }

void PageWindow::on_frame_navigated(const json& params) {
  const FrameTracker::Commit commit = frames_.on_frame_navigated(params);
  if (!commit.main) return;
  // The empty document a window is opened on (or the browser's start document), and the shell's
  // pages before the one it put the window on, go from the window's history.
  if (clear_history_ && commit.url != "about:blank" && url_scheme(commit.url) != "data") {
    clear_history_ = false;
    history_start_loader_ = params["frame"].value("loaderId", std::string());
  }
  const std::optional<ShellNavigations::Send> next = navigations_.committed(params["frame"].value("loaderId", std::string()));
  // A document that follows a window's first, empty one of the same origin keeps that one's
  // script world, where no script for new documents runs again: it is given the title here.
  if (!template_.title.empty()) session()->send("Runtime.evaluate", {{"expression", title_keeper_script(template_.title)}});
  // The browser puts a page's leave question only to a page the user has touched; untouched, a
  // close (close button, Alt+F4, Ctrl+W) would take the page away without a word to the shell.
  // Each new document of the window counts as touched from its start.
  session()->send("Runtime.evaluate", {{"expression", "0"}, {"userGesture", true}});
  interceptor()->forget_chosen_files();
  if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::started, commit.url});
  send_navigation(next);
}

void PageWindow::on_lifecycle_event(const json& params) {
  if (params.value("frameId", std::string()) != frames_.main_frame_id()) return;
  const std::string name = params.value("name", std::string());
  if (!history_start_loader_.empty() && params.value("loaderId", std::string()) == history_start_loader_) {
    clear_history_before_start();
  }
  if (name != "load") return;
  // The browser shows its bars (as root: the sandbox warning) once the window is up and may
  // take them away with a navigation, so the frame is measured again after each load.
  apply_size(true);
  remember_place();
  note_page_loaded(self());
  if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::finished, frames_.main_frame_url()});
}

void PageWindow::clear_history_before_start() {
  // The browser reports a commit before it has taken it in itself: the history is cleared only
  // once the browser's own history stands on the document, else at the document's next event.
  if (history_query_on_way_) return;
  history_query_on_way_ = true;
  std::weak_ptr<PageWindow> weak = self();
  auto query_session = session();
  query_session->send("Page.getNavigationHistory", json::object(),
                      [weak, loader = history_start_loader_, url = frames_.main_frame_url(), &engine = engine_](Result<json> history) {
    engine.post_to_ui([weak, loader, url, history = std::move(history)] {
      auto window = weak.lock();
      if (!window || window->destroyed()) return;
      window->history_query_on_way_ = false;
      if (!history || window->history_start_loader_ != loader) return;
      const json entries = history->value("entries", json::array());
      const int index = history->value("currentIndex", -1);
      if (!entries.is_array() || index < 0 || index >= static_cast<int>(entries.size()) ||
          entries[static_cast<std::size_t>(index)].value("url", std::string()) != url) {
        return;
      }
      window->history_start_loader_.clear();
      if (index > 0) window->session()->send("Page.resetNavigationHistory", json::object());
    });
  });
}

void PageWindow::ask_user_to_leave(const std::shared_ptr<Session>& session) {
  // The page waits for the answer meanwhile; the user's box never holds the UI thread.
  std::weak_ptr<Session> weak = session;
  const bool asked = engine_.run_off_ui([weak](std::stop_token stop) {
    const bool leave = platform::show_message_box(kPageQuestionCaption, kPageQuestionText,
                                                  platform::kMbOkCancel | platform::kMbIconWarning) == platform::kIdOk;
    if (auto asked_session = weak.lock()) {
      asked_session->send("Page.handleJavaScriptDialog", {{"accept", leave && !stop.stop_requested()}});
    }
  });
  // Nobody can be asked: the page keeps what it holds.
  if (!asked) session->send("Page.handleJavaScriptDialog", {{"accept", false}});
}

void PageWindow::hand_on(const std::string& url) {
  if (url_scheme(url).empty() || browser_loads_itself(url)) return;
  if (hooks_.on_navigation) hooks_.on_navigation(*this, url);
}

}  // namespace belvanto::webview::devtools
