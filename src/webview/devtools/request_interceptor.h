#pragma once
// The paused requests of one session (Fetch): navigations of the main frame ask the navigation
// hook, the asset origin is answered from the asset table, requests that match a filter go to
// the web view's request handlers (answered at once or later through a deferral), and the rest
// continue untouched. Each session has its own interceptor; all of it runs on the UI thread
// except where said.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "webview/asset_table.h"
#include "webview/devtools/session.h"
#include "webview/devtools/upload_body.h"
#include "webview/web_resource.h"

namespace belvanto::webview::devtools {

class RequestInterceptor : public std::enable_shared_from_this<RequestInterceptor> {
 public:
  // False refuses a navigation of the main frame; it stays where it was.
  using NavigationCheck = std::function<bool(const std::string& url)>;

  RequestInterceptor(std::shared_ptr<Session> session, const AssetTable& assets, NavigationCheck navigation,
                     std::weak_ptr<WebView> webview);
  RequestInterceptor(const RequestInterceptor&) = delete;
  RequestInterceptor& operator=(const RequestInterceptor&) = delete;

  // The filters and handlers of the interceptor this one replaces (the window took a new page).
  void take_over(const RequestInterceptor& previous);
  void add_filter(const std::string& uri_pattern);
  void add_handler(WebResourceRequestedHandler handler);
  // Tells the browser which requests to pause.
  void update() const;
  // A paused request of the frame that committed a document of frame_origin (none: not known).
  void on_request_paused(json& params, const std::optional<std::string>& frame_origin);
  // The page asks for files: the user chooses, and the choice is kept for request bodies.
  void on_file_chooser(const json& params);
  // The files chosen in the old document went with it.
  void forget_chosen_files() { chosen_files_.clear(); }
  // Answers still to come are dropped (the window is gone). Any thread.
  void stop() { stopped_ = true; }

 private:
  void serve_asset(const std::string& request_id, const std::string& key) const;
  void raise_request_event(const std::string& request_id, json& params, const std::optional<std::string>& frame_origin);
  Result<std::string> request_body(json& request) const;
  void finish_request(const std::string& request_id, const std::shared_ptr<WebResourceResponse>& response) const;

  const std::shared_ptr<Session> session_;
  const AssetTable& assets_;
  const NavigationCheck navigation_;
  const std::weak_ptr<WebView> webview_;
  std::atomic<bool> stopped_{false};
  std::vector<std::string> filters_;
  std::vector<WebResourceRequestedHandler> handlers_;
  // The files the file chooser put into each file input of the current document, the input
  // chosen last at the end.
  std::vector<ChosenFiles> chosen_files_;
};

}  // namespace belvanto::webview::devtools
