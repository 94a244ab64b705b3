/*
 * Wraps POSIX sockets for loopback TCP connections, listeners and UDP port holds, and reports
 * failures as Winsock-style codes so callers see the same errors as on Windows. Sockets are
 * created close-on-exec, so launched children do not inherit them. Blocking calls retry on EINTR.
 * The *_now variants report "nothing yet" instead of an error when the call would block.
 * SocketWaiter polls sockets together with an eventfd, so another thread can end a wait early with
 * wake().
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/posix/errno_map.h"
#include "platform/tcp.h"

namespace belvanto::platform {

namespace {

// Socket failures read as their Winsock counterparts, so the messages match the Windows build.
Win32Code socket_error(int err) {
  // EAGAIN counts as a timeout because a receive that runs past SO_RCVTIMEO fails with it; EPIPE
  // and ECONNRESET both mean the peer is gone and share one code.
  switch (err) {
    case EAGAIN:
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnRefused;
    case ECONNRESET:
    case EPIPE: return kWsaConnReset;
    case ECONNABORTED: return kWsaConnAborted;
    default: return win32_from_errno(err);
  }
}

Win32Code last_socket_error() { return socket_error(errno); }

int fd_of(const Socket& socket) { return static_cast<int>(socket.raw()); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Result<Socket> new_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_win32(last_socket_error());
  return Socket(static_cast<std::uintptr_t>(fd));
}

}  // namespace

void Socket::close() {
  if (raw_ != kNone) ::close(static_cast<int>(raw_));
  raw_ = kNone;
}

Result<Socket> tcp_connect_loopback(std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
  auto socket = new_socket();
  if (!socket) return socket;
  const int fd = fd_of(*socket);
  const sockaddr_in addr = loopback(port);
  if (!timeout) {
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail_win32(last_socket_error());
    return socket;
  }
  // With a timeout the socket turns nonblocking, so connect returns EINPROGRESS at once and poll
  // bounds the wait; the old flags come back on success.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail_win32(last_socket_error());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout->count()));
    // A 500 ms timeout with no answer ends here with kWsaTimedOut.
    if (ready == 0) return fail_win32(kWsaTimedOut);
    if (ready < 0) return fail_win32(last_socket_error());
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt finished; SO_ERROR tells whether it worked, for example
    // ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_win32(last_socket_error());
    if (err != 0) return fail_win32(socket_error(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return socket;
}

Status tcp_set_read_timeout(Socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 2500 ms becomes 2 seconds and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_win32(last_socket_error());
  return {};
}

Status tcp_send_all(Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives an error here, not SIGPIPE.
    const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_win32(last_socket_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> tcp_receive(Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
    // 0 means the peer closed its side and is returned as a count, not as an error.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_win32(last_socket_error());
  }
}

// Half-closes: the peer reads end of file while this side can still receive.
void tcp_shutdown_send(Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

Result<Socket> tcp_listen_loopback(std::uint16_t port) {
  auto socket = new_socket();
  if (!socket) return socket;
  const int fd = fd_of(*socket);
  // SO_REUSEADDR lets a restarted listener bind the port while earlier connections on it linger in
  // TIME_WAIT; a failure here is ignored.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_win32(last_socket_error());
  if (::listen(fd, SOMAXCONN) != 0) return fail_win32(last_socket_error());
  return socket;
}

Result<Socket> udp_hold_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_win32(last_socket_error());
  // The Socket wraps the descriptor before bind, so it is closed if bind fails; the port stays
  // taken for as long as the caller keeps it.
  Socket socket(static_cast<std::uintptr_t>(fd));
  // Without SO_REUSEADDR or SO_REUSEPORT no other socket binds the port beside this one.
  const sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_win32(last_socket_error());
  return socket;
}

// After a bind to port 0 the system picks the port; getsockname reports it in host byte order.
Result<std::uint16_t> tcp_local_port(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail_win32(last_socket_error());
  return ntohs(addr.sin_port);
}

Result<Socket> tcp_accept(Socket& listener) {
  for (;;) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(static_cast<std::uintptr_t>(fd));
    // ECONNABORTED means a pending connection was dropped before it was taken; the listener still
    // works, so the loop tries again.
    if (errno != EINTR && errno != ECONNABORTED) return fail_win32(last_socket_error());
  }
}

std::size_t tcp_open_sockets_at_most() {
  rlimit limit{};
  // The soft limit on open descriptors bounds the socket count; an unreadable or unlimited limit
  // falls back to 65536.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::optional<Socket>> tcp_accept_now(Socket& listener) {
  for (;;) {
    // SOCK_NONBLOCK applies to the accepted socket; whether this call waits depends on the
    // listener, which SocketWaiter::add makes nonblocking.
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Socket>(Socket(static_cast<std::uintptr_t>(fd)));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    if (errno != EINTR && errno != ECONNABORTED) return fail_win32(last_socket_error());
  }
}

Result<std::optional<std::size_t>> tcp_receive_now(Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    if (errno != EINTR) return fail_win32(last_socket_error());
  }
}

Result<std::size_t> tcp_send_now(Socket& socket, std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone away gives an error here, not SIGPIPE.
    const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A full send buffer gives 0 bytes sent, so the caller keeps the rest for when the socket
    // turns writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno != EINTR) return fail_win32(last_socket_error());
  }
}

Result<std::shared_ptr<SocketWaiter>> SocketWaiter::create() {
  // The eventfd counter is the wake channel: wake() adds 1 and wait() drains it.
  const int woken = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (woken < 0) return fail_win32(last_socket_error());
  return std::shared_ptr<SocketWaiter>(new SocketWaiter(static_cast<std::uintptr_t>(woken), 0));
}

SocketWaiter::~SocketWaiter() { ::close(static_cast<int>(woken_)); }

Status SocketWaiter::add(Socket& socket) {
  const int fd = fd_of(socket);
  const int flags = ::fcntl(fd, F_GETFL);
  // Watched sockets turn nonblocking, so a read or write after a readiness report does not hold up
  // the thread.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_win32(last_socket_error());
  return {};
}

void SocketWaiter::wake() {
  // A counter that is full already wakes the waiter just the same.
  const std::uint64_t one = 1;
  static_cast<void>(::write(static_cast<int>(woken_), &one, sizeof one));
}

Status SocketWaiter::wait(std::span<Watch> watches, std::chrono::milliseconds timeout) {
  std::vector<pollfd> entries;
  entries.reserve(watches.size() + 1);
  entries.push_back({static_cast<int>(woken_), POLLIN, 0});
  for (const Watch& watch : watches) {
    const short events = static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0));
    // A watch with neither read nor write gets descriptor -1, which poll skips, yet keeps its slot
    // so entries[i + 1] matches watches[i].
    entries.push_back({events != 0 ? fd_of(*watch.socket) : -1, events, 0});
  }
  // Clamped to between 0 and 24 hours so the cast to int cannot overflow; a negative timeout polls
  // without waiting.
  const int wait_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
  for (;;) {
    if (::poll(entries.data(), entries.size(), wait_ms) >= 0) break;
    if (errno != EINTR) return fail_win32(last_socket_error());
  }
  if (entries[0].revents != 0) {
    std::uint64_t count = 0;
    // Reading resets the counter to 0, so one wake ends one wait and not every later one.
    static_cast<void>(::read(static_cast<int>(woken_), &count, sizeof count));
  }
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const short got = entries[i + 1].revents;
    // Errors and hang-ups mark the watch both readable and writable, so the caller's next recv or
    // send runs and reports the failure.
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    watches[i].readable = watches[i].read && ((got & POLLIN) != 0 || failed);
    watches[i].writable = watches[i].write && ((got & POLLOUT) != 0 || failed);
  }
  return {};
}

}  // namespace belvanto::platform
