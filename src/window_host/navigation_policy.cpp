/*
 * Decides whether a web view may navigate: about:blank always, the start page's origin only before
 * a backend handshake, and afterwards only the tenant's app origin. Addresses refused while a
 * backend runs go to open_outside_address. It hands only http, https and mailto addresses that are
 * off the app domain and off foreign loopback hosts to the default handler.
 */
#include "window_host/navigation_policy.h"

#include <string_view>

#include "common/text.h"
#include "instance_control/running_backend.h"
#include "platform/open_url.h"
#include "records/backend_state.h"
#include "web_transport/app_origin.h"
#include "web_transport/loopback_refusal.h"
#include "web_transport/url_host.h"
#include "webview/shell_origin.h"

namespace belvanto {

namespace {

// The start page's whole origin: its host under another scheme or on another port is another
// site.
bool is_start_page_origin(std::string_view url) {
  // Parsed once; if parsing failed, no address ever matches, and every navigation but about:blank
  // is refused before a handshake.
  static const auto start_page = parse_url_origin(webview::kAssetOrigin);
  const auto parsed = parse_url_origin(url);
  return start_page && parsed && same_origin(*start_page, *parsed);
}

}  // namespace

bool navigation_allowed(ActiveInstance& active, const std::string& url) {
  if (url == "about:blank") return true;
  const auto instance = active_instance(active);
  if (!instance) return is_start_page_origin(url);
  if (strip_app_origin(url, instance->tenant_id)) return true;
  open_outside_address(url);
  return false;
}

void open_external(const std::string& url) { platform::open_url(url); }

bool is_web_or_mail(std::string_view url) {
  const std::string_view scheme = url_scheme(url);
  return scheme == "mailto" || scheme == "https" || scheme == "http";
}

void open_outside_address(const std::string& url) {
  if (!is_app_domain_url(url) && !is_foreign_loopback_url(url, 0) && is_web_or_mail(url)) open_external(url);
}

}  // namespace belvanto
