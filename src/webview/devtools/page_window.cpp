#include "webview/devtools/page_window.h"

#include <future>

#include "webview/asset_table.h"
#include "webview/devtools/test_hooks.h"
#include "webview/devtools/web_view.h"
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

}  // namespace

PageWindow::PageWindow(Engine& engine, std::shared_ptr<Browser> browser, WindowTemplate tpl, WindowHooks hooks)
    : engine_(engine), browser_(std::move(browser)), template_(std::move(tpl)), hooks_(std::move(hooks)) {}

std::string PageWindow::session() const {
  std::lock_guard lock(ids_mutex_);
  return session_;
}

std::string PageWindow::target_id() const {
  std::lock_guard lock(ids_mutex_);
  return target_id_;
}

void PageWindow::send(const std::string& method, json params) const { connection().send(method, std::move(params), session()); }

void PageWindow::remember_window_open(std::string url) {
  std::lock_guard lock(ids_mutex_);
  window_open_url_ = std::move(url);
}

std::string PageWindow::take_window_open_url() {
  std::lock_guard lock(ids_mutex_);
  return std::exchange(window_open_url_, std::string());
}

Status PageWindow::attach(const std::string& session, const std::string& target_id, bool waiting) {
  if (!webview) webview = std::make_shared<PageWebView>(weak_from_this());
  {
    std::lock_guard lock(ids_mutex_);
    session_ = session;
    target_id_ = target_id;
  }
  contexts_.clear();
  engine_.route_session(session, shared_from_this());
  const json steps[] = {
      {{"method", "Page.enable"}, {"params", json::object()}},
      {{"method", "Page.setLifecycleEventsEnabled"}, {"params", {{"enabled", true}}}},
      {{"method", "Runtime.enable"}, {"params", json::object()}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kBindingName}}}},
      {{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", bridge_script()}}}},
      {{"method", "Page.setInterceptFileChooserDialog"}, {"params", {{"enabled", true}}}},
  };
  // Sent together; the session takes them in order, and the last answer stands for all.
  auto failure = std::make_shared<std::string>();
  for (const auto& step : steps) {
    connection().send(step["method"], step["params"], session, [failure](Result<json> result) {
      if (!result && failure->empty()) *failure = result.error();
    });
  }
  update_interception();
  auto last = connection().call("Runtime.evaluate", {{"expression", "0"}}, session);
  if (!last && !waiting) return fail("Fenster kann nicht vorbereitet werden: " + last.error());
  if (waiting) {
    auto resumed = connection().call("Runtime.runIfWaitingForDebugger", json::object(), session);
    if (!resumed) return fail("Fenster kann nicht vorbereitet werden: " + resumed.error());
  }
  return ok();
}

void PageWindow::update_interception() {
  // Without request handlers only navigations and the asset origin are paused; a page's other
  // requests then go to the network untouched.
  json patterns = json::array();
  patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  patterns.push_back({{"urlPattern", std::string(kAssetOrigin) + "/*"}, {"requestStage", "Request"}});
  if (!handlers.empty()) {
    for (const auto& filter : filters) patterns.push_back({{"urlPattern", filter}, {"requestStage", "Request"}});
  }
  send("Fetch.enable", {{"patterns", patterns}});
}

Status PageWindow::post_command(std::function<void(PageWindow&)> step) {
  if (destroyed_) return fail("Fenster " + label() + " existiert nicht mehr");
  if (engine_.on_ui_thread()) {
    step(*this);
    return ok();
  }
  auto self = shared_from_this();
  if (!engine_.post_to_ui([self, step = std::move(step)] {
        if (!self->destroyed()) step(*self);
      })) {
    return fail("Ereignisschleife ist beendet");
  }
  return ok();
}

void PageWindow::set_window_state(const std::string& state) const {
  auto connection = browser_->connection;
  connection->send("Browser.getWindowForTarget", {{"targetId", target_id()}}, {}, [connection, state](Result<json> found) {
    if (!found) return;
    connection->send("Browser.setWindowBounds",
                     {{"windowId", (*found)["windowId"]}, {"bounds", {{"windowState", state}}}});
  });
}

void PageWindow::apply_size() const {
  auto connection = browser_->connection;
  const int width = static_cast<int>(template_.width);
  const int height = static_cast<int>(template_.height);
  connection->send("Browser.getWindowForTarget", {{"targetId", target_id()}}, {}, [connection, width, height](Result<json> found) {
    if (!found) return;
    connection->send("Browser.setWindowBounds",
                     {{"windowId", (*found)["windowId"]}, {"bounds", {{"width", width}, {"height", height}}}});
  });
}

Status PageWindow::show() {
  return post_command([](PageWindow& self) {
    log_window_event("show", self.label());
    self.set_window_state("normal");
  });
}

Status PageWindow::hide() {
  return post_command([](PageWindow& self) {
    log_window_event("hide", self.label());
    self.set_window_state("minimized");
  });
}

Status PageWindow::set_focus() {
  return post_command([](PageWindow& self) {
    log_window_event("focus", self.label());
    self.send("Page.bringToFront", json::object());
    self.connection().send("Target.activateTarget", {{"targetId", self.target_id()}});
  });
}

Status PageWindow::close() {
  return post_command([](PageWindow& self) { self.engine_.request_close(self.shared_from_this()); });
}

Status PageWindow::destroy() {
  return post_command([](PageWindow& self) { self.engine_.destroy_window(self.shared_from_this()); });
}

Status PageWindow::navigate(const std::string& url) {
  return post_command([url](PageWindow& self) { self.send("Page.navigate", {{"url", resolve_page_url(url)}}); });
}

std::shared_ptr<NativeWindow> PageWindow::native_window() { return std::make_shared<PageNativeWindow>(weak_from_this()); }

Status PageWindow::with_webview(std::function<void(const std::shared_ptr<WebView>&)> step) {
  return post_command([step = std::move(step)](PageWindow& self) { step(self.webview); });
}

void PageWindow::on_event(const std::string& method, json& params) {
  if (method == "Fetch.requestPaused") {
    on_request_paused(params);
  } else if (method == "Runtime.bindingCalled") {
    on_binding_called(params);
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = params["context"];
    const json aux = context.value("auxData", json::object());
    contexts_[context.value("id", 0LL)] = {context.value("origin", std::string()), aux.value("frameId", std::string()),
                                           aux.value("isDefault", false)};
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", 0LL));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Page.frameNavigated") {
    const json& frame = params["frame"];
    if (frame.contains("parentId")) return;
    main_frame_url_ = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
    // The files chosen in the old document went with it.
    chosen_files_.clear();
    if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::started, main_frame_url_});
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) == target_id()) main_frame_url_ = params.value("url", std::string());
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", std::string()) != "load" || params.value("frameId", std::string()) != target_id()) return;
    note_page_loaded(shared_from_this());
    if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::finished, main_frame_url_});
  } else if (method == "Page.frameRequestedNavigation") {
    // Addresses that never reach the network (mailto: and the like) still ask the hook.
    const std::string url = params.value("url", std::string());
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("about:", 0) == 0 ||
                     url.rfind("data:", 0) == 0 || url.rfind("blob:", 0) == 0 || url.rfind("javascript:", 0) == 0;
    if (!web && hooks_.on_navigation) hooks_.on_navigation(*this, url);
  } else if (method == "Page.fileChooserOpened") {
    on_file_chooser(params);
  }
}

}  // namespace belvanto::webview::devtools
