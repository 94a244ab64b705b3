#pragma once
// One window of the engine: a page target with its session. Window commands may come from any
// thread and are carried out on the UI thread; events of its session arrive there too.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webview/devtools/engine.h"

namespace belvanto::webview::devtools {

class PageWindow : public Window, public std::enable_shared_from_this<PageWindow> {
 public:
  PageWindow(Engine& engine, std::shared_ptr<Browser> browser, WindowTemplate tpl, WindowHooks hooks);

  // Window
  std::string label() const override { return template_.label; }
  std::string title() const override { return template_.title; }
  Status show() override;
  Status hide() override;
  Status close() override;
  Status destroy() override;
  Status set_focus() override;
  Status navigate(const std::string& url) override;
  std::shared_ptr<NativeWindow> native_window() override;
  Status with_webview(std::function<void(const std::shared_ptr<WebView>&)> step) override;

  // Engine side.
  const std::shared_ptr<Browser>& browser() const { return browser_; }
  Engine& engine() const { return engine_; }
  Connection& connection() const { return *browser_->connection; }
  std::string session() const;
  std::string target_id() const;
  bool destroyed() const { return destroyed_; }
  void mark_destroyed() { destroyed_ = true; }
  WindowHooks& hooks() { return hooks_; }
  // Binds the window to a page target: prepares the session (domains, interception, the
  // script object) and lets a waiting target run. UI thread.
  Status attach(const std::string& session, const std::string& target_id, bool waiting);
  void on_event(const std::string& method, json& params);  // UI thread
  void remember_window_open(std::string url);              // reader thread
  std::string take_window_open_url();
  void send(const std::string& method, json params) const;
  void update_interception();  // UI thread
  // Gives the window the template's size (the browser may round it to its frame).
  void apply_size() const;

  // WebView parts (UI thread).
  std::vector<std::string> filters;
  std::vector<WebResourceRequestedHandler> handlers;
  std::shared_ptr<WebView> webview;

 private:
  struct Context {
    std::string origin;
    std::string frame_id;
    bool is_default = false;
  };
  Status post_command(std::function<void(PageWindow&)> step);
  void set_window_state(const std::string& state) const;
  void on_request_paused(json& params);
  void serve_asset(const std::string& request_id, const std::string& key);
  void raise_request_event(const std::string& request_id, json& params);
  void on_binding_called(const json& params);
  void on_file_chooser(const json& params);
  Result<std::string> request_body(const json& request) const;
  void finish_request(const std::string& request_id, const std::shared_ptr<WebResourceResponse>& response) const;

  Engine& engine_;
  std::shared_ptr<Browser> browser_;
  WindowTemplate template_;
  WindowHooks hooks_;
  std::atomic<bool> destroyed_{false};
  mutable std::mutex ids_mutex_;
  std::string session_;
  std::string target_id_;
  std::string window_open_url_;
  // UI thread only.
  std::map<long long, Context> contexts_;
  std::string main_frame_url_;
  // The files the file chooser put into each file input of the current document, the input
  // chosen last at the end.
  struct ChosenFiles {
    long long input = 0;  // the input's backend node
    std::vector<std::string> paths;
  };
  std::vector<ChosenFiles> chosen_files_;
};

// The injected script that defines the global script object over the binding.
std::string bridge_script();
inline constexpr const char* kBindingName = "__belvantoIpc";

}  // namespace belvanto::webview::devtools
