#pragma once
// The application of the web-view layer: an event loop on the main (UI) thread, the window
// table, the set-up step run when the loop is ready, the run-event callback, and the page
// commands of the global script object.
//
// Use:
//   auto app = webview::make_application({.assets = table, .default_data_folder = folder});
//   app->state().manage(...);                       // shared values
//   app->set_command_handler(dispatch);             // page commands
//   app->set_setup([](Application& a) { ...a.build_window(tpl, hooks)...; return ok(); });
//   int code = app->run(on_run_event);              // on the main thread, until the exit
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "webview/app_handle.h"
#include "webview/asset_table.h"
#include "webview/window.h"

namespace belvanto::webview {

enum class RunEventKind {
  exit_requested,         // exit_code set: request_exit; unset: the last window closed
  exiting,                // the loop ends now
  window_close_requested, // label set; may be held back
  window_destroyed,       // label set
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::string label, std::optional<int> exit_code)
      : kind(kind), label(std::move(label)), exit_code(exit_code) {}
  const RunEventKind kind;
  const std::string label;
  const std::optional<int> exit_code;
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
};

class Application : public AppHandle {
 public:
  virtual void set_setup(SetupStep step) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Runs the event loop on the calling (main) thread until the application exits; returns
  // the exit code.
  virtual int run(RunCallback callback) = 0;
  // Builds a window from a copy of the template, with its hooks. Any thread; off the UI
  // thread it waits for the UI thread. Fails when the label is taken or the browser fails.
  virtual Result<std::shared_ptr<Window>> build_window(const WindowTemplate& window, WindowHooks hooks) = 0;
  // The window with this label, or nullptr. Any thread.
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual bool on_ui_thread() const = 0;
};

// The application on the browser engine (a Chromium-family browser over the DevTools pipe).
//
// Settings of the layer: BELVANTO_BROWSER names the browser executable (default: found on the
// PATH); BELVANTO_BROWSER_ARGS adds arguments, separated by blanks (tests: "--headless=new").
// Without a display the browser runs headless by itself. Test builds keep a log of window
// events (webview/event_log.h).
std::unique_ptr<Application> make_application(ApplicationOptions options);

}  // namespace belvanto::webview
