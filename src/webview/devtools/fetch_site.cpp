#include "webview/devtools/fetch_site.h"

#include <algorithm>
#include <cctype>

namespace belvanto::webview::devtools {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default port
  bool operator==(const Origin&) const = default;
};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The origin of an http(s) URL or of a serialised origin; nothing for an opaque one.
std::optional<Origin> parse_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = lowered(text.substr(0, separator));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  origin.host = lowered(host);
  const bool default_port = port.empty() || (origin.scheme == "http" && port == "80") ||
                            (origin.scheme == "https" && port == "443");
  if (!default_port) origin.port = std::string(port);
  return origin;
}

// The registrable part of a host: an address literal stands for itself, a name for its last two
// labels. The shell's own names lie under a top-level domain that no public list knows, where
// that rule is the browser's rule too.
std::string site_of(const std::string& host) {
  const bool literal = host.front() == '[' || std::all_of(host.begin(), host.end(), [](char c) {
                         return c == '.' || std::isdigit(static_cast<unsigned char>(c));
                       });
  if (literal) return host;
  const auto last = host.rfind('.');
  if (last == std::string::npos || last == 0) return host;
  const auto before = host.rfind('.', last - 1);
  return before == std::string::npos ? host : host.substr(before + 1);
}

}  // namespace

std::string origin_of_url(std::string_view url) {
  const auto origin = parse_origin(url);
  if (!origin) return "null";
  std::string out = origin->scheme + "://" + origin->host;
  if (!origin->port.empty()) out += ":" + origin->port;
  return out;
}

std::string fetch_site(std::string_view initiator_origin, std::string_view url) {
  const auto initiator = parse_origin(initiator_origin);
  const auto target = parse_origin(url);
  if (!initiator || !target) return "cross-site";
  if (*initiator == *target) return "same-origin";
  if (initiator->scheme == target->scheme && site_of(initiator->host) == site_of(target->host)) return "same-site";
  return "cross-site";
}

std::optional<std::string> infer_fetch_site(const RequestOrigins& origins, std::string_view url) {
  // The Origin header names the initiator exactly, opaque ones as "null".
  if (origins.origin_header) return fetch_site(*origins.origin_header, url);
  if (!origins.navigation && origins.frame_origin) return fetch_site(*origins.frame_origin, url);
  if (origins.referer_header) return fetch_site(origin_of_url(*origins.referer_header), url);
  return std::nullopt;
}

}  // namespace belvanto::webview::devtools
