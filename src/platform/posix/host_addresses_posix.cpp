/*
 * Resolves a host name through getaddrinfo and lists this machine's interface addresses through
 * getifaddrs. Both keep only the entries read_address accepts and free the system's list before
 * returning. A failed lookup yields an empty vector, not an error.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/host_addresses.h"
#include "platform/socket_address.h"

namespace belvanto::platform {

std::vector<IpAddress> resolve_host_name(const std::string& name) {
  std::vector<IpAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps each address from repeating once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (read_address(entry->ai_addr, address)) out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string this_host_name() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating null even if the name is cut
  // off.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::vector<IpAddress> interface_addresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    IpAddress address;
    if (read_address(entry->ifa_addr, address)) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace belvanto::platform
