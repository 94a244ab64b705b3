/*
 * Implements a page window's web view over its debugging-protocol session. Most calls lock the
 * weak window first and return kEInvalidState once it is gone or destroyed. Filters and request
 * handlers go to the window's interceptor. Stopping and script evaluation send protocol commands
 * on the session. Cookie and settings objects are made fresh on each request: cookies are read
 * with Network.getCookies, and settings write a preference under the browser's data folder.
 */
#include "webview/devtools/web_view.h"

#include "webview/devtools/browser_launch.h"
#include "webview/devtools/request_interceptor.h"

namespace belvanto::webview::devtools {

namespace {

class PageCookies : public CookieManager {
 public:
  // Holds the window weakly, so a cookie manager kept by the caller does not keep the window
  // alive. The engine is held by reference and must outlive this object.
  PageCookies(std::weak_ptr<PageWindow> window, Engine& engine) : window_(std::move(window)), engine_(engine) {}

  HResult get_cookies(const std::string& uri, CookieCompletion done) override {
    auto window = window_.lock();
    if (!window || window->destroyed()) return kEInvalidState;
    // When cookies_of_raised_request yields a list for this uri, done gets it before get_cookies
    // returns, with no protocol round trip.
    if (auto own = cookies_of_raised_request(uri)) {
      done(kSOk, std::move(*own));
      return kSOk;
    }
    // Copied out of the member so the lambdas capture the engine itself rather than this object,
    // which may already be gone when the answer arrives.
    Engine& engine = engine_;
    // A lookup of the UI thread completes there; a request handler's completes on the reader
    // thread that reads the answer, so that the request does not wait for the UI thread.
    const bool from_ui = engine.on_ui_thread();
    // Turns the protocol answer into Cookie records. A missing field defaults to an empty string
    // or false; for example, a cookie without sameSite gets an empty sameSite.
    auto complete = [done = std::move(done) BELVANTO_TRACE(, trace = current_trace())](Result<json> result) {
      BELVANTO_TRACE(TraceScope scope(trace);)
      if (!result) {
        // kEAbort: the lookup went with its page (see below).
        done(result.error().code == kEAbort ? kEAbort : kEFail, std::nullopt);
        return;
      }
      std::vector<Cookie> cookies;
      for (const auto& item : (*result)["cookies"]) {
        cookies.push_back({item.value("name", std::string()), item.value("value", std::string()),
                           item.value("domain", std::string()), item.value("path", std::string()),
                           item.value("httpOnly", false), item.value("secure", false), item.value("sameSite", std::string())});
      }
      done(kSOk, std::move(cookies));
    };
    // A lookup started on the UI thread has its completion posted back to the UI thread. Any other
    // lookup completes on the thread that delivers the answer.
    auto answered = [&engine, from_ui, complete = std::move(complete)](Result<json> result) mutable {
      if (!from_ui) return complete(std::move(result));
      engine.post_to_ui([result = std::move(result), complete = std::move(complete)]() mutable {
        complete(std::move(result));
      });
    };
    // A lookup refused because the page went (closed, or taken away by the browser) ends as the
    // page's requests do: aborted. The browser tells whether the page is still there.
    const auto session = window->session();
    session->send(
        "Network.getCookies", {{"urls", json::array({uri})}},
        [weak = std::weak_ptr<Connection>(session->connection()), target = window->target_id(),
         answered = std::move(answered)](Result<json> result) mutable {
          auto connection = weak.lock();
          if (result || !connection) return answered(std::move(result));
          connection->send("Target.getTargetInfo", {{"targetId", target}}, {},
                           [result = std::move(result), answered = std::move(answered)](Result<json> page) mutable {
                             answered(page ? std::move(result) : fail_hresult(kEAbort));
                           });
        });
    // kSOk only says the lookup was sent; its outcome comes through done.
    return kSOk;
  }

 private:
  std::weak_ptr<PageWindow> window_;
  Engine& engine_;
};

// Needs no window after construction: only the profile's data folder is kept.
class ProfileSettings : public Settings {
 public:
  explicit ProfileSettings(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}
  // The browser reads the preference when it starts: it holds from the next start of this profile.
  HResult set_password_autosave_enabled(bool enabled) override {
    return remember_password_autosave(data_folder_, enabled) ? kSOk : kEFail;
  }

 private:
  std::filesystem::path data_folder_;
};

}  // namespace

PageWebView::PageWebView(std::weak_ptr<PageWindow> window) : window_(std::move(window)) {}

HResult PageWebView::add_web_resource_requested_filter(const std::string& uri_pattern, ResourceContext) {
  auto window = window_.lock();
  if (!window || window->destroyed()) return kEInvalidState;
  window->interceptor()->add_filter(uri_pattern);
  return kSOk;
}

HResult PageWebView::add_web_resource_requested(WebResourceRequestedHandler handler) {
  auto window = window_.lock();
  if (!window || window->destroyed()) return kEInvalidState;
  // A null handler is refused before anything reaches the interceptor.
  if (!handler) return kEInvalidArg;
  window->interceptor()->add_handler(std::move(handler));
  return kSOk;
}

// Returns the same shared environment on every call, even after the window is gone.
Result<std::shared_ptr<Environment>> PageWebView::environment() { return environment_; }

Result<std::shared_ptr<CookieManager>> PageWebView::cookie_manager() {
  auto window = window_.lock();
  // Only the window's existence is checked here; get_cookies checks destroyed() again on each
  // call.
  if (!window) return fail_hresult(kEInvalidState);
  return std::make_shared<PageCookies>(window_, window->engine());
}

Result<std::shared_ptr<Settings>> PageWebView::settings() {
  auto window = window_.lock();
  if (!window) return fail_hresult(kEInvalidState);
  // The data folder path is copied now, so the settings object still works after the window goes.
  return std::make_shared<ProfileSettings>(window->browser()->data_folder);
}

void PageWebView::count_request_bodies_in(const ByteBudget& budget) {
  // Does nothing once the window is gone.
  if (auto window = window_.lock()) window->connection().count_bodies_in(budget);
}

HResult PageWebView::stop() {
  auto window = window_.lock();
  if (!window || window->destroyed()) return kEInvalidState;
  // No completion is passed, so kSOk only says the command was sent.
  window->session()->send("Page.stopLoading", json::object());
  return kSOk;
}

HResult PageWebView::navigate(const std::string& url) {
  auto window = window_.lock();
  if (!window) return kEInvalidState;
  // destroyed() is not checked here; the window's own navigate result picks kSOk or
  // kEInvalidState.
  return window->navigate(url) ? kSOk : kEInvalidState;
}

HResult PageWebView::execute_script(const std::string& script, ScriptCompletion done) {
  auto window = window_.lock();
  if (!window || window->destroyed()) return kEInvalidState;
  Engine& engine = window->engine();
  // awaitPromise makes a promise answer with its settled value, returnByValue returns the value as
  // JSON, and userGesture runs the script as if the user had acted.
  window->session()->send(
      "Runtime.evaluate",
      {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}},
      [&engine, done = std::move(done)](Result<json> result) mutable {
        // The completion always runs on the UI thread, whatever thread delivers the answer.
        engine.post_to_ui([result = std::move(result), done = std::move(done)] {
          if (!result || result->contains("exceptionDetails")) {
            // A thrown exception gives kEFail with the exceptionDetails as JSON text; a failed
            // send gives the error's text.
            done(kEFail, result ? (*result)["exceptionDetails"].dump() : result.error().text);
            return;
          }
          const json& value = (*result)["result"];
          // The value comes back as JSON text: 2+3 gives 5, and a string comes back quoted. A
          // result without a value, such as undefined, gives null.
          done(kSOk, value.contains("value") ? value["value"].dump() : std::string("null"));
        });
      });
  return kSOk;
}

}  // namespace belvanto::webview::devtools
