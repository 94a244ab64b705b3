#pragma once
// An address as a socket address holds it, read into an IpAddress: the one reading both
// platform layers use for the resolver's answers and the interfaces' addresses.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

#include "platform/host_addresses.h"

namespace belvanto::platform {

// False for a missing address and for any family but IPv4 and IPv6.
inline bool read_address(const sockaddr* address, IpAddress& out) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    out.ipv6 = false;
    out.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    out.ipv6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
      out.groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    return true;
  }
  return false;
}

}  // namespace belvanto::platform
