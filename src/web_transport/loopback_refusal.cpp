/*
 * Recognises loopback hosts in their parsed form. It refuses URLs to those hosts on any port,
 * except the backend origin itself.
 */
#include "web_transport/loopback_refusal.h"

#include <string>

namespace belvanto {

bool is_loopback_host(const UrlHost& host) {
  const auto loopback_v4 = [](std::uint32_t address) { return (address >> 24) == 127 || address == 0; };
  switch (host.kind) {
    case UrlHost::Kind::ipv4: return loopback_v4(host.ipv4);
    case UrlHost::Kind::ipv6: {
      const auto& a = host.ipv6;
      const bool first_five_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
      if (!first_five_zero) return false;
      if (a[5] == 0 && a[6] == 0 && (a[7] == 0 || a[7] == 1)) return true;  // "::" and "::1"
      return a[5] == 0xFFFF && loopback_v4((static_cast<std::uint32_t>(a[6]) << 16) | a[7]);
    }
    case UrlHost::Kind::domain: {
      std::string_view name = host.domain;
      while (name.ends_with('.')) name.remove_suffix(1);
      // "localhost." matches, and "notlocalhost" does not, because the suffix needs its dot.
      return name == "localhost" || name.ends_with(".localhost");
    }
  }
  return false;
}

bool is_foreign_loopback_url(std::string_view url, std::uint16_t port) {
  const std::string backend = "http://127.0.0.1:" + std::to_string(port);
  if (url.starts_with(backend)) {
    const std::string_view after = url.substr(backend.size());
    if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#') return false;
  }
  // The host as the browser reads it: every spelling of a loopback address counts.
  const auto host = special_url_host(url);
  return host && is_loopback_host(*host);
}

}  // namespace belvanto
