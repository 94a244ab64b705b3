#pragma once
// One window of the engine: a page target driven through its session, with the session's
// request interceptor and the page's script object. The window rules (the hop to the UI
// thread, the close request, the window table) are the base's; this gives the primitives.
// Events of its session arrive on the UI thread and go through the window's event table to the
// frame tracker, the interceptor, the bindings, the leave question and the window itself;
// except the paused requests and the frame origins they are judged by, which the request
// interceptor takes on the pipe's reader.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/devtools/engine.h"
#include "webview/devtools/frame_tracker.h"
#include "webview/devtools/page_events.h"
#include "webview/devtools/request_interceptor.h"
#include "webview/devtools/session.h"
#include "webview/devtools/shell_navigations.h"
#include "webview/devtools/target_manager.h"

namespace belvanto::webview::devtools {

class PageWindow : public Window {
 public:
  PageWindow(Engine& engine, std::shared_ptr<Browser> browser, WindowTemplate tpl, WindowHooks hooks);

  // Window
  std::string label() const override { return template_.label; }
  std::string title() const override { return template_.title; }
  std::shared_ptr<NativeWindow> native_window() override;

  // Engine side.
  // The browser the window's page lives in; another one once the window was rebuilt in it.
  std::shared_ptr<Browser> browser() const;
  Engine& engine() const { return engine_; }
  // The engine keeps every browser until its end, so the reference outlives a rebuild.
  Connection& connection() const { return *browser()->connection; }
  const WindowTemplate& window_template() const { return template_; }
  // The session of the window's page, and its interceptor (UI thread); a popup the window
  // takes over brings its own.
  std::shared_ptr<Session> session() const;
  std::shared_ptr<RequestInterceptor> interceptor() const;
  std::string target_id() const;
  bool destroyed() const { return destroyed_; }
  // The loop has ended: the window is gone without being asked or told.
  void mark_destroyed() { destroyed_ = true; }
  WindowHooks& hooks() { return hooks_; }
  // Binds the window to a page target: prepares the session (domains, interception, the
  // script object) and lets a waiting target run. UI thread.
  Status attach(TargetManager::Attached page);
  // Binds the window to a page of another browser (its own browser ended): the window keeps
  // its label, hooks and the bounds it last had. UI thread.
  Status reattach(std::shared_ptr<Browser> browser, TargetManager::Attached page);
  // The window's page died and a new one stands in its place: the window is put back on its
  // address (its hook decides which). UI thread.
  void page_back(const std::string& why);
  // The interceptor through which the page's request handlers (the window's transport) take a
  // shared worker's requests, stopped with the page's; none when the window has no handlers.
  // The pipe's reader thread.
  std::shared_ptr<RequestInterceptor> worker_interceptor(std::shared_ptr<Session> requests, const std::string& url);
  // Windows built earlier have smaller numbers.
  std::uint64_t built_as() const { return built_as_; }
  // The page's last window.open (address and asked-for size), taken once.
  NewWindowRequest take_window_open();
  // Gives the window the template's inner size, centred on its screen: the page measures the
  // frame (and any bar the browser shows above the page), the window gets that much more.
  // Again after a load (a bar may have come or gone): only while the window still has the
  // bounds the shell gave it, so a window the user moved or resized stays as it is.
  void apply_size(bool again = false) const;
  // Asks the browser where the window stands now, for last_place(). Any thread.
  void remember_place() const;
  std::optional<WindowPlace> last_place() const override;
  bool page_lost() const override;

 protected:
  bool gone_impl() const override { return destroyed_; }
  void show_impl() override;
  void hide_impl() override;
  void set_focus_impl() override;
  void navigate_impl(const std::string& url) override;
  void destroy_impl() override;
  std::shared_ptr<WebView> webview_impl() override { return webview_; }

 private:
  std::shared_ptr<PageWindow> self() { return std::static_pointer_cast<PageWindow>(shared_from_this()); }
  // The event table: each method of the page session to its handler.
  void route_events();
  void set_window_state(const std::string& state) const;
  // Gives the window these outer bounds.
  void place_at(const WindowPlace& place) const;
  // A frame of the page in a process of its own attached and waits (the pipe's reader thread).
  void attach_frame(RequestInterceptor& page_interceptor, const json& params);
  // What the window itself does with its page's events.
  void on_frame_navigated(const json& params);
  void on_lifecycle_event(const json& params);
  // An address the browser does not load itself (mailto: and the like), for the navigation hook.
  void hand_on(const std::string& url);
  // The page's own question on a navigation: the user answers it in a box of the shell's.
  void ask_user_to_leave(const std::shared_ptr<Session>& session);
  // Clears the window's history before the document of history_start_loader_.
  void clear_history_before_start();
  // Sends the shell's navigation, if there is one to send now; its answer comes back here.
  void send_navigation(std::optional<ShellNavigations::Send> next);
  // Lets a navigation the browser aborted go again once the page has answered.
  void resume_navigation_after_the_page();

  Engine& engine_;
  const std::uint64_t built_as_;
  std::shared_ptr<Browser> browser_;  // under page_mutex_
  WindowTemplate template_;
  WindowHooks hooks_;
  std::atomic<bool> destroyed_{false};
  // Hidden (minimised) by the shell: a size measured before must not show it again; the size
  // left out then is given when the window is shown.
  struct SizeState {
    std::atomic<bool> hidden{false};
    std::atomic<bool> left_out{false};
    std::mutex mutex;
    json given;  // the bounds last set by the shell; null before
    std::optional<WindowPlace> place;  // the last bounds the browser reported for the window
    // Takes the bounds of Browser.getWindowForTarget, when the window is in its normal state.
    void note(const json& bounds);
  };
  std::shared_ptr<SizeState> size_state_ = std::make_shared<SizeState>();
  mutable std::mutex page_mutex_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<RequestInterceptor> interceptor_;
  NewWindowRequest window_open_;
  // UI thread only.
  std::shared_ptr<WebView> webview_;
  FrameTracker frames_;
  ShellNavigations navigations_;
  PageEvents events_;
  // The next document the main frame commits is the first of the window's history; the loader
  // of that document until the history before it is cleared.
  bool clear_history_ = false;
  std::string history_start_loader_;
  bool history_query_on_way_ = false;
};

}  // namespace belvanto::webview::devtools
