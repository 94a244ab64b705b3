// The body of an answer that goes on to its reader while it still arrives: what the reader was
// given stays readable for as long as it holds the stream, however the backend's answer ends.
// These tests hand bytes between threads: the sanitized build runs them under AddressSanitizer,
// where a read of freed memory ends the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/body_stream.h"
#include "platform/http_client.h"
#include "transport_fixture.h"
#include "web_transport/backend_forwarding.h"

namespace belvanto::test {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// A reader that takes the first piece of the body and reads its bytes only when told to.
class LateReader {
 public:
  explicit LateReader(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LateReader() {
    read_now();
    thread_.join();
  }
  // True once the reader holds a piece with bytes in it.
  bool wait_for_piece() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return holding_ || gave_up_; }) && holding_;
  }
  void read_now() {
    {
      std::lock_guard lock(mutex_);
      read_now_ = true;
    }
    changed_.notify_all();
  }
  // What the piece held when it was read.
  std::string wait_for_bytes() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return done_; });
    return read_;
  }

 private:
  void run() {
    BodyStream::Piece piece;
    for (int i = 0; i < 300 && piece.bytes.empty() && !piece.failed; ++i) piece = stream_->wait_beyond(0, 100ms);
    std::unique_lock lock(mutex_);
    holding_ = !piece.bytes.empty();
    gave_up_ = !holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return read_now_; });
    // The bytes are read as a sender reads them: after the writer has ended its part.
    read_ = std::string(piece.bytes);
    done_ = true;
    changed_.notify_all();
  }
  std::shared_ptr<BodyStream> stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false, gave_up_ = false, read_now_ = false, done_ = false;
  std::string read_;
  std::thread thread_;
};

// Answers one request in two parts: the first at once, the rest once told to go on; then closes.
class TwoPartServer {
 public:
  TwoPartServer(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {
    auto listener = platform::tcp_listen_loopback(0);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = platform::tcp_local_port(listener_).value_or(0);
    thread_ = std::thread([this] { serve(); });
  }
  ~TwoPartServer() {
    go_on();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void go_on() {
    {
      std::lock_guard lock(mutex_);
      go_ = true;
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    auto connection = platform::tcp_accept(listener_);
    if (!connection) return;
    static_cast<void>(platform::tcp_set_read_timeout(*connection, 10s));
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto n = platform::tcp_receive(*connection, buffer, sizeof buffer);
      if (!n || *n == 0) return;
      received.append(buffer, *n);
    }
    static_cast<void>(platform::tcp_send_all(*connection, first_));
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return go_; });
    }
    static_cast<void>(platform::tcp_send_all(*connection, rest_));
    platform::tcp_shutdown_send(*connection);
  }
  std::string first_, rest_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_ = false;
  std::thread thread_;
};

struct FailedAnswer {
  const char* name;
  std::size_t declared;
  std::size_t sent;
};

// The backend's answer ends before its body is whole (it stops short, or, where the client reads
// to the connection's end, runs longer than it declared): the body fails, and a reader
// that took a piece of the body before that still reads the bytes it was given.
TEST(BodyStream, APieceStaysReadableWhenTheBackendsAnswerFails) {
  const FailedAnswer cases[] = {
      {"stops short", 4 * 1048576, 2 * 1048576},
#ifndef _WIN32
      {"runs longer than declared", 2 * 1048576, 2 * 1048576 + 1},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.sent);
    const std::size_t first = 1048576;
    TwoPartServer server("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(c.declared) + "\r\n\r\n" + body.substr(0, first),
                         body.substr(first));
    TransportRequest request{"GET", "/gross", "", "", nullptr, nullptr};
    std::shared_ptr<BodyStream> stream;
    std::unique_ptr<LateReader> reader;
    std::thread release;
    const HeadHandOn hand_on = [&](const std::string&, std::uint32_t, std::optional<std::uint64_t> length) {
      stream = std::make_shared<BodyStream>(static_cast<std::size_t>(length.value_or(0)));
      reader = std::make_unique<LateReader>(stream);
      // The rest comes once the reader holds a piece of the first part.
      release = std::thread([&server, held = reader.get()] {
        static_cast<void>(held->wait_for_piece());
        server.go_on();
      });
      return stream;
    };
    ByteBudget budget(64 * 1048576);
    auto result = send_backend_request_winhttp(request, test_instance(server.port()), &budget, hand_on);
    if (release.joinable()) release.join();
    ASSERT_TRUE(stream != nullptr);
    ASSERT_TRUE(reader->wait_for_piece());
    // As the transport does: the page has the head, and its body ends short. (WinHTTP may
    // report a body that stopped short as a whole answer: it is no whole body all the same.)
    if (result) {
      stream->finish();
    } else {
      stream->fail();
    }
    reader->read_now();
    const std::string read = reader->wait_for_bytes();
    EXPECT_FALSE(read.empty());
    EXPECT_TRUE(read == body.substr(0, read.size())) << read.size();
    EXPECT_TRUE(stream->wait_beyond(0, 0ms).failed);
    reader.reset();
  }
}

// A backend that stalls halfway: the client gives up after its receive time, and what it wrote
// into the stream stays the stream's, with the body's room in the budget, until the last
// holder lets the stream go.
TEST(BodyStream, TheClientWritesIntoTheStreamAndAStalledAnswerLeavesItsBytesThere) {
  constexpr std::size_t kDeclared = 4 * 1048576;
  const std::string body = pattern(1048576);
  TwoPartServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n" + body, "");
  ByteBudget budget(64 * 1048576);
  std::shared_ptr<BodyStream> stream;
  std::unique_ptr<LateReader> reader;
  platform::HttpExchange exchange;
  exchange.port = server.port();
  exchange.method = "GET";
  exchange.target = "/";
  exchange.user_agent = "Belvanto-local";
  exchange.timeouts.receive = 1s;
  exchange.timeouts.send = 1s;
  exchange.body_budget = &budget;
  exchange.body_stream = [&](std::size_t length) {
    stream = std::make_shared<BodyStream>(length);
    reader = std::make_unique<LateReader>(stream);
    return stream;
  };
  auto answer = platform::http_exchange(exchange);
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(stream != nullptr);
  ASSERT_TRUE(reader->wait_for_piece());
  stream->fail();
  reader->read_now();
  const std::string read = reader->wait_for_bytes();
  EXPECT_FALSE(read.empty());
  EXPECT_TRUE(read == body.substr(0, read.size())) << read.size();
  // The room is the stream's: it goes with the stream, not with the exchange.
  EXPECT_EQ(budget.held(), kDeclared);
  reader.reset();
  stream.reset();
  EXPECT_EQ(budget.held(), 0u);
  server.go_on();
}

// What the writer may do: bytes up to the length and no further; a body is whole only when all
// of its length came; a failure or a whole body stays what it is.
TEST(BodyStream, IsWholeOnlyWithEveryByteOfItsLength) {
  auto stream = std::make_shared<BodyStream>(8);
  EXPECT_TRUE(stream->append("abcd"));
  EXPECT_FALSE(stream->append("efghi"));  // would pass the length: nothing taken
  EXPECT_EQ(stream->wait_beyond(0, 0ms).bytes, "abcd");
  EXPECT_FALSE(stream->wait_beyond(0, 0ms).ended);
  stream->finish();  // short of its length
  EXPECT_TRUE(stream->wait_beyond(4, 0ms).failed);
  EXPECT_TRUE(stream->wait_beyond(0, 0ms).failed);

  auto whole = std::make_shared<BodyStream>(64);
  EXPECT_TRUE(whole->append(std::string(40, 'w')));
  EXPECT_TRUE(whole->append(std::string(24, 'w')));
  whole->finish();
  whole->fail();  // too late: it is whole
  const auto piece = whole->wait_beyond(1, 0ms);
  EXPECT_EQ(piece.bytes, std::string(63, 'w'));
  EXPECT_TRUE(piece.ended);
  EXPECT_FALSE(piece.failed);
}

// A stream with a window holds at most that many bytes: a writer whose bytes do not fit is told
// so and takes nothing, and hears once the reader has taken enough; the reader, on its own
// thread, gets every byte in order across the ring's end.
TEST(BodyStream, AWindowBoundsWhatIsHeldAndTheWriterGoesOnAsTheReaderTakes) {
  constexpr std::size_t kLength = 1000000;
  constexpr std::size_t kWindow = 65536;
  constexpr std::size_t kPiece = 5000;  // no divisor of the window: pieces straddle its end
  const std::string expected = pattern(kLength);
  auto stream = std::make_shared<BodyStream>(kLength, kWindow);
  EXPECT_EQ(stream->window(), kWindow);
  std::mutex mutex;
  std::condition_variable changed;
  int rooms = 0;
  stream->on_room([&] {
    std::lock_guard lock(mutex);
    ++rooms;
    changed.notify_all();
  });
  std::string received;
  std::thread reader([&] {
    std::size_t from = 0;
    for (;;) {
      const auto piece = stream->wait_beyond(from, 30s);
      if (piece.failed) return;
      received.append(piece.bytes);
      from += piece.bytes.size();
      if (piece.ended) return;
      // A slow reader: the writer finds the window full again and again.
      std::this_thread::sleep_for(1ms);
    }
  });
  int full = 0;
  for (std::size_t at = 0; at < kLength;) {
    const auto piece = std::string_view(expected).substr(at, kPiece);
    const int rooms_before = [&] {
      std::lock_guard lock(mutex);
      return rooms;
    }();
    const auto put = stream->put(piece);
    ASSERT_NE(put, BodyStream::Put::refused);
    if (put == BodyStream::Put::full) {
      ++full;
      // Nothing taken: the same bytes again once the reader has made room.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return rooms > rooms_before; }));
      continue;
    }
    at += piece.size();
  }
  stream->finish();
  reader.join();
  EXPECT_TRUE(received == expected) << received.size();
  EXPECT_GT(full, 0);
  // Past the length, and larger than the window: refused.
  EXPECT_EQ(stream->put("x"), BodyStream::Put::refused);
  EXPECT_EQ(std::make_shared<BodyStream>(kLength, kWindow)->put(std::string(kWindow + 1, 'x')), BodyStream::Put::refused);
}

// A reader that gives the body up tells the writer once, and the writer's next bytes are
// refused, so that it stops reading from the backend; a body that arrived whole is not given up.
TEST(BodyStream, AReaderThatGivesUpStopsTheWriter) {
  auto stream = std::make_shared<BodyStream>(100, 10);
  int told = 0;
  bool refused_when_told = true;
  stream->on_abandoned([&] {
    ++told;
    // The writer hears first, then its bytes are refused.
    refused_when_told = stream->put("a") == BodyStream::Put::refused;
  });
  EXPECT_EQ(stream->put("abcd"), BodyStream::Put::taken);
  stream->abandon();
  stream->abandon();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(refused_when_told);
  EXPECT_EQ(stream->put("efgh"), BodyStream::Put::refused);
  EXPECT_EQ(stream->wait_beyond(0, 0ms).bytes, "abcda");

  // A writer waiting for room hears at once when the reader gives up, and is refused then.
  auto full = std::make_shared<BodyStream>(100, 4);
  int rooms = 0;
  full->on_room([&] { ++rooms; });
  EXPECT_EQ(full->put("abcd"), BodyStream::Put::taken);
  EXPECT_EQ(full->put("e"), BodyStream::Put::full);
  full->abandon();
  EXPECT_EQ(rooms, 1);
  EXPECT_EQ(full->put("e"), BodyStream::Put::refused);

  auto whole = std::make_shared<BodyStream>(4);
  int whole_told = 0;
  whole->on_abandoned([&] { ++whole_told; });
  EXPECT_TRUE(whole->append("wxyz"));
  whole->abandon();
  whole->finish();
  EXPECT_EQ(whole_told, 0);
  const auto piece = whole->wait_beyond(0, 0ms);
  EXPECT_TRUE(piece.ended);
  EXPECT_FALSE(piece.failed);
}

}  // namespace
}  // namespace belvanto::test
