// The body relay: one body to one fetch of its secret address on 127.0.0.1, nothing to anyone
// else, and the body let go however its offer ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "support/connection_flood.h"
#include "webview/devtools/body_relay.h"

namespace belvanto::webview::devtools {
namespace {

using namespace std::chrono_literals;

struct Address {
  std::uint16_t port = 0;
  std::string path;
};

Address parse(const std::string& address) {
  static const std::regex kForm("http://127\\.0\\.0\\.1:([0-9]{1,5})(/[0-9a-f]{64})");
  std::smatch match;
  if (!std::regex_match(address, match, kForm)) return {};
  return {static_cast<std::uint16_t>(std::stoi(match[1].str())), match[2].str()};
}

// Sends the request line for path and reads until the relay closes: everything it sent, or
// nullopt when the connection was refused.
std::optional<std::string> fetch(std::uint16_t port, const std::string& request, std::chrono::seconds wait = 20s) {
  // A flood of other connections may keep the listener's queue full for a moment.
  auto socket = platform::tcp_connect_loopback(port, 20000ms);
  if (!socket) return std::nullopt;
  if (!platform::tcp_set_read_timeout(*socket, wait)) return std::nullopt;
  static_cast<void>(platform::tcp_send_all(*socket, request));
  std::string got;
  char buffer[65536];
  for (;;) {
    auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
    if (!n || *n == 0) break;
    got.append(buffer, *n);
  }
  return got;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

bool released_within(const std::weak_ptr<std::string>& body, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!body.expired()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<std::string> body_of(std::size_t bytes) {
  auto body = std::make_shared<std::string>(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) (*body)[i] = static_cast<char>('a' + i % 26);
  return body;
}

TEST(BodyRelay, ServesItsBodyOnceToTheFetchOfItsSecretAddressAndToNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // connections that come first, each with what it sends ("" sends nothing)
  };
  const Case cases[] = {
      {"the browser first", {}},
      {"another path first", {get("/")}},
      {"the path with a query first", {"<path>?x=1"}},
      {"a POST to the path first", {"POST <path> HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}},
      {"a connection that sends nothing and closes first", {""}},
      // The browser may open a connection it sends nothing on, beside the one it asks on.
      {"connections that stay open without a word first", {"<open>", "<open>", "<open>GET / HTTP/1.1\r\n"}},
  };
  constexpr std::size_t kBytes = 3 * 1048576 + 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRelay relay;
    ASSERT_TRUE(relay.open().has_value());
    auto body = body_of(kBytes);
    std::weak_ptr<std::string> watch = body;
    auto address = relay.offer(BodyStream::whole(*body, body));
    body.reset();
    ASSERT_TRUE(address.has_value()) << address.error().text;
    const Address at = parse(*address);
    ASSERT_NE(at.port, 0) << *address;
    EXPECT_FALSE(watch.expired());

    std::vector<platform::Socket> silent;  // open until the case ends
    for (std::string request : c.before) {
      if (request.starts_with("<open>")) {
        // Connects, sends what follows (no whole head) and stays open.
        auto socket = platform::tcp_connect_loopback(at.port, 5000ms);
        ASSERT_TRUE(socket.has_value());
        ASSERT_TRUE(platform::tcp_send_all(*socket, request.substr(6)));
        silent.push_back(std::move(*socket));
        continue;
      }
      if (const auto p = request.find("<path>"); p != std::string::npos) {
        request.replace(p, 6, at.path);
        if (!request.starts_with("POST")) request = get(request);
      }
      if (request.empty()) {
        auto socket = platform::tcp_connect_loopback(at.port, 5000ms);
        ASSERT_TRUE(socket.has_value());
        continue;  // closed at once
      }
      const auto answer = fetch(at.port, request);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, "") << "answered " << request;
    }

    // Answered at once, while the others are still open: a read that waits 5 s is far more
    // than the relay needs, and less than a wait for the silent ones to give up.
    const auto answer = fetch(at.port, get(at.path), 5s);
    ASSERT_TRUE(answer.has_value());
    const auto head_end = answer->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer->substr(0, 200);
    const std::string head = answer->substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kBytes)), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
    EXPECT_TRUE(answer->substr(head_end + 4) == *body_of(kBytes)) << answer->size() - head_end - 4 << " bytes";

    // Served once: the body is let go, and its address answers nothing any more.
    EXPECT_TRUE(released_within(watch, 10s));
    EXPECT_EQ(fetch(at.port, get(at.path)).value_or(""), "");
  }
}

// A body that is still arriving: the relay sends what has come as it comes; one that fails on
// its way ends the connection short of its length, so that the browser fails the request.
TEST(BodyRelay, ABodyGoesOutAsItArrivesAndOneThatFailsEndsShort) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the body fails halfway" : "the body arrives whole");
    constexpr std::size_t kBytes = 6 * 1048576;
    const auto expected = body_of(kBytes);
    BodyRelay relay;
    ASSERT_TRUE(relay.open().has_value());
    auto stream = std::make_shared<BodyStream>(kBytes);
    auto address = relay.offer(stream);
    ASSERT_TRUE(address.has_value());
    const Address at = parse(*address);

    ASSERT_TRUE(stream->append(std::string_view(*expected).substr(0, kBytes / 2)));

    auto socket = platform::tcp_connect_loopback(at.port, 5000ms);
    ASSERT_TRUE(socket.has_value());
    ASSERT_TRUE(platform::tcp_set_read_timeout(*socket, 10s));
    ASSERT_TRUE(platform::tcp_send_all(*socket, get(at.path)));
    std::string got;
    char piece[65536];
    const auto head_and = [&](std::size_t body_bytes) {
      const auto end = got.find("\r\n\r\n");
      return end != std::string::npos && got.size() - end - 4 >= body_bytes;
    };
    // The first half comes before the second exists.
    while (!head_and(kBytes / 2)) {
      auto n = platform::tcp_receive(*socket, piece, sizeof piece);
      ASSERT_TRUE(n.has_value() && *n > 0) << got.size();
      got.append(piece, *n);
    }
    if (fails) {
      stream->fail();
    } else {
      ASSERT_TRUE(stream->append(std::string_view(*expected).substr(kBytes / 2)));
      stream->finish();
    }
    for (;;) {
      auto n = platform::tcp_receive(*socket, piece, sizeof piece);
      ASSERT_TRUE(n.has_value()) << "the relay neither ended nor went on";
      if (*n == 0) break;
      got.append(piece, *n);
    }
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(kBytes)), std::string::npos);
    if (fails) {
      EXPECT_EQ(body, expected->substr(0, kBytes / 2));
    } else {
      EXPECT_TRUE(body == *expected) << body.size();
    }
  }
}

// The listener is opened before anything is offered (the browser is told its port when it
// starts): an offer to a relay that never opened is refused, so that the body goes in a
// message instead, and every address is on the port the opening gave. The browser counts that
// port as public for UDP too: no other socket may take it there while the relay is open.
TEST(BodyRelay, TakesOffersOnlyOnceOpenAndAllOnThePortItOpened) {
  BodyRelay relay;
  auto early = body_of(10);
  EXPECT_FALSE(relay.offer(BodyStream::whole(*early, early)).has_value());
  const auto port = relay.open();
  ASSERT_TRUE(port.has_value()) << port.error().text;
  EXPECT_FALSE(relay.open().has_value());
  EXPECT_FALSE(platform::udp_hold_loopback(*port).has_value());
  for (int n = 0; n < 3; ++n) {
    auto body = body_of(10);
    const auto address = relay.offer(BodyStream::whole(*body, body));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(parse(*address).port, *port);
  }
  relay.stop();
  EXPECT_TRUE(platform::udp_hold_loopback(*port).has_value());
}

TEST(BodyRelay, EveryOfferHasAnAddressOfItsOwn) {
  BodyRelay relay;
  ASSERT_TRUE(relay.open().has_value());
  std::vector<std::shared_ptr<std::string>> bodies;
  std::vector<Address> addresses;
  for (std::size_t n = 0; n < 4; ++n) {
    auto body = std::make_shared<std::string>(2 * 1048576 + n, static_cast<char>('k' + n));
    const auto address = relay.offer(BodyStream::whole(*body, body));
    ASSERT_TRUE(address.has_value());
    addresses.push_back(parse(*address));
    ASSERT_NE(addresses.back().port, 0) << *address;
    bodies.push_back(std::move(body));
  }
  for (std::size_t n = 1; n < addresses.size(); ++n) EXPECT_NE(addresses[n].path, addresses[0].path);
  // A secret nobody was given gets nothing.
  std::string unknown = addresses[0].path;
  unknown[1] = unknown[1] == '0' ? '1' : '0';
  EXPECT_EQ(fetch(addresses[0].port, get(unknown)).value_or(""), "");
  // Each address its own body, in any order.
  for (std::size_t n = addresses.size(); n-- > 0;) {
    const auto answer = fetch(addresses[n].port, get(addresses[n].path), 10s).value_or("");
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "offer " << n;
    EXPECT_TRUE(answer.substr(head_end + 4) == *bodies[n]) << "offer " << n << ": " << answer.size() - head_end - 4 << " bytes";
  }
}

TEST(BodyRelay, ABodyNotFetchedIsLetGoAndItsAddressClosed) {
  struct Case {
    const char* name;
    bool withdraw;  // else the relay stops
    bool fetching;  // the fetch is under way when it ends
  };
  const Case cases[] = {
      {"withdrawn before the fetch", true, false},
      {"stopped before the fetch", false, false},
      {"withdrawn while the body goes out", true, true},
      {"stopped while the body goes out", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyRelay relay;
    ASSERT_TRUE(relay.open().has_value());
    auto body = body_of(64 * 1048576);
    std::weak_ptr<std::string> watch = body;
    auto address = relay.offer(BodyStream::whole(*body, body));
    body.reset();
    ASSERT_TRUE(address.has_value());
    const Address at = parse(*address);
    std::optional<platform::Socket> reader;
    if (c.fetching) {
      // A reader that takes the head and a little, then stops reading: the relay is held in
      // the middle of the body.
      auto socket = platform::tcp_connect_loopback(at.port, 5000ms);
      ASSERT_TRUE(socket.has_value());
      ASSERT_TRUE(platform::tcp_send_all(*socket, get(at.path)));
      char buffer[4096];
      ASSERT_TRUE(platform::tcp_set_read_timeout(*socket, 10s));
      auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
      ASSERT_TRUE(n.has_value() && *n > 0);
      reader = std::move(*socket);
    }
    if (c.withdraw) {
      relay.withdraw(*address);
    } else {
      relay.stop();
    }
    EXPECT_TRUE(released_within(watch, 20s));
    // Withdrawn, the address answers nothing; stopped, nothing listens any more.
    const auto late_fetch = fetch(at.port, get(at.path));
    if (c.withdraw) {
      EXPECT_EQ(late_fetch.value_or(""), "");
    } else {
      EXPECT_FALSE(late_fetch.has_value());
    }
    relay.stop();
    if (!c.withdraw) {
      // After stop, no offer is taken.
      auto late = body_of(10);
      EXPECT_FALSE(relay.offer(BodyStream::whole(*late, late)).has_value());
    }
  }
}

// A body whose transfer waits for its next bytes when its offer ends: the relay holds nothing of
// it any more, and the writer, which outlives the relay, is told to stop: its next bytes are
// refused, without harm.
TEST(BodyRelay, ABodyWaitingForItsBytesIsLetGoAndItsWriterStops) {
  for (const bool withdraw : {true, false}) {
    SCOPED_TRACE(withdraw ? "withdrawn" : "the relay stopped and gone");
    constexpr std::size_t kBytes = 4 * 1048576;
    const auto expected = body_of(kBytes);
    auto stream = std::make_shared<BodyStream>(kBytes);
    ASSERT_TRUE(stream->append(std::string_view(*expected).substr(0, 1048576)));
    {
      BodyRelay relay;
      ASSERT_TRUE(relay.open().has_value());
      const auto address = relay.offer(stream);
      ASSERT_TRUE(address.has_value());
      const Address at = parse(*address);
      auto socket = platform::tcp_connect_loopback(at.port, 5000ms);
      ASSERT_TRUE(socket.has_value());
      ASSERT_TRUE(platform::tcp_set_read_timeout(*socket, 10s));
      ASSERT_TRUE(platform::tcp_send_all(*socket, get(at.path)));
      // Every byte that has arrived is read: the transfer waits for the next.
      std::string got;
      char piece[65536];
      while (got.size() < 1048576 || got.find("\r\n\r\n") == std::string::npos ||
             got.size() - got.find("\r\n\r\n") - 4 < 1048576) {
        auto n = platform::tcp_receive(*socket, piece, sizeof piece);
        ASSERT_TRUE(n.has_value() && *n > 0) << got.size();
        got.append(piece, *n);
      }
      if (withdraw) {
        relay.withdraw(*address);
      } else {
        relay.stop();
      }
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (stream.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(stream.use_count(), 1) << "the relay still holds the body";
      // The transfer is cut short: the reader sees the end before the body's length.
      for (;;) {
        auto n = platform::tcp_receive(*socket, piece, sizeof piece);
        if (!n || *n == 0) break;
        got.append(piece, *n);
      }
      EXPECT_LT(got.size() - got.find("\r\n\r\n") - 4, kBytes);
    }
    EXPECT_EQ(stream.use_count(), 1) << "the relay still holds the body";
    EXPECT_EQ(stream->put(std::string_view(*expected).substr(1048576, 65536)), BodyStream::Put::refused);
    stream->finish();
    EXPECT_TRUE(stream->wait_beyond(0, 0ms).failed);
  }
}

// One thread serves every body: a flood of connections that never ask, and a reader that asked
// and stopped reading, hold up none of the fetches beside them, whether their bodies are whole
// or still arriving.
TEST(BodyRelay, NoFloodOfConnectionsAndNoStalledReaderMakesAFetchFail) {
  BodyRelay relay;
  ASSERT_TRUE(relay.open().has_value());
  constexpr std::size_t kFetches = 6;
  constexpr std::size_t kBytes = 8 * 1048576;
  const auto expected = body_of(kBytes);

  // Half the bodies are whole, half arrive from writers while they are fetched.
  std::vector<std::shared_ptr<BodyStream>> streams;
  std::vector<Address> addresses;
  for (std::size_t n = 0; n < kFetches; ++n) {
    auto stream = n % 2 == 0 ? BodyStream::whole(*expected, expected) : std::make_shared<BodyStream>(kBytes);
    const auto address = relay.offer(stream);
    ASSERT_TRUE(address.has_value());
    addresses.push_back(parse(*address));
    streams.push_back(std::move(stream));
  }
  auto stalled_body = body_of(64 * 1048576);
  std::weak_ptr<std::string> stalled_watch = stalled_body;
  const auto stalled_address = relay.offer(BodyStream::whole(*stalled_body, stalled_body));
  stalled_body.reset();
  ASSERT_TRUE(stalled_address.has_value());
  auto stalled = platform::tcp_connect_loopback(parse(*stalled_address).port, 5000ms);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(platform::tcp_send_all(*stalled, get(parse(*stalled_address).path)));

  // The flood holds more connections that never ask than the relay watches at once, at every
  // port its addresses name.
  std::vector<std::uint16_t> ports;
  for (const auto& address : addresses) {
    if (std::find(ports.begin(), ports.end(), address.port) == ports.end()) ports.push_back(address.port);
  }
  const std::size_t bound = BodyRelay::watched_at_most();
  test::ConnectionFlood flooder([ports] { return ports; }, bound, 2);
  const auto flood_by = std::chrono::steady_clock::now() + 60s;
  while (flooder.made() < 2 * bound && std::chrono::steady_clock::now() < flood_by) std::this_thread::sleep_for(10ms);
  ASSERT_GE(flooder.made(), 2 * bound) << "the flood did not come up";

  std::vector<std::thread> writers;
  for (std::size_t n = 1; n < kFetches; n += 2) {
    writers.emplace_back([stream = streams[n], &expected] {
      for (std::size_t at = 0; at < kBytes;) {
        const std::size_t step = std::min<std::size_t>(256 * 1024, kBytes - at);
        static_cast<void>(stream->append(std::string_view(*expected).substr(at, step)));
        at += step;
        std::this_thread::sleep_for(2ms);
      }
      stream->finish();
    });
  }
  std::vector<std::string> answers(kFetches);
  std::vector<std::thread> fetchers;
  for (std::size_t n = 0; n < kFetches; ++n) {
    fetchers.emplace_back([&, n] { answers[n] = fetch(addresses[n].port, get(addresses[n].path), 90s).value_or(""); });
  }
  for (auto& fetcher : fetchers) fetcher.join();
  for (auto& writer : writers) writer.join();
  const std::size_t flood = flooder.made();
  flooder.stop();

  for (std::size_t n = 0; n < kFetches; ++n) {
    SCOPED_TRACE("fetch " + std::to_string(n));
    const auto head_end = answers[n].find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answers[n].size() << " bytes answered";
    EXPECT_TRUE(answers[n].substr(head_end + 4) == *expected) << answers[n].size() - head_end - 4 << " bytes";
  }
  EXPECT_GT(flood, 2 * bound) << "connections of the flood";
  // The stalled reader still holds its body until its request ends.
  EXPECT_FALSE(stalled_watch.expired());
  relay.withdraw(*stalled_address);
  EXPECT_TRUE(released_within(stalled_watch, 20s));
}

}  // namespace
}  // namespace belvanto::webview::devtools
