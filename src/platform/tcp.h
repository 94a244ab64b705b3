#pragma once
// TCP on the IPv4 loopback address. The shell's client for the backend's desktop endpoints
// needs a connect with a time-out (or the system's own connect behaviour) and a read
// time-out per wait for data; the stand-in backend and the tests also listen and accept.
// Failures carry Winsock codes (10060 time-out, 10061 refused, ...) on both builds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Takes the UDP port 127.0.0.1:port for this process alone, so that no other process may
// receive there while the socket is open; what arrives is never read.
Result<Socket> udp_hold_loopback(std::uint16_t port);
Result<std::uint16_t> tcp_local_port(const Socket& socket);
Result<Socket> tcp_accept(Socket& listener);

// Work on many sockets from one thread: the sockets are non-blocking, so each call below takes
// what is there now and never waits; a SocketWaiter waits for all of them at once.

// How many sockets the process may hold open at once; a part that holds sockets for others
// keeps well below it, so that the rest of the shell can still open files and connections.
std::size_t tcp_open_sockets_at_most();

// A connection that waits on the listener (one the waiter watches), non-blocking like it;
// nothing when none waits.
Result<std::optional<Socket>> tcp_accept_now(Socket& listener);
// What has arrived, at most size bytes: nothing when no byte is there yet, 0 when the peer closed.
Result<std::optional<std::size_t>> tcp_receive_now(Socket& socket, char* buffer, std::size_t size);
// Sends what fits now: the bytes taken, 0 when there was no room.
Result<std::size_t> tcp_send_now(Socket& socket, std::string_view bytes);

// Waits for many sockets at once, and is woken by any thread without that thread waiting: one
// thread waits, others wake it. A socket joins with add() and is non-blocking from then on; it
// leaves when it is closed.
class SocketWaiter {
 public:
  static Result<std::shared_ptr<SocketWaiter>> create();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  Status add(Socket& socket);

  // The wait that runs, or the next one, returns at once. Any thread; never blocks.
  void wake();

  struct Watch {
    const Socket* socket = nullptr;
    bool read = false;   // data, the peer's end or an error; on a listener a connection
    bool write = false;  // room to send, or an error
    bool readable = false;  // set by wait()
    bool writable = false;  // set by wait()
  };
  // Waits up to `timeout` until a socket can do what it is watched for, or wake() was called
  // since the last wait returned; then marks what each one can do.
  Status wait(std::span<Watch> watches, std::chrono::milliseconds timeout);

 private:
  SocketWaiter(std::uintptr_t woken, std::uintptr_t sockets) : woken_(woken), sockets_(sockets) {}
  std::uintptr_t woken_;    // set by wake(), cleared by wait()
  std::uintptr_t sockets_;  // what the sockets signal, where the system needs one
};

}  // namespace belvanto::platform
