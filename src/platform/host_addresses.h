#pragma once
// Where a host name leads and which addresses this machine has: the system resolver's answer
// for a name (its hosts file included), and the addresses of the machine's network interfaces.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace belvanto::platform {

struct IpAddress {
  bool ipv6 = false;
  std::uint32_t ipv4 = 0;                 // in host order, when !ipv6
  std::array<std::uint16_t, 8> groups{};  // the eight groups, when ipv6

  bool operator==(const IpAddress&) const = default;
};

// The IPv4 and IPv6 addresses the system resolver gives for the name; none when it cannot be
// resolved. Blocks for as long as the resolver takes: never on the UI thread or a pipe reader.
std::vector<IpAddress> resolve_host_name(const std::string& name);

// This machine's own host name (empty when it cannot be read).
std::string this_host_name();

// The addresses of this machine's network interfaces, the loopback ones included; read afresh
// on every call, since they change while the shell runs.
std::vector<IpAddress> interface_addresses();

}  // namespace belvanto::platform
