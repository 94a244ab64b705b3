#pragma once
#include <expected>
// The application on the browser engine: one browser process per web data folder, each
// window a page target in it, driven over the DevTools pipe. The reader threads of the
// connections route each event to the UI thread; window logic runs there.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "webview/application.h"
#include "webview/devtools/connection.h"
#include "webview/event_loop.h"

namespace belvanto::webview::devtools {

using json = nlohmann::ordered_json;

class Engine;
class PageWindow;

// One browser process with its profile folder.
struct Browser {
  std::filesystem::path data_folder;
  std::filesystem::path download_folder;  // where the browser saves, before the move to the destination
  std::shared_ptr<Connection> connection;

  struct Attached {
    std::string session;
    bool waiting = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Attached> attached;  // page targets attached and not yet claimed by a window
  std::set<std::string> refused_sessions;    // popups being refused: every request fails

  struct Download {
    std::string label;
    std::string url;
    std::string destination;
  };
  std::map<std::string, Download> downloads;  // by guid; UI thread
};

class Engine : public Application {
 public:
  explicit Engine(ApplicationOptions options);
  ~Engine() override;

  // AppHandle
  bool request_exit(int code) override;
  bool post_to_ui(std::function<void()> step) override;
  std::shared_ptr<NativeWindow> native_window(const std::string& label) override;

  // Application
  void set_setup(SetupStep step) override;
  void set_command_handler(CommandHandler handler) override;
  int run(RunCallback callback) override;
  Result<std::shared_ptr<Window>> build_window(const WindowTemplate& window, WindowHooks hooks) override;
  std::shared_ptr<Window> get_window(const std::string& label) override;
  bool on_ui_thread() const override;

  // For the windows (UI thread unless said otherwise).
  const AssetTable& assets() const { return options_.assets; }
  CommandHandler command_handler() const;
  void request_close(const std::shared_ptr<PageWindow>& window);
  void destroy_window(const std::shared_ptr<PageWindow>& window);
  void route_session(const std::string& session, const std::shared_ptr<PageWindow>& window);  // any thread
  void unroute_session(const std::string& session);                                          // any thread
  std::shared_ptr<PageWindow> window_for_target(const std::string& target_id);

 private:
  Result<std::shared_ptr<Window>> build_window_on_ui(const WindowTemplate& window, WindowHooks hooks);
  Result<std::shared_ptr<Browser>> browser_for(const std::filesystem::path& data_folder);
  struct BrowserStartFailure {
    std::string text;
    bool ended_early = false;  // the browser ended before it answered
  };
  std::expected<std::shared_ptr<Browser>, BrowserStartFailure> start_attached_browser(
      const std::filesystem::path& data_folder);
  Result<std::pair<std::string, Browser::Attached>> new_page_target(Browser& browser, const WindowTemplate& window);
  void on_event(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& method,
                json& params);  // reader thread
  void on_browser_event(const std::shared_ptr<Browser>& browser, const std::string& method, json& params);  // reader thread
  void on_target_gone(const std::string& target_id);
  void on_browser_closed(const std::shared_ptr<Browser>& browser);
  void on_popup(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& target_id,
                const std::string& opener_id);
  void refuse_popup(const std::shared_ptr<Browser>& browser, const std::string& session, const std::string& target_id);
  void on_download_begin(const std::shared_ptr<Browser>& browser, const json& params);
  void on_download_progress(const std::shared_ptr<Browser>& browser, const json& params);
  void raise(RunEvent& event);
  void exit_now(int code);
  void shutdown_browsers();

  ApplicationOptions options_;
  EventLoop loop_;
  SetupStep setup_;
  RunCallback callback_;
  mutable std::mutex handler_mutex_;
  CommandHandler command_handler_;

  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<PageWindow>> windows_;
  std::map<std::string, std::weak_ptr<PageWindow>> sessions_;

  std::mutex browsers_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Browser>> browsers_;
  std::vector<std::shared_ptr<Browser>> retired_;  // closed or never started; kept until shutdown

  int exit_code_ = 0;
  bool exiting_ = false;
};

}  // namespace belvanto::webview::devtools
