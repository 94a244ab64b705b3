#include "window_host/navigation_policy.h"

#include <string_view>

#include "common/text.h"
#include "platform/open_url.h"
#include "records/backend_state.h"
#include "web_transport/app_origin.h"
#include "webview/shell_origin.h"

namespace belvanto {

namespace {

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// The host of a "scheme://authority/..." address in lower case (empty without "://").
std::string host_of(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') == std::string_view::npos ? authority.size() : authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return ascii_lower(host);
}

bool is_start_page_origin(std::string_view url) {
  static const std::string asset_host = host_of(webview::kAssetOrigin);
  return host_of(url) == asset_host;
}

}  // namespace

bool navigation_allowed(webview::AppHandle& app, const std::string& url) {
  if (url == "about:blank") return true;
  const auto instance = active_instance(app);
  if (!instance) return is_start_page_origin(url);
  if (strip_app_origin(url, instance->tenant_id)) return true;
  const std::string_view scheme = scheme_of(url);
  if (!is_app_domain_url(url) && !is_foreign_loopback_url(url, 0) &&
      (scheme == "mailto" || scheme == "https" || scheme == "http")) {
    open_external(url);
  }
  return false;
}

void open_external(const std::string& url) { platform::open_url(url); }

}  // namespace belvanto
