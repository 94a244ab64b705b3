#include "webview/devtools/page_window.h"

#include <algorithm>
#include <utility>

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
    : Window(engine), engine_(engine), browser_(std::move(browser)), template_(std::move(tpl)), hooks_(std::move(hooks)) {}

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
      webview_);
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
  contexts_.clear();
  std::weak_ptr<Session> weak_session = page.session;
  page.session->set_event_handler([weak, weak_session](const std::string& method, json& params) {
    auto window = weak.lock();
    if (!window || window->destroyed()) return;
    if (method == "Page.windowOpen") {
      std::lock_guard lock(window->page_mutex_);
      window->window_open_ = window_open_request(params);
      return;
    }
    window->engine_.post_to_ui([window, weak_session, method, params = std::move(params)]() mutable {
      // Events of a page the window has given up are dropped.
      if (window->destroyed() || window->session() != weak_session.lock()) return;
      window->on_event(method, params);
    });
  });
  const json steps[] = {
      {{"method", "Page.enable"}, {"params", json::object()}},
      {{"method", "Page.setLifecycleEventsEnabled"}, {"params", {{"enabled", true}}}},
      {{"method", "Runtime.enable"}, {"params", json::object()}},
      {{"method", "Runtime.addBinding"}, {"params", {{"name", kBindingName}}}},
      {{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", bridge_script()}}}},
      {{"method", "Page.setInterceptFileChooserDialog"}, {"params", {{"enabled", true}}}},
      {{"method", "Page.addScriptToEvaluateOnNewDocument"}, {"params", {{"source", close_guard_script()}}}},
  };
  interceptor->update();
  // Sent together; the session takes them in order, and the last answer stands for all.
  for (const auto& step : steps) page.session->send(step["method"], step["params"]);
  if (page.waiting) {
    // A page held before its first line is let go after the steps; nothing here waits for its
    // answers. A popup in a renderer of its own answers them only once its first document
    // request was answered, and that answer comes from this (the UI) thread.
    page.session->send("Runtime.runIfWaitingForDebugger", json::object());
    return ok();
  }
  auto last = page.session->call("Runtime.evaluate", {{"expression", "0"}});
  if (!last) return fail("Fenster kann nicht vorbereitet werden: " + last.error().text);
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

void PageWindow::apply_size(bool again) const {
  auto connection = browser_->connection;
  auto session = this->session();
  if (!session) return;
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
                     [connection, bounds, state, again](Result<json> found) {
      // A window hidden (minimised) in the meantime keeps its state. The hide's own command
      // goes out after the flag is set, so a size sent before it cannot undo it.
      if (!found) return;
      const json& now = (*found)["bounds"];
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
      connection->send("Browser.setWindowBounds", {{"windowId", (*found)["windowId"]}, {"bounds", bounds}});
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

void PageWindow::navigate_impl(const std::string& url) { session()->send("Page.navigate", {{"url", resolve_page_url(url)}}); }

std::string close_guard_script() {
  // Closing a window (close button, Ctrl+W, Alt+F4) asks the top page whether it may be left;
  // the guard makes the browser put that question to the shell, which tells a close from a
  // navigation by what came before it.
  //
  // A new window asked for without window features (window.open without them, a link with a
  // target) would be a tab of an ordinary browser window, address bar included; asked for as a
  // popup it is a window like the one it came from. The opener relationship stays as it was.
  return R"JS((() => {
  const open = window.open;
  window.open = function (url, target, features) {
    return open.call(this, url, target, features ? features : 'popup');
  };
  addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link || link.hasAttribute('download')) return;
    const target = (link.getAttribute('target') || '').trim().toLowerCase();
    if (target === '' || target === '_self' || target === '_top' || target === '_parent') return;
    e.preventDefault();
    const features = ['popup'];
    const rel = (link.getAttribute('rel') || '').toLowerCase().split(/\s+/);
    if (!rel.includes('opener')) features.push('noopener');
    if (rel.includes('noreferrer')) features.push('noreferrer');
    open.call(window, link.href, target === '_blank' ? '_blank' : link.getAttribute('target'), features.join(','));
  });
  // A form sent into a new window goes into a popup opened for it under a name of its own.
  let forms = 0;
  addEventListener('submit', (e) => {
    if (e.defaultPrevented) return;
    const form = e.target;
    const submitter = e.submitter;
    const target = ((submitter && submitter.getAttribute('formtarget')) || form.getAttribute('target') || '').trim();
    if (target.toLowerCase() !== '_blank') return;
    const name = 'belvanto-form-' + Date.now() + '-' + (++forms);
    if (!open.call(window, 'about:blank', name, 'popup')) return;
    if (submitter && submitter.hasAttribute('formtarget')) submitter.setAttribute('formtarget', name);
    else form.setAttribute('target', name);
    setTimeout(() => {
      if (submitter && submitter.hasAttribute('formtarget')) submitter.setAttribute('formtarget', target);
      else form.setAttribute('target', target);
    });
  });
  if (window !== window.top) return;
  addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });
})();)JS";
}

void PageWindow::on_leave_question() {
  if (std::exchange(navigation_pending_, false)) {
    session()->send("Page.handleJavaScriptDialog", {{"accept", true}});
    return;
  }
  // No navigation asked for it: the user closes the window. It stays until the close request
  // says otherwise.
  session()->send("Page.handleJavaScriptDialog", {{"accept", false}});
  static_cast<void>(close());
}

void PageWindow::destroy_impl() {
  mark_destroyed();
  auto session = this->session();
  if (session) session->set_event_handler({});
  if (auto interceptor = this->interceptor()) interceptor->stop();
  browser_->targets->close_target(target_id());
  engine_.release_browser(browser_);
}

std::shared_ptr<NativeWindow> PageWindow::native_window() { return std::make_shared<PageNativeWindow>(self()); }

void PageWindow::on_event(const std::string& method, json& params) {
  if (method == "Fetch.requestPaused") {
    interceptor()->on_request_paused(params);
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
    interceptor()->note_frame_origin(frame.value("id", std::string()), frame.value("securityOrigin", std::string()));
    if (frame.contains("parentId")) return;
    main_frame_url_ = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
    navigation_pending_ = false;
    interceptor()->forget_chosen_files();
    if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::started, main_frame_url_});
  } else if (method == "Page.frameDetached") {
    interceptor()->forget_frame(params.value("frameId", std::string()));
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) == target_id()) {
      main_frame_url_ = params.value("url", std::string());
      navigation_pending_ = false;
    }
  } else if (method == "Page.frameStartedNavigating") {
    // Every navigation of the top page (the shell's, the browser's reload, one asked for from
    // a frame in another process) is announced here before the page is asked to leave.
    if (params.value("frameId", std::string()) == target_id()) navigation_pending_ = true;
  } else if (method == "Page.javascriptDialogOpening") {
    if (params.value("type", std::string()) == "beforeunload") on_leave_question();
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", std::string()) != "load" || params.value("frameId", std::string()) != target_id()) return;
    // The browser shows its bars (as root: the sandbox warning) once the window is up and may
    // take them away with a navigation, so the frame is measured again after each load.
    apply_size(true);
    note_page_loaded(self());
    if (hooks_.on_page_load) hooks_.on_page_load(*this, {PageLoadKind::finished, main_frame_url_});
  } else if (method == "Page.frameRequestedNavigation") {
    // Addresses that never reach the network (mailto: and the like) still ask the hook.
    const std::string url = params.value("url", std::string());
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("about:", 0) == 0 ||
                     url.rfind("data:", 0) == 0 || url.rfind("blob:", 0) == 0 || url.rfind("javascript:", 0) == 0;
    // A page's own navigation of the top page is announced here, before the page is asked to
    // leave (also for addresses handed to another program, such as mailto:).
    if (params.value("frameId", std::string()) == target_id()) navigation_pending_ = true;
    if (!web && hooks_.on_navigation) hooks_.on_navigation(*this, url);
  } else if (method == "Page.fileChooserOpened") {
    interceptor()->on_file_chooser(params);
  }
}

}  // namespace belvanto::webview::devtools
