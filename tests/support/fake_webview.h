#pragma once
// An in-process stand-in for the web-view layer's application, for unit tests of the window
// handlers and the request transport: it keeps a UI thread of its own, records what is asked
// of windows and web views, and lets a test raise requests, page calls and run events.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_app.h"
#include "support/ui_thread.h"
#include "webview/application.h"

namespace belvanto::test {

class FakeApplication;

// What became of one raised request: answered with a response, or let go without one.
class RequestProbe {
 public:
  // Waits until the request was settled (handlers returned and any deferral completed).
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The response given, or nullptr when the request was let go without one.
  std::shared_ptr<webview::WebResourceResponse> response();
  std::shared_ptr<webview::WebResourceRequestedEventArgs> args;
  webview::HResult handler_result = webview::kSOk;  // of the last handler

 private:
  friend class FakeWebView;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::shared_ptr<webview::WebResourceResponse> response_;
};

class FakeWebView : public webview::WebView {
 public:
  explicit FakeWebView(FakeApplication& app) : app_(app) {}

  webview::HResult add_web_resource_requested_filter(const std::string& uri_pattern, webview::ResourceContext context) override;
  webview::HResult add_web_resource_requested(webview::WebResourceRequestedHandler handler) override;
  Result<std::shared_ptr<webview::Environment>> environment() override;
  Result<std::shared_ptr<webview::CookieManager>> cookie_manager() override;
  Result<std::shared_ptr<webview::Settings>> settings() override;
  webview::HResult stop() override;
  webview::HResult navigate(const std::string& url) override;
  webview::HResult execute_script(const std::string& script, webview::ScriptCompletion done) override;

  // Test side. Raises the request event on the UI thread as the engine does (only when a
  // filter matches); the probe tells how it was answered.
  std::shared_ptr<RequestProbe> raise_request(std::shared_ptr<webview::WebResourceRequest> request);

  std::mutex mutex;  // guards everything below
  std::vector<std::string> filters;
  std::vector<webview::WebResourceRequestedHandler> handlers;
  std::vector<std::string> navigations;
  std::vector<std::string> cookie_lookups;  // the URIs asked for
  int stops = 0;
  std::optional<bool> password_autosave;
  // Cookie lookups answer with these; a failure code makes the lookup (or its start) fail.
  std::vector<webview::Cookie> cookies;
  webview::HResult cookie_failure = webview::kSOk;
  webview::HResult cookie_start_failure = webview::kSOk;
  // Make the getters fail.
  webview::HResult environment_failure = webview::kSOk;
  webview::HResult settings_failure = webview::kSOk;

 private:
  FakeApplication& app_;
};

// The window primitives record what was carried out; the rules (the hop to the UI thread, the
// close request before a close, the window table) are the layer's own.
class FakeWebWindow : public webview::Window {
 public:
  FakeWebWindow(FakeApplication& app, webview::WindowTemplate tpl, webview::WindowHooks hooks);

  std::string label() const override { return template_.label; }
  std::string title() const override { return template_.title; }
  std::shared_ptr<webview::NativeWindow> native_window() override { return native_; }

  // Test side.
  const webview::WindowTemplate& window_template() const { return template_; }
  webview::WindowHooks& hooks() { return hooks_; }
  std::shared_ptr<FakeWebView> webview() { return webview_; }
  std::shared_ptr<FakeWindow> native() { return native_; }
  // "show", "hide", "focus", "destroy", "navigate <url>" as the primitives were carried out;
  // "close" for each close request raised for the window, before the run callback sees it.
  std::vector<std::string> commands();
  bool destroyed();
  void fail_commands(bool fail);        // every command then fails

 protected:
  bool gone_impl() const override;
  void show_impl() override { record("show"); }
  void hide_impl() override { record("hide"); }
  void set_focus_impl() override { record("focus"); }
  void navigate_impl(const std::string& url) override { record("navigate " + url); }
  void destroy_impl() override;
  std::shared_ptr<webview::WebView> webview_impl() override { return webview_; }

 private:
  friend class FakeApplication;
  void record(std::string command);

  webview::WindowTemplate template_;
  webview::WindowHooks hooks_;
  std::shared_ptr<FakeWebView> webview_;
  std::shared_ptr<FakeWindow> native_ = std::make_shared<FakeWindow>();
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  bool destroyed_ = false;
  bool fail_ = false;
};

class FakeApplication : public webview::Application {
 public:
  FakeApplication();
  ~FakeApplication() override;

  bool request_exit(int code) override;
  bool post_to_ui(std::function<void()> step) override;
  bool on_ui_thread() const override;

  // Test side.
  std::shared_ptr<FakeWebWindow> window(const std::string& label);
  std::vector<std::string> built_labels();  // in build order
  void fail_next_build(std::string error);
  // The callback sees every run event after a close request was recorded with its window.
  void set_run_callback(webview::RunCallback callback);
  // The window's page goes away by itself, as the engine reports it; waits until it was handled.
  void lose_window(const std::string& label);
  // Delivers a run event on the UI thread; true when the callback held it back.
  bool raise_run_event(webview::RunEventKind kind, const std::string& label = {}, std::optional<int> code = {});
  // A page call through the global script object; the future holds the value, or the error text.
  struct CommandOutcome {
    bool fulfilled = false;
    nlohmann::json value;  // the result, or the error text as a string
  };
  std::future<CommandOutcome> call_command(const std::string& name, nlohmann::json args, const std::string& window = "main");
  std::optional<int> exit_code();
  // Runs every step posted so far and waits for it.
  void drain();
  // Asks every task to stop and joins it, as the end of run() does.
  void end_tasks() { stop_and_join_tasks(); }

 protected:
  // Runs the set-up step on the UI thread, then waits for an exit request; returns its code.
  int run_impl() override;
  Result<std::shared_ptr<webview::Window>> build_window_impl(const webview::WindowTemplate& window,
                                                             webview::WindowHooks hooks) override;
  void exit_impl(int code) override { request_exit(code); }

 private:
  std::mutex mutex_;
  std::vector<std::string> built_;
  std::optional<std::string> build_failure_;
  std::optional<int> exit_code_;
  std::condition_variable exit_cv_;
  UiThread ui_;  // last: it stops before the rest goes
};

}  // namespace belvanto::test
