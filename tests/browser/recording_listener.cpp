/*
 * Provides network fixtures for tests. RecordingListener binds a TCP socket to a free port of a
 * given IPv4 or IPv6 address and, on its own thread, accepts connections, counting each and
 * keeping the first read of each. UdpCounter does the same for datagrams, only counting them. Both
 * threads poll in 50 ms steps so the destructor's stop flag is seen, and they are joined before
 * the socket closes. Free functions give a port that was just free, the host's name when it
 * resolves to loopback, and the machine's non-loopback addresses.
 */
#include "recording_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace belvanto::test {

namespace {

// A socket of the type bound to a free port of the address; the address's family decides.
int bound_socket(const std::string& address, int type, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The zeroed storage leaves the port at 0, so bind takes a free port and getsockname reads it
  // back; IPv4 is tried first, so "::1" fails it and becomes AF_INET6.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an address: " + address);
  }
  const int fd = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    // Releases the descriptor before throwing when socket creation succeeded but bind or
    // getsockname failed.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("socket on " + address);
  }
  port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

std::string address_text(in_addr_t address_in_host_order) {
  in_addr address{htonl(address_in_host_order)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

RecordingListener::RecordingListener(in_addr_t address_in_host_order) : RecordingListener(address_text(address_in_host_order)) {}

RecordingListener::RecordingListener(const std::string& address) {
  fd_ = bound_socket(address, SOCK_STREAM, port_);
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listener");
  }
  // Started last, once fd_ and port_ are set and the socket listens, so serve never sees a
  // half-built listener.
  thread_ = std::thread([this] { serve(); });
}

void RecordingListener::serve() {
  while (!stop_) {
    pollfd wanted{fd_, POLLIN, 0};
    if (::poll(&wanted, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted before reading, so connections() can briefly exceed received().size() while a read
      // is pending.
      ++connections_;
    }
    std::string first;
    pollfd readable{client, POLLIN, 0};
    // Only one recv of up to 4096 bytes, after at most 2 s; a client that sends nothing still
    // records an empty string.
    if (::poll(&readable, 1, 2000) > 0) {
      char buffer[4096];
      const auto got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got > 0) first.assign(buffer, static_cast<std::size_t>(got));
    }
    ::close(client);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(first));
  }
}

RecordingListener::~RecordingListener() {
  stop_ = true;
  // Joined before close, so serve never polls a closed descriptor; stop_ is seen within one 50 ms
  // poll.
  thread_.join();
  ::close(fd_);
}

std::size_t RecordingListener::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> RecordingListener::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

UdpCounter::UdpCounter(const std::string& address) {
  fd_ = bound_socket(address, SOCK_DGRAM, port_);
  thread_ = std::thread([this] {
    char buffer[65536];
    while (!stop_) {
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, 50) <= 0) continue;
      // Every datagram that recv accepts counts once, whatever its size, empty ones included.
      if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++datagrams_;
    }
  });
}

UdpCounter::~UdpCounter() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::uint16_t closed_port(const std::string& address, bool udp) {
  std::uint16_t port = 0;
  ::close(bound_socket(address, udp ? SOCK_DGRAM : SOCK_STREAM, port));
  return port;
}

std::string own_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string loopback_host_name() {
  const std::string name = own_host_name();
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  const bool loopback = found != nullptr && (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(found);
  return loopback ? name : std::string();
}

std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto address = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      // The IPv4 loopback range is left out just as ::1 is below.
      const bool loopback = (ntohl(address.s_addr) >> 24) == 127;
      if (!loopback && ::inet_ntop(AF_INET, &address, text, sizeof text)) out.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto& address = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // Link-local addresses need their interface to be reached: left out.
      const bool link_local = address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
      if (!IN6_IS_ADDR_LOOPBACK(&address) && !link_local && ::inet_ntop(AF_INET6, &address, text, sizeof text)) {
        out.emplace_back(text);
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace belvanto::test
