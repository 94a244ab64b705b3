#pragma once
// The application on the browser engine: one browser process per web data folder, each
// window a page target in it, driven over the DevTools pipe. The target manager of each browser
// routes every event to its session; window logic runs on the UI thread.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/application.h"
#include "webview/devtools/browser_launch.h"
#include "webview/devtools/connection.h"
#include "webview/devtools/target_manager.h"
#include "webview/event_loop.h"

namespace belvanto::webview::devtools {

using json = nlohmann::ordered_json;

class PageWindow;

// One browser process with its profile folder.
struct Browser {
  std::filesystem::path data_folder;
  std::filesystem::path download_folder;  // where the browser saves, before the move to the destination
  std::shared_ptr<TargetManager> targets;
  std::shared_ptr<Connection> connection;  // the targets' connection, for the browser's own commands
  // Set when the shell let the browser go (its last window is gone): its end is expected.
  std::atomic<bool> closing{false};
  bool headless = false;  // its windows are not shown
  // Set once the browser took the download folder over (emptied it): it empties it at its end.
  std::atomic<bool> owns_download_folder{false};

  struct Download {
    std::string label;
    std::string url;
    std::string destination;
    // The file that was there when the user was asked may be replaced; nothing else ever is.
    bool may_replace = false;
    // No hook chose the destination: the next free name beside it is taken.
    bool free_name = false;
    // The hook has answered (it runs off the UI thread); until then the destination is open.
    bool answered = false;
    // Refused or cancelled while the browser still saves: its bytes go once the browser is done.
    bool refused = false;
    // "completed" or "canceled" once the browser is done with it; empty while it saves.
    std::string ended;
  };
  std::map<std::string, Download> downloads;  // by guid; UI thread
};

// The folder where a browser saves its downloads before they are placed: private to the user,
// and emptied whenever no browser uses it (before the browser's first download and after its
// end), so that nothing a user did not keep survives there.
Status prepare_download_folder(const std::filesystem::path& folder);
void empty_download_folder(const std::filesystem::path& folder);

class Engine : public Application {
 public:
  explicit Engine(ApplicationOptions options);
  ~Engine() override;

  // AppHandle
  bool request_exit(int code) override;
  bool post_to_ui(std::function<void()> step) override;

  // Application
  bool on_ui_thread() const override;
  void hold_empty_browsers() override;
  void let_go_of_empty_browsers() override;

  // For the windows (UI thread).
  const AssetTable& assets() const { return options_.assets; }
  std::shared_ptr<PageWindow> window_for_target(const std::string& target_id);
  // A window of the browser is gone: when no other window of the shell lives in it, the browser
  // ends, so that the web data folder is free for a later shell.
  void release_browser(const std::shared_ptr<Browser>& browser);
  // Ends a browser that holds no window of the shell and waits for its end, so that its web
  // data folder is free for the next one.
  void end_browser_now(const std::shared_ptr<Browser>& browser);

 protected:
  int run_impl() override;
  Result<std::shared_ptr<Window>> build_window_impl(const WindowTemplate& window, WindowHooks hooks) override;
  void exit_impl(int code) override;

 private:
  // One try of build_window_impl; sets start_page_gone (and ends that browser) when the browser's
  // start page went before it was taken and `may_retry` allows another try.
  Result<std::shared_ptr<Window>> build_window_in_browser(const WindowTemplate& tpl, const WindowHooks& hooks,
                                                          bool may_retry, bool& start_page_gone);
  Result<std::shared_ptr<Browser>> browser_for(const std::filesystem::path& data_folder, const WindowTemplate& tpl);
  // An error of kind `ended` when the browser ended before it answered.
  Result<std::shared_ptr<Browser>> start_attached_browser(const std::filesystem::path& data_folder,
                                                          InitialWindowSize size, const std::string& title);
  void on_browser_event(const std::shared_ptr<Browser>& browser, const std::string& method, json& params);  // reader thread
  void on_target_gone(const std::string& target_id);
  // The shell windows whose page is in this browser, the oldest first. Any thread.
  std::vector<std::shared_ptr<PageWindow>> pages_of(const std::shared_ptr<Browser>& browser) const;
  void on_browser_closed(const std::shared_ptr<Browser>& browser);
  // Starts the browser of the windows again and puts each window on a page of the new one.
  // Fails when the browser ended too often of late or cannot be started again.
  Status restart_browser(const std::shared_ptr<Browser>& ended, const std::vector<std::shared_ptr<PageWindow>>& windows);
  // Puts the windows into the browser, each at its last place; fails when the browser ends first.
  Status rebuild_windows(const std::shared_ptr<Browser>& browser, const std::vector<std::shared_ptr<PageWindow>>& windows);
  void on_popup(const std::shared_ptr<Browser>& browser, TargetManager::Attached popup, const std::string& opener_id);
  void refuse_popup(const std::shared_ptr<Browser>& browser, const TargetManager::Attached& popup);
  void on_download_begin(const std::shared_ptr<Browser>& browser, const json& params);
  void on_download_progress(const std::shared_ptr<Browser>& browser, const json& params);
  void on_download_answered(const std::shared_ptr<Browser>& browser, const std::string& guid, bool allowed,
                            const DownloadEvent& event);
  // Places the download once the hook answered and the browser is done, and tells the hook.
  void finish_download(const std::shared_ptr<Browser>& browser, const std::string& guid);
  // Drops what the browser saved of the download; the entry goes with it.
  void discard_download(const std::shared_ptr<Browser>& browser, const std::string& guid);
  // Removes what the browser saved of an ended download, now and a few times later: the
  // browser may still put a file of it in place after it told its end.
  void remove_saved_now_and_later(const std::shared_ptr<Browser>& browser, const std::string& guid);
  void shutdown_browsers();
  // A page for a window without an opener in a browser whose start page was taken: a new
  // application window the browser is asked for.
  Result<TargetManager::Attached> new_page_in_kept_browser(const std::shared_ptr<Browser>& browser,
                                                            const WindowTemplate& tpl);

  ApplicationOptions options_;
  EventLoop loop_;
  // A page's new window while its new-window hook runs (UI thread): a window the hook builds in
  // that browser takes this page, since the opener's page waits for it and could not open
  // another one.
  struct PendingPopup {
    std::shared_ptr<Browser> browser;
    TargetManager::Attached page;
  };
  std::optional<PendingPopup> pending_popup_;

  std::mutex browsers_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Browser>> browsers_;
  std::vector<std::shared_ptr<Browser>> retired_;  // closed or never started; kept until shutdown
  // When each web data folder's browser ended unexpectedly, within the last minute (UI thread).
  std::map<std::filesystem::path, std::vector<std::chrono::steady_clock::time_point>> unexpected_ends_;
  int browser_holds_ = 0;  // UI thread
  int next_kept_window_ = 0;  // UI thread

  int exit_code_ = 0;
};

}  // namespace belvanto::webview::devtools
