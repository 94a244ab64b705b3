#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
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

Result<Socket> udp_hold_loopback(std::uint16_t port) {
  if (const Win32Code code = winsock_start_code(); code != 0) return fail_win32(code);
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail_win32(last_socket_error());
  Socket socket(static_cast<std::uintptr_t>(s));
  // Exclusive: another socket may not take the port over with SO_REUSEADDR.
  const BOOL yes = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return fail_win32(last_socket_error());
  }
  const sockaddr_in addr = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_win32(last_socket_error());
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

// Windows sets no number of its own: sockets are bounded by memory.
std::size_t tcp_open_sockets_at_most() { return 65536; }

Result<std::optional<Socket>> tcp_accept_now(Socket& listener) {
  const SOCKET s = ::accept(sock_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const Win32Code error = last_socket_error();
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::optional<Socket>();
    return fail_win32(error);
  }
  // It takes over the listener's attributes: non-blocking, and signalled through the same
  // event as the listener. Keep it out of children all the same.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return std::optional<Socket>(Socket(static_cast<std::uintptr_t>(s)));
}

Result<std::optional<std::size_t>> tcp_receive_now(Socket& socket, char* buffer, std::size_t size) {
  const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  const int n = ::recv(sock_of(socket), buffer, chunk, 0);
  if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  const Win32Code error = last_socket_error();
  if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return fail_win32(error);
}

Result<std::size_t> tcp_send_now(Socket& socket, std::string_view bytes) {
  // Sends until the system takes no more: the socket's next room is signalled only after a
  // send that found none (WSAEWOULDBLOCK), so a send that filled the room exactly must not be
  // the last.
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::size_t left = bytes.size() - taken;
    const int chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    const int n = ::send(sock_of(socket), bytes.data() + taken, chunk, 0);
    if (n == SOCKET_ERROR) {
      const Win32Code error = last_socket_error();
      if (error == WSAEWOULDBLOCK) break;
      if (taken > 0) break;  // the failure shows again at the next send
      return fail_win32(error);
    }
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

namespace {

// Signalled by every network event of the sockets that were added. Which socket can do what is
// asked of each one afterwards, without waiting.
constexpr long kSocketEvents = FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE;

// A socket's room to send is signalled only after a send that found none; a wait for room is
// cut into slices of this length, so that a signal the system never gives costs one slice.
constexpr DWORD kRoomSlice = 100;

HANDLE handle_of(std::uintptr_t raw) { return reinterpret_cast<HANDLE>(raw); }

// What each watched socket can do now; true when one can do anything it is watched for.
Result<bool> look_now(std::span<SocketWaiter::Watch> watches) {
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> of;
  entries.reserve(watches.size());
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].readable = watches[i].writable = false;
    const SHORT events = static_cast<SHORT>((watches[i].read ? POLLRDNORM : 0) | (watches[i].write ? POLLWRNORM : 0));
    if (events == 0) continue;
    entries.push_back({sock_of(*watches[i].socket), events, 0});
    of.push_back(i);
  }
  if (entries.empty()) return false;
  if (::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), 0) == SOCKET_ERROR) return fail_win32(last_socket_error());
  bool any = false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    auto& watch = watches[of[k]];
    const SHORT got = entries[k].revents;
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    watch.readable = watch.read && ((got & POLLRDNORM) != 0 || failed);
    watch.writable = watch.write && ((got & POLLWRNORM) != 0 || failed);
    any = any || watch.readable || watch.writable;
  }
  return any;
}

}  // namespace

Result<std::shared_ptr<SocketWaiter>> SocketWaiter::create() {
  if (const Win32Code code = winsock_start_code(); code != 0) return fail_win32(code);
  const HANDLE woken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (woken == nullptr) return fail_win32(static_cast<Win32Code>(GetLastError()));
  const WSAEVENT sockets = WSACreateEvent();
  if (sockets == WSA_INVALID_EVENT) {
    const Win32Code error = last_socket_error();
    CloseHandle(woken);
    return fail_win32(error);
  }
  return std::shared_ptr<SocketWaiter>(
      new SocketWaiter(reinterpret_cast<std::uintptr_t>(woken), reinterpret_cast<std::uintptr_t>(sockets)));
}

SocketWaiter::~SocketWaiter() {
  CloseHandle(handle_of(woken_));
  WSACloseEvent(handle_of(sockets_));
}

Status SocketWaiter::add(Socket& socket) {
  // Makes the socket non-blocking as well.
  if (::WSAEventSelect(sock_of(socket), handle_of(sockets_), kSocketEvents) != 0) return fail_win32(last_socket_error());
  return {};
}

void SocketWaiter::wake() { SetEvent(handle_of(woken_)); }

Status SocketWaiter::wait(std::span<Watch> watches, std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(const bool ready, look_now(watches));
  if (ready) return {};
  bool room_asked = false;
  for (const Watch& watch : watches) room_asked = room_asked || watch.write;
  DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
  if (room_asked) wait_ms = std::min(wait_ms, kRoomSlice);
  const HANDLE handles[2] = {handle_of(woken_), handle_of(sockets_)};
  if (WaitForMultipleObjects(2, handles, FALSE, wait_ms) == WAIT_FAILED) return fail_win32(static_cast<Win32Code>(GetLastError()));
  // Cleared before the look, so that an event after it is kept for the next wait.
  ResetEvent(handle_of(woken_));
  WSAResetEvent(handle_of(sockets_));
  if (auto looked = look_now(watches); !looked) return fail(looked.error());
  return {};
}

}  // namespace belvanto::platform
