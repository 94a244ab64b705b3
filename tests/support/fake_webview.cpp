/*
 * Fakes the web-view application, its windows and its web views for unit tests. Test threads and
 * the UI thread share each fake's state under that object's mutex. Every answer the engine would
 * give later (cookie lookups, script results, request events, page calls) is posted to the
 * application's UI thread, and the test waits for it through drain, a RequestProbe or a future.
 * Windows only record the commands carried out, and the application records the built labels, the
 * first exit code and each close request before its run callback runs.
 */
#include "support/fake_webview.h"

#include <atomic>

namespace belvanto::test {

using namespace webview;

namespace {

class FakeCookies : public CookieManager {
 public:
  FakeCookies(FakeApplication& app, FakeWebView& view) : app_(app), view_(view) {}
  // The lookup is recorded first, and a start failure is returned at once with nothing posted.
  // Otherwise the failure code and the cookies are copied under the lock, so a test that changes
  // them later does not alter a lookup already started, and the result comes later even when it is
  // a failure.
  HResult get_cookies(const std::string& uri, CookieCompletion done) override {
    HResult failure;
    std::vector<Cookie> cookies;
    {
      std::lock_guard lock(view_.mutex);
      view_.cookie_lookups.push_back(uri);
      if (failed(view_.cookie_start_failure)) return view_.cookie_start_failure;
      failure = view_.cookie_failure;
      cookies = view_.cookies;
    }
    // Like the engine: the completion comes later, on the UI thread.
    app_.post_to_ui([failure, cookies = std::move(cookies), done = std::move(done)] {
      if (failed(failure)) done(failure, std::nullopt);
      else done(kSOk, cookies);
    });
    return kSOk;
  }

 private:
  FakeApplication& app_;
  FakeWebView& view_;
};

class FakeSettings : public Settings {
 public:
  explicit FakeSettings(FakeWebView& view) : view_(view) {}
  // Only records the value; password_autosave stays empty until the flag is first set.
  HResult set_password_autosave_enabled(bool enabled) override {
    std::lock_guard lock(view_.mutex);
    view_.password_autosave = enabled;
    return kSOk;
  }

 private:
  FakeWebView& view_;
};

}  // namespace

bool RequestProbe::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False when the timeout passes before the request was settled.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

std::shared_ptr<WebResourceResponse> RequestProbe::response() {
  std::lock_guard lock(mutex_);
  return response_;
}

HResult FakeWebView::add_web_resource_requested_filter(const std::string& uri_pattern, ResourceContext) {
  std::lock_guard lock(mutex);
  filters.push_back(uri_pattern);
  return kSOk;
}

HResult FakeWebView::add_web_resource_requested(WebResourceRequestedHandler handler) {
  // An empty handler is refused with kEInvalidArg and is not stored.
  if (!handler) return kEInvalidArg;
  std::lock_guard lock(mutex);
  handlers.push_back(std::move(handler));
  return kSOk;
}

Result<std::shared_ptr<Environment>> FakeWebView::environment() {
  std::lock_guard lock(mutex);
  if (failed(environment_failure)) return fail_hresult(environment_failure);
  return std::make_shared<Environment>();
}

// Each call makes a new cookie manager over this view's shared state.
Result<std::shared_ptr<CookieManager>> FakeWebView::cookie_manager() { return std::make_shared<FakeCookies>(app_, *this); }

Result<std::shared_ptr<Settings>> FakeWebView::settings() {
  std::lock_guard lock(mutex);
  if (failed(settings_failure)) return fail_hresult(settings_failure);
  return std::make_shared<FakeSettings>(*this);
}

HResult FakeWebView::stop() {
  std::lock_guard lock(mutex);
  ++stops;
  return kSOk;
}

HResult FakeWebView::navigate(const std::string& url) {
  std::lock_guard lock(mutex);
  navigations.push_back(url);
  return kSOk;
}

HResult FakeWebView::execute_script(const std::string&, ScriptCompletion done) {
  app_.post_to_ui([done = std::move(done)] { done(kSOk, "null"); });
  return kSOk;
}

std::shared_ptr<RequestProbe> FakeWebView::raise_request(std::shared_ptr<WebResourceRequest> request) {
  auto probe = std::make_shared<RequestProbe>();
  // The completion holds the probe weakly: the probe owns args, which owns the completion, so a
  // strong hold would keep both alive in a cycle. A completion that arrives after the probe is
  // gone is dropped.
  std::weak_ptr<RequestProbe> weak = probe;
  probe->args = std::make_shared<WebResourceRequestedEventArgs>(request, [weak](std::shared_ptr<WebResourceResponse> response) {
    auto strong = weak.lock();
    if (!strong) return;
    {
      std::lock_guard lock(strong->mutex_);
      strong->response_ = std::move(response);
      strong->done_ = true;
    }
    strong->cv_.notify_all();
  });
  app_.post_to_ui([this, probe, request] {
    std::vector<WebResourceRequestedHandler> current;
    bool wanted = false;
    const std::string uri = request->uri().value_or(std::string());
    {
      std::lock_guard lock(mutex);
      // Handlers and filters are copied under the lock and run without it, so a handler may add
      // filters or handlers to this view without deadlock; one added that way does not take part
      // in the request already in flight.
      current = handlers;
      for (const auto& filter : filters) wanted = wanted || uri_matches(filter, uri);
    }
    if (wanted) {
      // All handlers run when any filter matches, and handler_result keeps the code of the last
      // one; handlers_done follows whether or not any handler ran.
      for (auto& handler : current) probe->handler_result = handler(*this, probe->args);
    }
    probe->args->handlers_done();
  });
  return probe;
}

FakeWebWindow::FakeWebWindow(FakeApplication& app, WindowTemplate tpl, WindowHooks hooks)
    : Window(app), template_(std::move(tpl)), hooks_(std::move(hooks)), webview_(std::make_shared<FakeWebView>(app)) {}

bool FakeWebWindow::gone_impl() const {
  std::lock_guard lock(mutex_);
  // A window counts as gone after destroy, and also while fail_commands(true) holds.
  return fail_ || destroyed_;
}

void FakeWebWindow::record(std::string command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

void FakeWebWindow::destroy_impl() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
  commands_.emplace_back("destroy");
}

std::vector<std::string> FakeWebWindow::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeWebWindow::destroyed() {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void FakeWebWindow::fail_commands(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

// Installs the wrapper even when no test callback is set, so close requests are always recorded.
FakeApplication::FakeApplication() { set_run_callback(nullptr); }

void FakeApplication::set_run_callback(RunCallback callback) {
  Application::set_run_callback([this, callback = std::move(callback)](Application& app, RunEvent& event) {
    if (event.kind == RunEventKind::window_close_requested) {
      // The close is recorded before the test's callback sees the event.
      if (const auto closing = window(event.label)) closing->record("close");
    }
    if (callback) callback(app, event);
  });
}

// The tasks end while the UI thread still answers them.
FakeApplication::~FakeApplication() { stop_and_join_tasks(); }

bool FakeApplication::post_to_ui(std::function<void()> step) { return ui_.post(std::move(step)); }

bool FakeApplication::on_ui_thread() const { return ui_.current(); }

void FakeApplication::drain() { ui_.drain(); }

bool FakeApplication::request_exit(int code) {
  request_task_stop();
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  // Wakes run_impl, which waits for an exit code.
  exit_cv_.notify_all();
  return true;
}

std::optional<int> FakeApplication::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakeApplication::run_impl() {
  // Set-up runs on the UI thread while the calling thread blocks; the predicate also covers an
  // exit that was requested before the wait starts.
  post_to_ui([this] { run_setup(); });
  std::unique_lock lock(mutex_);
  exit_cv_.wait(lock, [this] { return exit_code_.has_value(); });
  return *exit_code_;
}

Result<std::shared_ptr<Window>> FakeApplication::build_window_impl(const WindowTemplate& tpl, WindowHooks hooks) {
  std::lock_guard lock(mutex_);
  // std::exchange clears the stored error, so fail_next_build makes only the next build fail.
  if (build_failure_) return fail(*std::exchange(build_failure_, std::nullopt));
  auto window = std::make_shared<FakeWebWindow>(*this, tpl, std::move(hooks));
  built_.push_back(tpl.label);
  return std::static_pointer_cast<Window>(window);
}

std::shared_ptr<FakeWebWindow> FakeApplication::window(const std::string& label) {
  // Every window this application builds is a FakeWebWindow, which the cast relies on.
  return std::static_pointer_cast<FakeWebWindow>(get_window(label));
}

std::vector<std::string> FakeApplication::built_labels() {
  std::lock_guard lock(mutex_);
  return built_;
}

void FakeApplication::fail_next_build(std::string error) {
  std::lock_guard lock(mutex_);
  build_failure_ = std::move(error);
}

void FakeApplication::lose_window(const std::string& label) {
  auto window = get_window(label);
  if (!window) return;
  // Drains only when the step was posted, so the call returns once the loss has been handled.
  if (post_to_ui([this, window] { window_went_away(*window); })) drain();
}

bool FakeApplication::raise_run_event(RunEventKind kind, const std::string& label, std::optional<int> code) {
  auto deliver = [&] {
    RunEvent event(kind, label, code);
    raise(event);
    return event.held_back();
  };
  // On the UI thread the event is delivered directly, because posting and then waiting there would
  // wait on itself. Elsewhere the step captures by reference, which holds because this thread
  // blocks on the future until the step has set it.
  if (on_ui_thread()) return deliver();
  std::promise<bool> held;
  auto future = held.get_future();
  if (!post_to_ui([&] { held.set_value(deliver()); })) return false;
  return future.get();
}

namespace {

class FutureReply : public CommandReply {
 public:
  void resolve(nlohmann::json value) override { settle(true, std::move(value)); }
  void reject(std::string error) override { settle(false, nlohmann::json(std::move(error))); }
  std::promise<FakeApplication::CommandOutcome> promise;

 private:
  void settle(bool fulfilled, nlohmann::json value) {
    // Only the first of resolve or reject settles the promise; a second set_value would throw.
    if (answered_.exchange(true)) return;
    promise.set_value({fulfilled, std::move(value)});
  }
  std::atomic<bool> answered_{false};
};

}  // namespace

std::future<FakeApplication::CommandOutcome> FakeApplication::call_command(const std::string& name, nlohmann::json args,
                                                                           const std::string& window) {
  auto reply = std::make_shared<FutureReply>();
  auto future = reply->promise.get_future();
  // The reply is shared with the handler, which may answer it later; with no handler, or with one
  // that returns false, the call is rejected as not found.
  post_to_ui([this, name, args = std::move(args), window, reply]() mutable {
    CommandHandler handler = command_handler();
    if (!handler || !handler(CommandCall{name, std::move(args), window, reply})) reply->reject("Command " + name + " not found");
  });
  return future;
}

}  // namespace belvanto::test
