#pragma once
// A TCP listener on a free port of an IPv4 or IPv6 address that records every connection made to it:
// counted as soon as it is taken, and its first bytes (what arrived within 2 s) once read.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belvanto::test {

class RecordingListener {
 public:
  explicit RecordingListener(in_addr_t address_in_host_order);
  explicit RecordingListener(const in6_addr& address);
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The connections taken so far, read or not.
  std::size_t connections();
  // The first bytes of each connection read so far, in the order the connections came.
  std::vector<std::string> received();

 private:
  void listen_on(sockaddr* address, socklen_t size);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::size_t connections_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace belvanto::test
