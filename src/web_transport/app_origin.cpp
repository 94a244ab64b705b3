/*
 * Builds the tenant's virtual application origin and checks URLs and paths against it, all as pure
 * text functions. strip_app_origin parses both the tenant origin and the given URL with
 * parse_url_origin and compares them as origins. app_url_to_backend_path builds on
 * strip_app_origin to make the path sent to the backend. is_app_domain_url instead splits scheme
 * and host by hand and matches any host under the reserved suffix. match_invoice_pdf_route reads
 * only an already stripped path.
 */
#include "web_transport/app_origin.h"

#include "common/text.h"
#include "web_transport/url_host.h"
#include "webview/shell_origin.h"

namespace belvanto {

namespace {

// The leading "." makes the match in is_app_domain_url a whole-label one, so a host that only ends
// in the same letters does not count.
std::string reserved_suffix() {
  std::string suffix = ".";
  suffix.append(webview::kShellDomain).append(".invalid");
  return suffix;
}

// The authority of an address split at its first "://": the text up to the first "#", "/"
// or "?", with any user info (up to the last "@") removed.
std::string_view authority_after(std::string_view rest) {
  const auto end = rest.find_first_of("#/?");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user info, so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

std::string tenant_app_origin(std::string_view tenant_id) { return "https://" + ascii_lower(tenant_id) + reserved_suffix(); }

std::optional<std::string> strip_app_origin(std::string_view url, std::string_view tenant_id) {
  const auto origin = parse_url_origin(tenant_app_origin(tenant_id));
  const auto parsed = parse_url_origin(url);
  // A URL that fails to parse counts as foreign, just as a different origin does.
  if (!origin || !parsed || !same_origin(*origin, *parsed)) return std::nullopt;
  return std::string(url.substr(parsed->rest_at));
}

bool is_app_domain_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, separator);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = authority_after(url.substr(separator + 3));
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  return ascii_lower(host).ends_with(reserved_suffix());
}

Result<std::string> app_url_to_backend_path(std::string_view url, std::string_view tenant_id) {
  auto rest = strip_app_origin(url, tenant_id);
  if (!rest) return fail(kForeignTenantAddress);
  // For example, a rest of "?a=1#x" becomes "?a=1" and then "/?a=1".
  std::string path = rest->substr(0, rest->find('#'));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // The explicit length 4 keeps the NUL in the set, which a plain C string would cut off.
  if (path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string::npos) return fail(kInvalidLocalRequest);
  return path;
}

std::optional<std::uint64_t> match_invoice_pdf_route(std::string_view path) {
  constexpr std::string_view prefix = "/rechnungen/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view after = path.substr(prefix.size());
  const auto slash = after.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = after.substr(0, slash);
  if (id.empty()) return std::nullopt;
  // Only digits pass, so signs, spaces and an empty id are refused before parsing. An id that
  // overflows 64 bits gives nothing.
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto value = parse_unsigned_decimal(id, UINT64_MAX, false);
  if (!value) return std::nullopt;
  std::string_view tail = after.substr(slash + 1);
  tail = tail.substr(0, tail.find_first_of("?#"));
  // "/rechnungen/42/pdf?x" gives 42, while "/rechnungen/42/pdf/" gives nothing.
  if (tail != "pdf") return std::nullopt;
  return value;
}

}  // namespace belvanto
