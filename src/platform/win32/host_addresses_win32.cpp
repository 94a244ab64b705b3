/*
 * Resolves host names and lists the local interfaces' unicast addresses through Winsock and the IP
 * helper API, converting each with read_address. Failures give an empty result rather than an
 * error. Winsock is started on first use by the name lookups only.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/host_addresses.h"
#include "platform/socket_address.h"

namespace belvanto::platform {

namespace {

bool winsock_ready() {
  // A function-local static, so WSAStartup runs once per process, with its outcome remembered for
  // later calls.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::vector<IpAddress> resolve_host_name(const std::string& name) {
  std::vector<IpAddress> out;
  if (!winsock_ready()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The SOCK_STREAM hint keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    // Entries read_address cannot convert are skipped; duplicates are kept.
    if (read_address(entry->ai_addr, address)) out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

std::string this_host_name() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero even when the name fills it.
  if (!winsock_ready() || gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::vector<IpAddress> interface_addresses() {
  std::vector<IpAddress> out;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls: ask again with the size the last call named.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      IpAddress address;
      if (read_address(unicast->Address.lpSockaddr, address)) out.push_back(address);
    }
  }
  return out;
}

}  // namespace belvanto::platform
