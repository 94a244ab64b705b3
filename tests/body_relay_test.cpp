// The body relay: one body to one fetch of its secret address on 127.0.0.1, nothing to anyone
// else, and the body let go however its offer ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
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
  auto socket = platform::tcp_connect_loopback(port, 5000ms);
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

    // Served once: the listener is gone, and the body with it.
    EXPECT_TRUE(released_within(watch, 10s));
    EXPECT_FALSE(fetch(at.port, get(at.path)).has_value());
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
    auto stream = std::make_shared<BodyStream>(kBytes);
    auto address = relay.offer(stream);
    ASSERT_TRUE(address.has_value());
    const Address at = parse(*address);

    // The writer's buffer, reserved whole as the backend's answer is.
    std::string buffer;
    buffer.reserve(kBytes);
    buffer.append(*expected, 0, kBytes / 2);
    stream->arrived(buffer);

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
      buffer.append(*expected, kBytes / 2, kBytes - kBytes / 2);
      stream->arrived(buffer);
      stream->complete(std::move(buffer), nullptr);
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

TEST(BodyStream, AWholeBodyMustBeTheBufferItsBytesArrivedIn) {
  auto stream = std::make_shared<BodyStream>(8);
  std::string buffer;
  buffer.reserve(8);
  buffer.append("abcd");
  stream->arrived(buffer);
  EXPECT_EQ(stream->wait_beyond(0, 0ms).bytes, "abcd");
  EXPECT_FALSE(stream->wait_beyond(0, 0ms).ended);
  // A copy is not the buffer the reader may be reading: the body counts as failed.
  stream->complete(std::string("abcdefgh"), nullptr);
  EXPECT_TRUE(stream->wait_beyond(4, 0ms).failed);

  // The buffer itself, moved: whole (long enough to live outside the string object).
  auto second = std::make_shared<BodyStream>(64);
  std::string bytes(64, 'w');
  second->arrived(bytes);
  second->complete(std::move(bytes), nullptr);
  const auto piece = second->wait_beyond(1, 0ms);
  EXPECT_EQ(piece.bytes, std::string(63, 'w'));
  EXPECT_TRUE(piece.ended);
}

TEST(BodyRelay, EveryOfferHasAnAddressOfItsOwn) {
  BodyRelay relay;
  auto one = body_of(10), two = body_of(10);
  const auto a = relay.offer(BodyStream::whole(*one, one));
  const auto b = relay.offer(BodyStream::whole(*two, two));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(parse(*a).port, parse(*b).port);
  EXPECT_NE(parse(*a).path, parse(*b).path);
  EXPECT_FALSE(fetch(parse(*a).port, get(parse(*b).path)).value_or("x").size() > 0);
  EXPECT_NE(fetch(parse(*b).port, get(parse(*b).path)).value_or(""), "");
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
    EXPECT_FALSE(fetch(at.port, get(at.path)).has_value());
    relay.stop();
    if (!c.withdraw) {
      // After stop, no offer is taken.
      auto late = body_of(10);
      EXPECT_FALSE(relay.offer(BodyStream::whole(*late, late)).has_value());
    }
  }
}

}  // namespace
}  // namespace belvanto::webview::devtools
