#include "recording_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace belvanto::test {

RecordingListener::RecordingListener(in_addr_t address_in_host_order) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(address_in_host_order);
  listen_on(reinterpret_cast<sockaddr*>(&address), sizeof(address));
  port_ = ntohs(address.sin_port);
}

RecordingListener::RecordingListener(const in6_addr& in6) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6;
  listen_on(reinterpret_cast<sockaddr*>(&address), sizeof(address));
  port_ = ntohs(address.sin6_port);
}

void RecordingListener::listen_on(sockaddr* address, socklen_t size) {
  fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = size;
  if (fd_ < 0 || ::bind(fd_, address, size) != 0 || ::listen(fd_, 16) != 0 || ::getsockname(fd_, address, &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("listener");
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      std::string first;
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 2000) > 0) {
        char buffer[4096];
        const auto got = ::recv(client, buffer, sizeof(buffer), 0);
        if (got > 0) first.assign(buffer, static_cast<std::size_t>(got));
      }
      ::close(client);
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(first));
    }
  });
}

RecordingListener::~RecordingListener() {
  stop_ = true;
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

}  // namespace belvanto::test
