// The loopback TCP service: the codes that the client's messages quote, and the stream ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace belvanto::platform {
namespace {

using namespace std::chrono_literals;

TEST(Tcp, ConnectToAPortWithoutListenerIsRefused) {
  std::uint16_t port = 0;
  {
    auto listener = tcp_listen_loopback(0);
    ASSERT_TRUE(listener.has_value());
    port = tcp_local_port(*listener).value_or(0);
  }
  for (const auto timeout : {std::optional<std::chrono::milliseconds>(5000ms), std::optional<std::chrono::milliseconds>()}) {
    const auto socket = tcp_connect_loopback(port, timeout);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().code, kWsaConnRefused);
  }
}

TEST(Tcp, BytesTravelBothWaysAndTheEndIsSeen) {
  auto listener = tcp_listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const auto port = tcp_local_port(*listener);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  std::thread server([&] {
    auto peer = tcp_accept(*listener);
    ASSERT_TRUE(peer.has_value());
    char buffer[16];
    std::string got;
    for (;;) {
      auto n = tcp_receive(*peer, buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.append(buffer, *n);
    }
    EXPECT_TRUE(tcp_send_all(*peer, "echo:" + got).has_value());
  });
  auto client = tcp_connect_loopback(*port, 2000ms);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(tcp_send_all(*client, std::string(100000, 'z')).has_value());
  tcp_shutdown_send(*client);
  std::string answer;
  char buffer[8192];
  for (;;) {
    auto n = tcp_receive(*client, buffer, sizeof buffer);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    answer.append(buffer, *n);
  }
  server.join();
  EXPECT_EQ(answer, "echo:" + std::string(100000, 'z'));
}

TEST(Tcp, AReadTimeoutExpiresWithTheTimeoutCode) {
  auto listener = tcp_listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  auto client = tcp_connect_loopback(tcp_local_port(*listener).value_or(0), 2000ms);
  ASSERT_TRUE(client.has_value());
  auto peer = tcp_accept(*listener);  // connected, but it never writes
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(tcp_set_read_timeout(*client, 200ms).has_value());
  char buffer[8];
  const auto n = tcp_receive(*client, buffer, sizeof buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code, kWsaTimedOut);
}

// Waits until `ready` holds for the watches, a second at a time (a wait may also end for nothing
// on some systems); false when it never did.
template <typename Ready>
bool wait_until_ready(SocketWaiter& waiter, std::vector<SocketWaiter::Watch>& watches, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (!waiter.wait(watches, 1000ms)) return false;
    if (ready()) return true;
  }
  return false;
}

// One thread waits for many sockets, another wakes it without waiting itself; every call on the
// sockets takes what is there now: a connection, bytes, room to send, the peer's end. A send
// that found no room is told of the room once the peer has read.
TEST(Tcp, ASocketWaiterSeesConnectionsBytesRoomAndItsWakeUp) {
  auto waiter = SocketWaiter::create();
  ASSERT_TRUE(waiter.has_value());
  auto listener = tcp_listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE((*waiter)->add(*listener).has_value());
  const auto nobody = tcp_accept_now(*listener);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());

  // A wait with nothing to see ends at the wake-up of another thread, long before its time.
  std::vector<SocketWaiter::Watch> watches{{&*listener, true, false}};
  const auto started = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    (*waiter)->wake();
  });
  ASSERT_TRUE((*waiter)->wait(watches, 120s).has_value());
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(watches[0].readable);

  auto client = tcp_connect_loopback(tcp_local_port(*listener).value_or(0), 5000ms);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(wait_until_ready(**waiter, watches, [&] { return watches[0].readable; }));
  auto accepted = tcp_accept_now(*listener);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  Socket server = std::move(**accepted);
  ASSERT_TRUE((*waiter)->add(server).has_value());

  char buffer[65536];
  auto got = tcp_receive_now(server, buffer, sizeof buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value()) << "bytes before any were sent";
  ASSERT_TRUE(tcp_send_all(*client, "hallo").has_value());
  watches = {{&*listener, true, false}, {&server, true, false}};
  ASSERT_TRUE(wait_until_ready(**waiter, watches, [&] { return watches[1].readable; }));
  got = tcp_receive_now(server, buffer, sizeof buffer);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string(buffer, **got), "hallo");

  // A peer that does not read: the sends take what fits, then nothing.
  const std::string piece(1 << 20, 'x');
  std::size_t sent = 0;
  for (int n = 0; n < 1024; ++n) {
    const auto taken = tcp_send_now(server, piece);
    ASSERT_TRUE(taken.has_value());
    if (*taken == 0) break;
    sent += *taken;
  }
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, std::size_t{1024} << 20) << "the sends never ran out of room";
  // The peer reads it all: room again, and the waiter says so.
  ASSERT_TRUE(tcp_set_read_timeout(*client, 10s).has_value());
  for (std::size_t read = 0; read < sent;) {
    const auto n = tcp_receive(*client, buffer, sizeof buffer);
    ASSERT_TRUE(n.has_value() && *n > 0) << read << " of " << sent;
    read += *n;
  }
  watches = {{&server, false, true}};
  ASSERT_TRUE(wait_until_ready(**waiter, watches, [&] { return watches[0].writable; }));
  const auto taken = tcp_send_now(server, piece);
  ASSERT_TRUE(taken.has_value());
  EXPECT_GT(*taken, 0u);

  // The peer's end.
  client->close();
  watches = {{&server, true, false}};
  ASSERT_TRUE(wait_until_ready(**waiter, watches, [&] { return watches[0].readable; }));
  got = tcp_receive_now(server, buffer, sizeof buffer);
  EXPECT_TRUE(!got.has_value() || (got->has_value() && **got == 0));
}

}  // namespace
}  // namespace belvanto::platform
