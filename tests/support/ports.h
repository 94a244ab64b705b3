#pragma once
// Loopback ports for the tests: one that a backend the test starts later binds itself, or one
// that must stay without a listener. Either must still be free when it is used.
//
// A port the system just handed out is no good for that: it comes from the range the system
// also takes ports for outgoing connections and for listeners on port 0 from, and on a busy
// machine (browsers, other tests) one of those can take it in between; the backend then ends
// before its ready line, or a connection meant to be refused is accepted. So the port is drawn
// below that range, and other test processes that draw at the same time are kept off it by a
// reservation that lasts as long as this process: an abstract local socket named after the
// port (under Windows, a named mutex), which the system releases when the process ends.
#ifdef _WIN32
#include <windows.h>

#include "platform/tcp.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace belvanto::test {

namespace reserved_port_detail {

// The system's range for outgoing connections' ports. Wine's sockets are the host's.
inline std::pair<unsigned, unsigned> outgoing_range() {
  std::ifstream in(
#ifdef _WIN32
      "Z:\\proc\\sys\\net\\ipv4\\ip_local_port_range"
#else
      "/proc/sys/net/ipv4/ip_local_port_range"
#endif
  );
  unsigned low = 32768;
  unsigned high = 60999;
  in >> low >> high;
  return {low, high};
}

// Whether this process now holds the port's reservation. Held until the process ends.
inline bool reserve(unsigned port) {
#ifdef _WIN32
  const std::wstring name = L"Local\\belvanto-test-port-" + std::to_wstring(port);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return false;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  return true;  // the handle stays open on purpose
#else
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  char name[64];
  const int length = std::snprintf(name, sizeof name, "belvanto-test-port-%u", port);
  std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(length));  // abstract: leading NUL
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open on purpose
#endif
}

// Whether nothing holds the port on 127.0.0.1 (a port left waiting after a close counts as held).
inline bool bindable(unsigned port) {
#ifdef _WIN32
  return platform::tcp_listen_loopback(static_cast<std::uint16_t>(port)).has_value();
#else
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return free;
#endif
}

}  // namespace reserved_port_detail

// A loopback port nobody listens on, kept for this process.
inline std::uint16_t reserved_port() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  const auto [low, high] = reserved_port_detail::outgoing_range();
  // Below the range where it leaves room enough, else above it.
  const bool below = low > 11024;
  if (!below && high >= 65535) throw std::runtime_error("kein Portbereich für das Backend");
  std::uniform_int_distribution<unsigned> pick(below ? 10000u : high + 1, below ? low - 1 : 65535u);
  for (int tries = 0; tries < 1000; ++tries) {
    const unsigned port = pick(random);
    if (!reserved_port_detail::bindable(port)) continue;
    if (!reserved_port_detail::reserve(port)) continue;
    // Taken by someone else between the probe and the reservation: draw again.
    if (reserved_port_detail::bindable(port)) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("kein freier Port für den Test");
}

}  // namespace belvanto::test
