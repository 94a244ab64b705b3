#pragma once
// The web view of an engine window: request filters and handlers, responses, cookies and
// settings over the window's session.
#include <memory>

#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

class PageWebView : public WebView {
 public:
  explicit PageWebView(std::weak_ptr<PageWindow> window);
  HResult add_web_resource_requested_filter(const std::string& uri_pattern, ResourceContext context) override;
  HResult add_web_resource_requested(WebResourceRequestedHandler handler) override;
  Result<std::shared_ptr<Environment>> environment() override;
  Result<std::shared_ptr<CookieManager>> cookie_manager() override;
  Result<std::shared_ptr<Settings>> settings() override;
  HResult stop() override;
  HResult navigate(const std::string& url) override;
  HResult execute_script(const std::string& script, ScriptCompletion done) override;
  void count_request_bodies_in(const ByteBudget& budget) override;

 private:
  std::weak_ptr<PageWindow> window_;
  // The engine reads a large body from its stream as the page takes it.
  std::shared_ptr<Environment> environment_ = std::make_shared<Environment>(true);
};

}  // namespace belvanto::webview::devtools
