#pragma once
// Listeners on free ports of this machine that record what reaches them: a TCP listener that
// records every connection made to it (counted as soon as it is taken, and its first bytes, what
// arrived within 2 s, once read), a UDP socket that counts the datagrams it receives, and the
// machine's own names and addresses a page could aim at.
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
  // An IPv4 or IPv6 address in text form ("::1").
  explicit RecordingListener(const std::string& address);
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The connections taken so far, read or not.
  std::size_t connections();
  // The first bytes of each connection read so far, in the order the connections came.
  std::vector<std::string> received();

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::size_t connections_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A UDP socket on a free port of an address (IPv4 or IPv6, in text form) that counts the
// datagrams it receives.
class UdpCounter {
 public:
  explicit UdpCounter(const std::string& address = "127.0.0.1");
  ~UdpCounter();
  UdpCounter(const UdpCounter&) = delete;
  UdpCounter& operator=(const UdpCounter&) = delete;
  std::uint16_t port() const { return port_; }
  std::size_t datagrams() const { return datagrams_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> datagrams_{0};
  std::thread thread_;
};

// A port of the address on which nothing listens, for TCP or UDP: one the system gave out and
// took back.
std::uint16_t closed_port(const std::string& address, bool udp);

// The machine's own name when it resolves to a loopback address, else empty.
std::string loopback_host_name();

// The machine's own name, whatever it resolves to.
std::string own_host_name();

// The addresses of this machine's interfaces other than loopback and IPv6 link-local ones, in
// text form: in its private networks, and those the browser counts as public (a global IPv6
// address, or this build machine's 192.0.2.2).
std::vector<std::string> own_addresses();

}  // namespace belvanto::test
