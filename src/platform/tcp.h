#pragma once
// TCP on the IPv4 loopback address. The shell's client for the backend's desktop endpoints
// needs a connect with a time-out (or the system's own connect behaviour) and a read
// time-out per wait for data; the stand-in backend and the tests also listen and accept.
// Failures carry Winsock codes (10060 time-out, 10061 refused, ...) on both builds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace belvanto::platform {

inline constexpr Win32Code kWsaConnAborted = 10053;
inline constexpr Win32Code kWsaConnReset = 10054;

// An open socket, closed when its owner drops it. Never inherited by child processes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::uintptr_t raw) : raw_(raw) {}
  Socket(Socket&& other) noexcept : raw_(other.raw_) { other.raw_ = kNone; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return raw_ != kNone; }
  std::uintptr_t raw() const { return raw_; }
  void close();

  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};

 private:
  std::uintptr_t raw_ = kNone;
};

// Connects to 127.0.0.1:port. With a time-out, a connect that has not completed in time
// fails with 10060; without one the system decides how long it tries.
Result<Socket> tcp_connect_loopback(std::uint16_t port, std::optional<std::chrono::milliseconds> timeout);

// Bounds each later wait for data; 0 means no bound.
Status tcp_set_read_timeout(Socket& socket, std::chrono::milliseconds timeout);

// Writes all bytes (in as many sends as the system needs).
Status tcp_send_all(Socket& socket, std::string_view bytes);

// Receives what has arrived, at most size bytes; 0 means the peer closed its side.
// An expired read time-out fails with 10060.
Result<std::size_t> tcp_receive(Socket& socket, char* buffer, std::size_t size);

// Ends the sending side: the peer reads the end of the stream, receiving still works.
void tcp_shutdown_send(Socket& socket);

// Listens on 127.0.0.1:port; port 0 lets the system pick one.
Result<Socket> tcp_listen_loopback(std::uint16_t port);
Result<std::uint16_t> tcp_local_port(const Socket& socket);
Result<Socket> tcp_accept(Socket& listener);

// Waits up to `wait` for room to send, then sends what fits without waiting further: the bytes
// sent, 0 when no room came in time. A sender that must be able to stop uses it in place of
// tcp_send_all, whose wait for a peer that stopped reading has no end.
Result<std::size_t> tcp_send_within(Socket& socket, std::string_view bytes, std::chrono::milliseconds wait);

// Waits up to `timeout` until one of the sockets has something to take: data or its peer's end,
// on a listener a connection. The index of the first such socket; nothing when the time ran out.
Result<std::optional<std::size_t>> tcp_wait_readable(std::span<const Socket* const> sockets,
                                                     std::chrono::milliseconds timeout);

}  // namespace belvanto::platform
