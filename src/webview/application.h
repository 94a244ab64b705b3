#pragma once
// The application of the web-view layer: an event loop on the main (UI) thread, the window
// table, the set-up step run when the loop is ready, the run-event callback, and the page
// commands of the global script object.
//
// Use:
//   auto app = webview::make_application({.assets = table, .default_data_folder = folder, .window_class = "Belvanto"});
//   app->set_command_handler(dispatch);             // page commands
//   app->set_setup([](Application& a) { ...a.build_window(tpl, hooks)...; return ok(); });
//   int code = app->run(on_run_event);              // on the main thread, until the exit
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "webview/app_handle.h"
#include "webview/asset_table.h"
#include "webview/window.h"

namespace belvanto::webview {

enum class RunEventKind {
  exit_requested,         // exit_code set: request_exit; unset: the last window closed
  exiting,                // the loop ends now
  window_close_requested, // label set; may be held back, unless window_gone
  window_destroyed,       // label set
  // The engine under a window failed: its browser ended by itself, or another program holds
  // the web data folder. label: the window (or the one being built); detail: what happened.
  // The application ends with exit code 1 right after the event.
  engine_failed,
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::string label, std::optional<int> exit_code, std::string detail = {},
           bool window_gone = false)
      : kind(kind), label(std::move(label)), exit_code(exit_code), detail(std::move(detail)), window_gone(window_gone) {}
  const RunEventKind kind;
  const std::string label;
  const std::optional<int> exit_code;
  const std::string detail;
  // A close request of a window whose page went away by itself (the browser closed it without
  // asking it first): holding it back cannot keep the window, which is destroyed right after.
  const bool window_gone;
  // Holds back a close request, or an exit request without a code; other events ignore it.
  void hold_back() { held_back_ = true; }
  bool held_back() const { return held_back_; }

 private:
  bool held_back_ = false;
};

class Application;
using RunCallback = std::function<void(Application&, RunEvent&)>;

// The answer to one page call; may be given from any thread, once (later answers are dropped).
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string error) = 0;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // the page's argument object ({} when it gave none)
  std::string window;   // label of the calling window
  std::shared_ptr<CommandReply> reply;
};

// True when the call was taken over (answered, or to be answered later); false rejects it
// with "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall call)>;

// Runs once on the UI thread when the loop is ready; an error ends the process with exit
// code 101 and the error on standard error.
using SetupStep = std::function<Status(Application&)>;

struct ApplicationOptions {
  AssetTable assets;
  // The web data folder of windows whose template names none.
  std::filesystem::path default_data_folder;
  // The name by which the desktop groups and names the windows (on X11 the class of their
  // WM_CLASS); empty leaves the browser's own.
  std::string window_class;
  // Requests that no window's page pauses (a shared worker's) are paused on the browser's own
  // session, for the window that serves the worker. An application whose windows pass every
  // request on untouched (a benchmark's direct road) leaves them unpaused.
  bool pause_workers_requests = true;
  // The browser reaches the network itself, not only the body relay: for an application whose
  // pages the network serves (a benchmark's direct road).
  bool direct_network = false;
};

// The rules every engine shares live here, in non-virtual methods: the hop to the UI thread,
// the window table (one window per label, the last window's end asks to exit), the close
// request before a close, the run events. An engine gives the primitives (`*_impl`).
class Application : public AppHandle {
 public:
  void set_setup(SetupStep step);
  void set_command_handler(CommandHandler handler);
  CommandHandler command_handler() const;
  // Runs the event loop on the calling (main) thread until the application exits; returns
  // the exit code.
  int run(RunCallback callback);
  // Builds a window from a copy of the template, with its hooks. Any thread; off the UI
  // thread it waits for the UI thread. Fails when the label is taken or the browser fails.
  Result<std::shared_ptr<Window>> build_window(const WindowTemplate& window, WindowHooks hooks);
  // The window with this label, or nullptr. Any thread.
  std::shared_ptr<Window> get_window(const std::string& label) const;
  std::shared_ptr<NativeWindow> native_window(const std::string& label) final;
  virtual bool on_ui_thread() const = 0;
  // While held (the holds are counted), a browser whose last window goes stays, so that a
  // window built again soon (the tenant window put back) opens in it at once instead of in a
  // browser started anew. When the last hold ends, every browser without a window ends. UI
  // thread.
  virtual void hold_empty_browsers() {}
  virtual void let_go_of_empty_browsers() {}

 protected:
  // Primitives of an engine.
  // Runs the loop until exit_impl; the set-up step is run_setup's to run.
  virtual int run_impl() = 0;
  // Makes the window (UI thread); the base has checked the label and enters it in the table.
  virtual Result<std::shared_ptr<Window>> build_window_impl(const WindowTemplate& window, WindowHooks hooks) = 0;
  // Ends the loop with this exit code (UI thread, once).
  virtual void exit_impl(int code) = 0;

  // For engines (UI thread unless said otherwise).
  void set_run_callback(RunCallback callback);  // any thread
  void raise(RunEvent& event);
  // Runs the set-up step; an error ends the application with exit code 101.
  void run_setup();
  // Raises "exiting" and ends the loop, once.
  void exit_now(int code);
  // Raises engine_failed for the window, then ends with exit code 1.
  void fail_engine(const std::string& label, const std::string& detail);
  bool exiting() const { return exiting_; }  // any thread
  // The close request; the window is destroyed unless the run-event callback holds it back.
  void request_close(Window& window);
  // The window's page went away without asking: the close request is raised all the same, so
  // that what a close does before the end still runs, and the window is destroyed after it.
  void window_went_away(Window& window);
  // Destroys the window and takes it out of the table; the last one asks to exit.
  void destroy_window(Window& window);
  std::vector<std::shared_ptr<Window>> windows() const;  // any thread
  // Empties the table when the loop has ended; the windows are not asked or told.
  std::vector<std::shared_ptr<Window>> take_windows();  // any thread

 private:
  friend class Window;
  Result<std::shared_ptr<Window>> build_window_on_ui(const WindowTemplate& window, WindowHooks hooks);

  mutable std::mutex mutex_;
  SetupStep setup_;
  CommandHandler command_handler_;
  RunCallback callback_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::atomic<bool> exiting_{false};
};

// The application on the browser engine (a Chromium-family browser over the DevTools pipe).
//
// Settings of the layer: BELVANTO_BROWSER names the browser executable (default: found on the
// PATH); BELVANTO_BROWSER_ARGS adds arguments, separated by blanks (tests: "--headless=new").
// Without a display the browser runs headless by itself. Test builds keep a log of window
// events (webview/event_log.h).
std::unique_ptr<Application> make_application(ApplicationOptions options);

}  // namespace belvanto::webview
