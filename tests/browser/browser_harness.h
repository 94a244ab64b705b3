#pragma once
// An application of the web-view layer running on a thread of its own, in a real headless
// browser, for the layer's browser tests.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/wait.h"
#include "webview/application.h"

namespace belvanto::test {


class BrowserHarness {
 public:
  explicit BrowserHarness(webview::AssetTable assets = {});
  ~BrowserHarness();

  webview::Application& app() { return *app_; }
  const TempDir& dir() const { return dir_; }

  // Starts the loop; the callback sees every run event (after the harness recorded it).
  void start(webview::RunCallback callback = {});
  // Waits for the loop to end and returns its exit code (nothing on time-out).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::shared_ptr<webview::Window> build(webview::WindowTemplate tpl, webview::WindowHooks hooks = {});
  // Runs a script in the window's page and returns its JSON result (throws on failure).
  // The window's own page has loaded: not the blank page a window shows before the shell's
  // first navigation reaches it (a script run while that navigation commits fails; it counts as
  // not loaded yet), and the further condition holds there.
  bool loaded(webview::Window& window, const std::string& also = "true");
  nlohmann::json eval(webview::Window& window, const std::string& script,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Runs fn on the UI thread and waits for it.
  void on_ui(std::function<void()> fn);
  // Adds a request handler (and the filter "*") to the window's web view.
  void handle_requests(webview::Window& window, webview::WebResourceRequestedHandler handler);

  std::vector<std::string> events();  // "close_requested main", "destroyed main", "exit_requested", "exiting"

 private:
  TempDir dir_;
  std::unique_ptr<webview::Application> app_;
  std::thread loop_;
  std::promise<int> exit_;
  std::future<int> exit_future_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A window template for label on url (an asset page or an absolute address).
webview::WindowTemplate page_window(std::string label, std::string url,
                                    std::optional<std::filesystem::path> data_folder = std::nullopt);

// A complete response for a request handler.
std::shared_ptr<webview::WebResourceResponse> respond(int status, const std::string& headers, const std::string& body);

// Reads a request's whole body through its content stream.
std::string read_body(webview::WebResourceRequest& request);

// Waits until cond holds, polling every 20 ms.
inline Waited eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                         std::source_location where = std::source_location::current()) {
  return wait_until(cond, timeout, where, std::chrono::milliseconds(20));
}

}  // namespace belvanto::test
