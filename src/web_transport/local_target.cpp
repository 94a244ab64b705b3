/*
 * Decides whether a URL's host leads to this machine. address_of turns a host written as an
 * address into an IpAddress. is_this_machine unmaps it and checks it both with the loopback test
 * and against the interface list. names_own_address covers hosts written as addresses.
 * name_to_resolve and resolves_to_this_machine cover names, and the resolver call can block.
 */
#include "web_transport/local_target.h"

#include <algorithm>

#include "web_transport/loopback_refusal.h"

namespace belvanto {

namespace {

// An IPv4-mapped IPv6 address is the IPv4 address it carries.
platform::IpAddress unmapped(platform::IpAddress address) {
  const auto& g = address.groups;
  // In the ::ffff:a.b.c.d form, groups 6 and 7 hold the high and low halves, so ::ffff:7f00:1
  // becomes 0x7F000001.
  if (address.ipv6 && g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return platform::IpAddress{false, (static_cast<std::uint32_t>(g[6]) << 16) | g[7], {}};
  }
  return address;
}

}  // namespace

std::optional<platform::IpAddress> address_of(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::ipv4: return platform::IpAddress{false, host.ipv4, {}};
    case UrlHost::Kind::ipv6: return platform::IpAddress{true, 0, host.ipv6};
    case UrlHost::Kind::domain: return std::nullopt;
  }
  return std::nullopt;
}

bool is_this_machine(const platform::IpAddress& address, const std::vector<platform::IpAddress>& own) {
  const platform::IpAddress plain = unmapped(address);
  UrlHost as_host;
  // The address is rebuilt as a UrlHost so that the one loopback rule in is_loopback_host also
  // decides here.
  as_host.kind = plain.ipv6 ? UrlHost::Kind::ipv6 : UrlHost::Kind::ipv4;
  as_host.ipv4 = plain.ipv4;
  as_host.ipv6 = plain.groups;
  if (is_loopback_host(as_host)) return true;
  // Both sides are unmapped, so an interface listed in mapped form still matches a plain IPv4
  // address.
  return std::any_of(own.begin(), own.end(), [&](const platform::IpAddress& mine) { return unmapped(mine) == plain; });
}

bool names_own_address(std::string_view url) {
  const auto host = special_url_host(url);
  if (!host) return false;
  const auto address = address_of(*host);
  return address && is_this_machine(*address, platform::interface_addresses());
}

std::optional<std::string> name_to_resolve(std::string_view url) {
  const auto host = special_url_host(url);
  // Loopback names are left out because is_foreign_loopback_url already judges them as written.
  if (!host || host->kind != UrlHost::Kind::domain || is_loopback_host(*host)) return std::nullopt;
  std::string name = host->domain;
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

bool resolves_to_this_machine(const std::string& name) {
  const auto addresses = platform::resolve_host_name(name);
  // A name that resolves to nothing is treated as not this machine, so the request goes on.
  if (addresses.empty()) return false;
  const auto own = platform::interface_addresses();
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const platform::IpAddress& address) { return is_this_machine(address, own); });
}

}  // namespace belvanto
