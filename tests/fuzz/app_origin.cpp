// The address checks of the application origin and the URL host parser beneath them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web_transport/app_origin.h"
#include "web_transport/loopback_refusal.h"
#include "web_transport/url_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  (void)belvanto::strip_app_origin(url, "M1");
  (void)belvanto::is_app_domain_url(url);
  (void)belvanto::is_foreign_loopback_url(url, 18080);
  (void)belvanto::app_url_to_backend_path(url, "M1");
  (void)belvanto::match_invoice_pdf_route(url);
  if (const auto host = belvanto::special_url_host(url)) (void)belvanto::is_loopback_host(*host);
  if (const auto host = belvanto::parse_url_host(url)) (void)belvanto::is_loopback_host(*host);
  if (const auto origin = belvanto::parse_url_origin(url)) (void)url.substr(origin->rest_at);
  return 0;
}
