// The loopback TCP service: the codes that the client's messages quote, and the stream ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace belvanto::platform
