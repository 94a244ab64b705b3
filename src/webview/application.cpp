// The rules every engine shares: the hop to the UI thread, the window table, the close request
// before a close, the run events.
#include "webview/application.h"

#include <cstdio>
#include <future>

#include "webview/event_log.h"

namespace belvanto::webview {

namespace {

constexpr const char* kLoopEnded = "Ereignisschleife ist beendet";

std::string gone_text(const std::string& label) { return "Fenster " + label + " existiert nicht mehr"; }

}  // namespace

// Off the UI thread, the step holds a shared_ptr to the window, so the window outlives the hop.
// gone_impl is checked again inside the step because the window may be destroyed between posting
// and running. ok() then only means the step was handed over, not that it ran.
Status Window::run_command(std::function<void(Window&)> step) {
  if (gone_impl()) return fail(gone_text(label()));
  if (app_.on_ui_thread()) {
    step(*this);
    return ok();
  }
  if (!app_.post_to_ui([self = shared_from_this(), step = std::move(step)] {
        if (!self->gone_impl()) step(*self);
      })) {
    return fail(kLoopEnded);
  }
  return ok();
}

Status Window::show() {
  return run_command([](Window& self) {
    log_window_event("show", self.label());
    self.show_impl();
  });
}

Status Window::hide() {
  return run_command([](Window& self) {
    log_window_event("hide", self.label());
    self.hide_impl();
  });
}

Status Window::set_focus() {
  return run_command([](Window& self) {
    log_window_event("focus", self.label());
    self.set_focus_impl();
  });
}

Status Window::navigate(const std::string& url) {
  return run_command([url](Window& self) { self.navigate_impl(url); });
}

// Goes through request_close, so the run-event callback can hold the close back. destroy skips
// that and ends the window at once.
Status Window::close() {
  return run_command([](Window& self) { self.app_.request_close(self); });
}

Status Window::destroy() {
  return run_command([](Window& self) { self.app_.destroy_window(self); });
}

Status Window::with_webview(std::function<void(const std::shared_ptr<WebView>&)> step) {
  return run_command([step = std::move(step)](Window& self) { step(self.webview_impl()); });
}

void Application::set_setup(SetupStep step) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(step);
}

void Application::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

CommandHandler Application::command_handler() const {
  std::lock_guard lock(mutex_);
  return command_handler_;
}

void Application::set_run_callback(RunCallback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

// The loop has ended here. Tasks and runners are stopped and joined before the exit code reaches
// the caller.
int Application::run(RunCallback callback) {
  set_run_callback(std::move(callback));
  const int code = run_impl();
  // Every task the application owns ends before its owner goes on.
  stop_and_join_tasks();
  return code;
}

// The callback is copied under the lock and called outside it. A callback may therefore call
// get_window or other methods that lock mutex_ without deadlocking on the non-recursive mutex.
void Application::raise(RunEvent& event) {
  RunCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  if (callback) callback(*this, event);
}

void Application::run_setup() {
  SetupStep setup;
  {
    std::lock_guard lock(mutex_);
    setup = setup_;
  }
  if (!setup) return;
  auto status = setup(*this);
  // An engine failure during the step has been reported and ends the application already.
  if (!status && !exiting_) {
    std::fprintf(stderr, "Einrichtungsschritt der Anwendung fehlgeschlagen: %s\n", status.error().text.c_str());
    exit_now(101);
  }
}

void Application::exit_now(int code) {
  // exchange lets only the first caller through. If fail_engine or a setup failure follows an
  // exit, the later code is dropped. Tasks are asked to stop before the exiting event, and the
  // loop ends last.
  if (exiting_.exchange(true)) return;
  request_task_stop();
  RunEvent event(RunEventKind::exiting, {}, code);
  raise(event);
  exit_impl(code);
}

void Application::fail_engine(const std::string& label, const std::string& detail) {
  // Nothing is raised once exiting. Otherwise engine_failed goes to the callback, then exit_now(1)
  // ends the loop.
  if (exiting_) return;
  RunEvent event(RunEventKind::engine_failed, label, 1, detail);
  raise(event);
  exit_now(1);
}

std::shared_ptr<Window> Application::get_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

// Returns what the table held, then empties it. The windows themselves are neither closed nor
// told.
std::vector<std::shared_ptr<Window>> Application::take_windows() {
  auto all = windows();
  std::lock_guard lock(mutex_);
  windows_.clear();
  return all;
}

// On the UI thread the table is read directly, since posting and waiting there would block the
// very thread that must answer.
std::shared_ptr<NativeWindow> Application::native_window(const std::string& label) {
  if (on_ui_thread()) {
    auto window = get_window(label);
    return window ? window->native_window() : nullptr;
  }
  // The promise is shared with the posted step, so it stays valid whichever side finishes first.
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

Result<std::shared_ptr<Window>> Application::build_window(const WindowTemplate& window, WindowHooks hooks) {
  // Off the UI thread the template is copied into the posted step, and the caller blocks on the
  // future. A loop that drops the step breaks the promise, which is reported as kLoopEnded.
  if (on_ui_thread()) return build_window_on_ui(window, std::move(hooks));
  auto answer = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
  auto future = answer->get_future();
  if (!post_to_ui([this, window, hooks = std::move(hooks), answer]() mutable {
        answer->set_value(build_window_on_ui(window, std::move(hooks)));
      })) {
    return fail(kLoopEnded);
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(kLoopEnded);
  }
}

Result<std::shared_ptr<Window>> Application::build_window_on_ui(const WindowTemplate& tpl, WindowHooks hooks) {
  // A duplicate label fails before the engine is asked. The window enters the table only after
  // build_window_impl succeeded, so a failed build leaves no entry.
  if (exiting_) return fail(kLoopEnded);
  if (get_window(tpl.label)) return fail("Fenster " + tpl.label + " existiert bereits");
  auto window = build_window_impl(tpl, std::move(hooks));
  if (!window) return window;
  std::lock_guard lock(mutex_);
  windows_[tpl.label] = *window;
  return window;
}

void Application::request_close(Window& window) {
  if (window.gone_impl()) return;
  log_window_event("close", window.label());
  RunEvent event(RunEventKind::window_close_requested, window.label(), std::nullopt);
  raise(event);
  // Only a callback calling hold_back on this event keeps the window open.
  if (!event.held_back()) destroy_window(window);
}

void Application::window_went_away(Window& window) {
  if (window.gone_impl()) return;
  log_window_event("close", window.label());
  // window_gone is true, and the window is destroyed whatever the callback does with the event.
  RunEvent event(RunEventKind::window_close_requested, window.label(), std::nullopt, {}, true);
  raise(event);
  destroy_window(window);
}

void Application::destroy_window(Window& window) {
  if (window.gone_impl()) return;
  window.destroy_impl();
  const std::string label = window.label();
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    // Erased only when the entry is this very window, so another window under the same label stays
    // in the table. Whether the table is now empty is read under the same lock.
    if (auto it = windows_.find(label); it != windows_.end() && it->second.get() == &window) windows_.erase(it);
    last = windows_.empty();
  }
  log_window_event("destroy", label);
  RunEvent destroyed(RunEventKind::window_destroyed, label, std::nullopt);
  raise(destroyed);
  // The last window closing raises exit_requested without a code. A callback may hold it back, for
  // example to build the next window; otherwise the application exits with code 0.
  if (last && !exiting_) {
    RunEvent exit(RunEventKind::exit_requested, {}, std::nullopt);
    raise(exit);
    if (!exit.held_back()) exit_now(0);
  }
}

}  // namespace belvanto::webview
