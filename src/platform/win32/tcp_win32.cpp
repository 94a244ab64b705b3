#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "platform/tcp.h"

namespace belvanto::platform {

namespace {

// Winsock is started once per process and stays up until the process ends.
Win32Code winsock_start_code() {
  static const Win32Code code = [] {
    WSADATA data{};
    return static_cast<Win32Code>(WSAStartup(MAKEWORD(2, 2), &data));
  }();
  return code;
}

Win32Code last_socket_error() { return static_cast<Win32Code>(WSAGetLastError()); }

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.raw()); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Result<Socket> new_socket() {
  if (const Win32Code code = winsock_start_code(); code != 0) return fail_win32(code);
  // Not inheritable: a backend started later must not hold the shell's connections open.
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail_win32(last_socket_error());
  return Socket(static_cast<std::uintptr_t>(s));
}

}  // namespace

void Socket::close() {
  if (raw_ != kNone) ::closesocket(static_cast<SOCKET>(raw_));
  raw_ = kNone;
}

Result<Socket> tcp_connect_loopback(std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
  auto socket = new_socket();
  if (!socket) return socket;
  const SOCKET s = sock_of(*socket);
  const sockaddr_in addr = loopback(port);
  if (!timeout) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_win32(last_socket_error());
    return socket;
  }
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail_win32(last_socket_error());
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout->count() / 1000);
    tv.tv_usec = static_cast<long>((timeout->count() % 1000) * 1000);
    const int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == 0) return fail_win32(kWsaTimedOut);
    if (ready == SOCKET_ERROR) return fail_win32(last_socket_error());
    if (FD_ISSET(s, &failed)) {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      return fail_win32(err != 0 ? static_cast<Win32Code>(err) : kWsaConnRefused);
    }
  }
  nonblocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  return socket;
}

Status tcp_set_read_timeout(Socket& socket, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  const DWORD value = ms > static_cast<long long>(ULONG_MAX) ? ULONG_MAX : static_cast<DWORD>(ms);
  if (::setsockopt(sock_of(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return fail_win32(last_socket_error());
  return {};
}

Status tcp_send_all(Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
    const int n = ::send(sock_of(socket), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return fail_win32(last_socket_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> tcp_receive(Socket& socket, char* buffer, std::size_t size) {
  const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  const int n = ::recv(sock_of(socket), buffer, chunk, 0);
  if (n == SOCKET_ERROR) return fail_win32(last_socket_error());
  return static_cast<std::size_t>(n);
}

void tcp_shutdown_send(Socket& socket) { ::shutdown(sock_of(socket), SD_SEND); }

Result<Socket> tcp_listen_loopback(std::uint16_t port) {
  auto socket = new_socket();
  if (!socket) return socket;
  const SOCKET s = sock_of(*socket);
  const sockaddr_in addr = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_win32(last_socket_error());
  if (::listen(s, SOMAXCONN) != 0) return fail_win32(last_socket_error());
  return socket;
}

Result<std::uint16_t> tcp_local_port(const Socket& socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail_win32(last_socket_error());
  return ntohs(addr.sin_port);
}

Result<Socket> tcp_accept(Socket& listener) {
  const SOCKET s = ::accept(sock_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail_win32(last_socket_error());
  // An accepted socket takes over the listener's attributes; keep it out of children all the same.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Socket(static_cast<std::uintptr_t>(s));
}

Result<std::optional<std::size_t>> tcp_wait_readable(std::span<const Socket* const> sockets,
                                                     std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(sockets.size());
  for (const Socket* socket : sockets) entries.push_back({sock_of(*socket), POLLRDNORM, 0});
  const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return fail_win32(last_socket_error());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents != 0) return std::optional<std::size_t>(i);
  }
  return std::optional<std::size_t>();
}

Result<std::size_t> tcp_send_within(Socket& socket, std::string_view bytes, std::chrono::milliseconds wait) {
  WSAPOLLFD entry{sock_of(socket), POLLWRNORM, 0};
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait.count()));
  if (ready == SOCKET_ERROR) return fail_win32(last_socket_error());
  if (ready == 0) return std::size_t{0};
  // What fits now, without blocking: the socket is non-blocking for this one send.
  u_long on = 1;
  if (::ioctlsocket(sock_of(socket), FIONBIO, &on) != 0) return fail_win32(last_socket_error());
  const int chunk = bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
  const int n = ::send(sock_of(socket), bytes.data(), chunk, 0);
  const Win32Code error = n == SOCKET_ERROR ? last_socket_error() : 0;
  u_long off = 0;
  static_cast<void>(::ioctlsocket(sock_of(socket), FIONBIO, &off));
  if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
  if (error == WSAEWOULDBLOCK) return std::size_t{0};
  return fail_win32(error);
}

}  // namespace belvanto::platform
