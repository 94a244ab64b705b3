// The platform's HTTP exchange with a loopback server (WinHTTP on Windows, libcurl on Linux):
// what goes out on the wire, what comes back raw, the limits, the failures, and many exchanges
// side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#endif

#include "backend_double_fixture.h"
#include "common/body_stream.h"
#include "common/byte_budget.h"
#include "platform/http_client.h"
#include "support/ports.h"
#include "support/wait.h"
#include "transport_fixture.h"

namespace belvanto::test {
namespace {

platform::HttpExchange exchange_to(std::uint16_t port, std::string method, std::string target) {
  platform::HttpExchange e;
  e.port = port;
  e.method = std::move(method);
  e.target = std::move(target);
  e.user_agent = "Belvanto-local";
  return e;
}

// An exchange with the stand-in backend, its token sent along.
platform::HttpExchange double_exchange_to(std::uint16_t port, std::string method, std::string target) {
  auto e = exchange_to(port, std::move(method), std::move(target));
  e.header_block = std::string("X-Belvanto-Instance-Token: ") + kDoubleToken + "\r\n";
  return e;
}

// The stand-in backend's test body: the alphabet over and over.
std::string letters(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

std::string request_head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

bool has_line(const std::string& head, const std::string& line) { return head.find("\r\n" + line + "\r\n") != std::string::npos; }

bool has_header_named(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + name + ":") != std::string::npos;
}

TEST(HttpExchange, SendsTargetHeadersAndBodyAsGiven) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string body(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 253);
  auto e = exchange_to(server.port(), "POST", "/a/../b%0A?x=%20&y=/..");
  e.header_block = "X-One: 1\r\nX-Twice: a\r\nX-Twice: b\r\nAccept-Encoding: identity\r\nX-Belvanto-Instance-Token: t\r\n";
  e.body = body;
  const auto answer = platform::http_exchange(e);
  ASSERT_TRUE(answer.has_value()) << answer.error().stage << " " << answer.error().code;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = request_head(requests[0]);
  EXPECT_TRUE(head.starts_with("POST /a/../b%0A?x=%20&y=/.. HTTP/1.1\r\n")) << head;
  EXPECT_TRUE(has_line(head, "X-One: 1")) << head;
#ifndef _WIN32
  // WinHTTP keeps one line per header name of the block; libcurl sends every line.
  EXPECT_LT(head.find("X-Twice: a"), head.find("X-Twice: b")) << head;
  // libcurl reads the body to the connection's end, which the server is asked for.
  EXPECT_TRUE(has_line(head, "Connection: close")) << head;
#endif
  EXPECT_TRUE(has_line(head, "X-Twice: b")) << head;
  EXPECT_TRUE(has_line(head, "Accept-Encoding: identity")) << head;
  EXPECT_TRUE(has_line(head, "X-Belvanto-Instance-Token: t")) << head;
  EXPECT_TRUE(has_line(head, "Content-Length: " + std::to_string(body.size()))) << head;
  EXPECT_TRUE(has_line(head, "User-Agent: Belvanto-local")) << head;
  EXPECT_TRUE(has_line(head, "Host: 127.0.0.1:" + std::to_string(server.port()))) << head;
  // No content type, no expectation and no cookie of the client's own.
  EXPECT_FALSE(has_header_named(head, "Content-Type")) << head;
  EXPECT_FALSE(has_header_named(head, "Expect")) << head;
  EXPECT_FALSE(has_header_named(head, "Cookie")) << head;
  EXPECT_EQ(requests[0].substr(head.size() + 2), body);
}

TEST(HttpExchange, HandsTheRawHeadOverWithEveryLine) {
  ScriptedServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/ziel\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; HttpOnly\r\n"
      "Content-Length: 0\r\n\r\n");
  std::string seen_by_check;
  auto e = exchange_to(server.port(), "GET", "/");
  e.accept_head = [&](const std::string& raw) {
    seen_by_check = raw;
    return true;
  };
  const auto answer = platform::http_exchange(e);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302u);  // not followed
  EXPECT_EQ(answer->raw_head, seen_by_check);
  EXPECT_TRUE(answer->raw_head.starts_with("HTTP/1.1 302")) << answer->raw_head;
  EXPECT_TRUE(answer->raw_head.ends_with("\r\n\r\n")) << answer->raw_head;
  EXPECT_NE(answer->raw_head.find("Set-Cookie: a=1; Path=/\r\n"), std::string::npos);
  EXPECT_NE(answer->raw_head.find("Set-Cookie: b=2; HttpOnly\r\n"), std::string::npos);
  EXPECT_NE(answer->raw_head.find("Location: http://127.0.0.1:1/ziel\r\n"), std::string::npos);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpExchange, ChunkedAndEmptyAnswers) {
  ScriptedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  const auto a = platform::http_exchange(exchange_to(chunked.port(), "GET", "/"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "abcde");
  ScriptedServer empty("HTTP/1.1 204 No Content\r\n\r\n");
  const auto b = platform::http_exchange(exchange_to(empty.port(), "DELETE", "/x"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, 204u);
  EXPECT_TRUE(b->body.empty());
  ASSERT_EQ(empty.requests().size(), 1u);
  EXPECT_TRUE(empty.requests()[0].starts_with("DELETE /x HTTP/1.1\r\n"));
}

TEST(HttpExchange, BodyLimitTakesExactlyTheLimit) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  for (const std::size_t limit : {100000u, 65536u}) {
    auto e = double_exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(limit));
    e.max_body_bytes = limit;
    const auto exact = platform::http_exchange(e);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->body.size(), limit);
    e.target = "/bench/body?bytes=" + std::to_string(limit + 1);
    const auto over = platform::http_exchange(e);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, Error::Kind::body_size);
  }
  running->child.kill();
}

// The scripted server closes each connection after its answer. Where one test makes several
// exchanges with it, the answer says so: WinHTTP under Wine keeps connections for reuse across
// sessions and would send the next request into the closed one.
TEST(HttpExchange, RefusedHeadEndsTheExchangeBeforeTheBody) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhallo");
  auto e = exchange_to(server.port(), "GET", "/");
  int checks = 0;
  e.accept_head = [&](const std::string&) {
    ++checks;
    return false;
  };
  const auto answer = platform::http_exchange(e);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Error::Kind::head_refused);
  EXPECT_EQ(checks, 1);
  e.accept_head = nullptr;
  e.max_head_bytes = 10;
  const auto small = platform::http_exchange(e);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind, Error::Kind::head_size);
}

// The head's size is measured as WinHTTP reports it (UTF-16 with its terminating NUL): a head
// of exactly the limit is taken, one byte more is not.
TEST(HttpExchange, HeadOfExactlyTheLimitIsTaken) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nX-Kopf: " + std::string(300, 'k') +
                        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto e = exchange_to(server.port(), "GET", "/");
  const auto first = platform::http_exchange(e);
  ASSERT_TRUE(first.has_value()) << first.error().stage << " " << first.error().code;
  const std::size_t size = platform::winhttp_head_size(first->raw_head);
  ASSERT_GT(size, 600u);
  e.max_head_bytes = size;
  const auto exact = platform::http_exchange(e);
  ASSERT_TRUE(exact.has_value()) << exact.error().stage << " " << exact.error().code;
  EXPECT_EQ(exact->raw_head, first->raw_head);
  EXPECT_EQ(exact->body, "ok");
  e.max_head_bytes = size - 1;
  const auto over = platform::http_exchange(e);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Error::Kind::head_size);
}

TEST(HttpExchange, RefusedConnectionNamesTheCallAndWinHttpCode) {
  const std::uint16_t port = reserved_port();
  ASSERT_NE(port, 0);
  const auto answer = platform::http_exchange(exchange_to(port, "GET", "/"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Error::Kind::win32);
#ifdef _WIN32
  EXPECT_EQ(answer.error().stage, "WinHttpSendRequest");
#else
  EXPECT_EQ(answer.error().stage, "curl_easy_perform");
#endif
  EXPECT_EQ(answer.error().code, 12029u);
}

TEST(HttpExchange, ConnectionClosedWithoutAnAnswer) {
  ScriptedServer server("");
  const auto answer = platform::http_exchange(exchange_to(server.port(), "GET", "/"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Error::Kind::win32);
  EXPECT_NE(answer.error().code, 0u);
}

// The body of an answer is held once, and what its memory takes is held against the budget
// until the answer is let go: a small declared length exactly, a body of unknown length its
// first MiB (its buffer at once), an answer without a body nothing.
TEST(HttpExchange, TheBodyIsHeldOnceAgainstTheBudget) {
  const std::string filler(300000, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "186A0\r\n" + filler.substr(0, 100000) + "\r\n";
  chunked += "0\r\n\r\n";
  struct BodyCase {
    const char* name;
    std::string answer;
    std::size_t body_bytes;
    std::size_t held;  // by the answer's lease, and by the budget, while the answer lives
    std::size_t peak;
    std::size_t capacity;  // of the body's buffer
  };
  const BodyCase cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + filler, 300000, 300000, 300000, 300000},
      {"read to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler, 300000, 1048576, 1048576, 1048576},
      {"chunked", chunked, 300000, 1048576, 1048576, 1048576},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 300000\r\n\r\n", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    ByteBudget budget(1 << 20);
    auto e = exchange_to(server.port(), "GET", "/");
    e.body_budget = &budget;
    auto answer = platform::http_exchange(e);
    ASSERT_TRUE(answer.has_value()) << answer.error().stage << " " << answer.error().code;
    EXPECT_EQ(answer->body, filler.substr(0, c.body_bytes));
    EXPECT_EQ(answer->body_lease.held(), c.held);
    EXPECT_EQ(budget.held(), c.held);
    EXPECT_EQ(budget.peak(), c.peak);
    if (c.capacity > 0) {
      EXPECT_EQ(answer->body.capacity(), c.capacity);
    }
    { const platform::HttpAnswer gone = std::move(*answer); }
    EXPECT_EQ(budget.held(), 0u);
  }
}

// More answers at once than the budget holds: each waits for its turn, all arrive whole, and
// the bodies held together never pass the budget.
TEST(HttpExchange, AnswersBeyondTheBudgetWaitForTheirTurnAndAllArrive) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kBytes = 400000;
  const std::string expected = letters(kBytes);
  ByteBudget budget(1000000);
  std::atomic<int> whole{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&] {
      auto e = double_exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(kBytes));
      e.body_budget = &budget;
      const auto answer = platform::http_exchange(e);
      if (answer && answer->body == expected) ++whole;
    });
  }
  for (auto& request : requests) request.join();
  EXPECT_EQ(whole.load(), 6);
  EXPECT_LE(budget.peak(), 1000000u);
  EXPECT_EQ(budget.held(), 0u);
  running->child.kill();
}

struct ForwardCase {
  std::string answer;
  std::uint32_t status;
  std::string headers;  // the expected header block; unused with an error
  std::string error;
};

TEST(SendBackendRequest, ConvertsTheHeadAndKeepsEveryCookieLine) {
  const std::string origin = tenant_app_origin("M1");
  const ForwardCase cases[] = {
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; HttpOnly\r\nKeep-Alive: timeout=5\r\n"
       "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       200, "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; HttpOnly\r\nContent-Length: 2\r\n", ""},
      {"HTTP/1.1 302 Found\r\nLOCATION: http://127.0.0.1:{port}/ziel?x=1\r\nContent-Length: 0\r\n\r\n", 302,
       "LOCATION: " + origin + "/ziel?x=1\r\nContent-Length: 0\r\n", ""},
      {"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n", 301,
       "Location: " + origin + "\r\nContent-Length: 0\r\n", ""},
      {"HTTP/1.1 302 Found\r\nLocation: //example.org/\r\nContent-Length: 0\r\n\r\n", 302, "", "Ungültige Weiterleitung"},
      {"HTTP/1.1 302 Found\r\nLocation: ziel\r\nContent-Length: 0\r\n\r\n", 302, "", "Ungültige Weiterleitung"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "X-A: 1\r\n", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    TransportRequest request{"GET", "/", "X-Belvanto-Instance-Token: t\r\n", ""};
    const auto result = send_backend_request_winhttp(request, test_instance(server.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.answer << ": " << result.error().text;
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->headers, c.headers) << c.answer;
    } else {
      ASSERT_FALSE(result.has_value()) << c.answer;
      EXPECT_EQ(result.error().text, c.error);
    }
  }
}

// An answer has one length or none: length fields that differ, or a body longer than its
// length, leave open where the answer ends and are refused; repeated equal fields are one.
TEST(SendBackendRequest, AnAnswerMustHaveOneLength) {
  struct LengthCase {
    std::string method;
    std::string answer;
    std::string error;    // empty: the answer is taken
    std::string headers;  // the expected header block of a taken answer
    std::string body;
  };
  const LengthCase cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n123456789", "Ungültige Antwortlänge", "", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\ncontent-length: 5\r\n\r\n123456789", "Ungültige Antwortlänge", "", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5, 9\r\n\r\n123456789", "Ungültige Antwortlänge", "", ""},
#ifndef _WIN32
      // WinHTTP stops at the Content-Length and never shows what follows; libcurl reads on.
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n123456789", "Ungültige Antwortlänge", "", ""},
      {"POST", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\nx", "Ungültige Antwortlänge", "", ""},
#endif
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n12345", "Ungültige Antwortlänge", "", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n12345", "Ungültige Antwortlänge", "", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n12345", "Ungültige Antwortlänge", "", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n12345", "",
       "Content-Length: 5\r\nX-A: 1\r\n", "12345"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5 , 5\r\n\r\n12345", "", "Content-Length: 5\r\n", "12345"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345", "", "Content-Length: 5\r\n", "12345"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", "Content-Length: 5\r\n", ""},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "", "Content-Length: 5\r\n", ""},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbis zum Ende", "", "", "bis zum Ende"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.answer);
    ScriptedServer server(c.answer);
    TransportRequest request{c.method, "/", "X-Belvanto-Instance-Token: t\r\n", ""};
    const auto result = send_backend_request_winhttp(request, test_instance(server.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->headers, c.headers);
      EXPECT_EQ(result->body, c.body);
    } else {
      ASSERT_FALSE(result.has_value()) << result->body;
      EXPECT_EQ(result.error().text, c.error);
    }
  }
}

// A body that waits for its room in the budget: waiting is no stalled answer, so that once its
// room is free (after four times the time the answer may stall) it still arrives whole; and a
// cancelled one leaves the budget's queue, so that the takes behind it are not held up by it.
TEST(HttpExchanges, ABodyWaitingForRoomArrivesWhenItComesOrLeavesTheQueueWhenCancelled) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kBytes = 2000000;
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "room freed");
    ByteBudget budget(4 * kBytes);
    ByteLease everything = budget.take(4 * kBytes);
    platform::HttpExchanges exchanges;
    auto e = std::make_shared<platform::HttpExchange>(
        double_exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(kBytes)));
    e->body_budget = &budget;
    e->timeouts.send = std::chrono::seconds(1);
    e->timeouts.receive = std::chrono::seconds(1);
    std::promise<Result<platform::HttpAnswer>> ended;
    auto answer = ended.get_future();
    const auto cancel = exchanges.start(e, [&ended](Result<platform::HttpAnswer> result) { ended.set_value(std::move(result)); });
    ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }, std::chrono::seconds(60)));
    if (cancelled) {
      cancel();
    } else {
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
      everything = ByteLease();
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto got = answer.get();
    if (cancelled) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, platform::kWinHttpOperationCancelled);
      EXPECT_EQ(budget.waiting(), 0u);
      everything = ByteLease();
      EXPECT_EQ(budget.held(), 0u);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().stage << " " << got.error().code;
      EXPECT_EQ(got->body.size(), kBytes);
      EXPECT_EQ(got->body_lease.held(), kBytes);
    }
  }
  running->child.kill();
}

// How many answers the stand-in backend saw cut off by the client closing its connection.
std::optional<unsigned> answers_cut_by_client(std::uint16_t port) {
  const auto answer = platform::http_exchange(double_exchange_to(port, "GET", "/bench/abgebrochen"));
  if (!answer || answer->status != 200) return std::nullopt;
  const auto at = answer->body.find(':');
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(answer->body.substr(at + 1)));
}

// What the page drops ends at the backend: a cancelled exchange closes its connection while its
// body still arrives, its done says so, and its room in the budget is back.
TEST(HttpExchanges, ACancelledExchangeClosesItsConnectionAndGivesItsRoomBack) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  const std::uint16_t port = running->instance.port;
  ASSERT_EQ(answers_cut_by_client(port), 0u);
  ByteBudget budget(512u << 20);
  platform::HttpExchanges exchanges;
  auto e = std::make_shared<platform::HttpExchange>(double_exchange_to(port, "GET", "/bench/body?bytes=200000000"));
  e->body_budget = &budget;
  // The body goes into a stream of a 4 MiB window that nobody reads: the exchange waits with the
  // rest unsent, however fast the machine moves bytes.
  constexpr std::size_t kWindow = 4u << 20;
  auto streamed = std::make_shared<BodyStream>(200000000, kWindow);
  e->body_stream = [weak = std::weak_ptr<BodyStream>(streamed)](std::size_t) { return weak.lock(); };
  std::promise<Result<platform::HttpAnswer>> ended;
  auto answer = ended.get_future();
  const auto cancel = exchanges.start(e, [&ended](Result<platform::HttpAnswer> result) { ended.set_value(std::move(result)); });
  // Its body is on its way, its window filling.
  ASSERT_TRUE(wait_until([&] { return streamed->wait_beyond(0, std::chrono::milliseconds(0)).bytes.size() > kWindow / 2; },
                         std::chrono::seconds(60)));
  EXPECT_GT(budget.held(), 0u);
  cancel();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto got = answer.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::win32);
  EXPECT_EQ(got.error().code, platform::kWinHttpOperationCancelled);
  // The stream's room goes with the stream.
  streamed.reset();
  EXPECT_EQ(budget.held(), 0u);
  // The backend was still sending when the connection closed under it.
  EXPECT_TRUE(wait_until([&] { return answers_cut_by_client(port) == 1u; }, std::chrono::seconds(60)));
  // A cancel after the end changes nothing; the exchanges go on serving.
  cancel();
  const auto after = platform::http_exchange(double_exchange_to(port, "GET", "/bench/body?bytes=10"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, letters(10));
  running->child.kill();
}

// A reader that gives its body up ends the exchange by itself, whether the exchange waits for
// room or its bytes flow: its connection closes under the backend, and its room is back.
TEST(HttpExchanges, AStreamItsReaderGivesUpEndsTheExchangeAndClosesItsConnection) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  const std::uint16_t port = running->instance.port;
  ByteBudget budget(512u << 20);
  platform::HttpExchanges exchanges;
  constexpr std::size_t kWindow = 4u << 20;
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting for room" : "flowing");
    const auto cut_before = answers_cut_by_client(port);
    ASSERT_TRUE(cut_before.has_value());
    auto e = std::make_shared<platform::HttpExchange>(double_exchange_to(port, "GET", "/bench/body?bytes=200000000"));
    e->body_budget = &budget;
    auto streamed = std::make_shared<BodyStream>(200000000, kWindow);
    e->body_stream = [weak = std::weak_ptr<BodyStream>(streamed)](std::size_t) { return weak.lock(); };
    std::promise<Result<platform::HttpAnswer>> ended;
    auto answer = ended.get_future();
    static_cast<void>(exchanges.start(e, [&ended](Result<platform::HttpAnswer> result) { ended.set_value(std::move(result)); }));
    std::size_t from = 0;
    if (waiting) {
      // The window fills and nobody reads: the exchange waits.
      ASSERT_TRUE(wait_until([&] { return streamed->wait_beyond(0, std::chrono::milliseconds(0)).bytes.size() > kWindow / 2; },
                             std::chrono::seconds(60)));
      // Full, as far as the backend's pieces fit: the size stays.
      std::size_t size = 0;
      ASSERT_TRUE(wait_until([&] {
        const std::size_t now = streamed->wait_beyond(0, std::chrono::milliseconds(0)).bytes.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const bool still = now == size && now == streamed->wait_beyond(0, std::chrono::milliseconds(0)).bytes.size();
        size = now;
        return still;
      }, std::chrono::seconds(60)));
    } else {
      // Read on while bytes come, twice the window.
      while (from < 2 * kWindow) {
        const auto piece = streamed->wait_beyond(from, std::chrono::seconds(60));
        ASSERT_FALSE(piece.bytes.empty() || piece.failed);
        from += piece.bytes.size();
      }
    }
    streamed->abandon();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(answer.get().has_value());
    streamed.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(wait_until([&] { return answers_cut_by_client(port) == *cut_before + 1; }, std::chrono::seconds(60)));
  }
  running->child.kill();
}

// ---- Exchanges side by side (HttpExchanges) ----

// What a done delivered: the answer's parts as plain copies, so that the answer's room in a
// budget goes back as soon as done returns.
struct Seen {
  bool ok = false;
  Error error;
  std::uint32_t status = 0;
  std::string raw_head;
  std::string body;
};

Seen seen_of(Result<platform::HttpAnswer> result) {
  Seen seen;
  if (!result) {
    seen.error = result.error();
    return seen;
  }
  seen.ok = true;
  seen.status = result->status;
  seen.raw_head = result->raw_head;
  seen.body = std::move(result->body);
  return seen;
}

std::string described(const Seen& seen) {
  if (seen.ok) return "status " + std::to_string(seen.status) + ", " + std::to_string(seen.body.size()) + " bytes";
  return "error kind " + std::to_string(static_cast<int>(seen.error.kind)) + " at " + seen.error.stage + " code " +
         std::to_string(seen.error.code);
}

// The dones of a set of exchanges: what each delivered and how often it ran.
class Outcomes {
 public:
  explicit Outcomes(std::size_t count) : seen_(count), calls_(count, 0) {}

  platform::HttpExchanges::Done done_for(std::size_t index) {
    return [this, index](Result<platform::HttpAnswer> result) {
      Seen seen = seen_of(std::move(result));
      std::lock_guard lock(mutex_);
      seen_[index] = std::move(seen);
      ++calls_[index];
      changed_.notify_all();
    };
  }
  // True once every done ran (false after 40 s).
  bool wait_all() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(40), [&] {
      return std::all_of(calls_.begin(), calls_.end(), [](int calls) { return calls > 0; });
    });
  }
  // The exchanges whose done has not run, for a failure's message.
  std::string pending() {
    std::lock_guard lock(mutex_);
    std::string list;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i] == 0) list += " " + std::to_string(i);
    }
    return "no done yet:" + list;
  }
  std::size_t ended() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](int calls) { return calls > 0; }));
  }
  Seen seen(std::size_t index) {
    std::lock_guard lock(mutex_);
    return seen_[index];
  }
  int calls(std::size_t index) {
    std::lock_guard lock(mutex_);
    return calls_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<int> calls_;
};

// Waits up to 30 s for the condition, looking every 10 ms.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::shared_ptr<platform::HttpExchange> double_exchange(std::uint16_t port, std::string method, std::string target) {
  return std::make_shared<platform::HttpExchange>(double_exchange_to(port, std::move(method), std::move(target)));
}

// Starts `count` exchanges of one target with the stand-in backend, each body taking its room in
// the budget (and no more than max_body, where given).
void start_bodies(platform::HttpExchanges& exchanges, Outcomes& outcomes, std::uint16_t port, const std::string& target,
                  ByteBudget& budget, std::size_t count, std::optional<std::size_t> max_body = std::nullopt) {
  for (std::size_t i = 0; i < count; ++i) {
    auto e = double_exchange(port, "GET", target);
    e->body_budget = &budget;
    if (max_body) e->max_body_bytes = *max_body;
    exchanges.start(e, outcomes.done_for(i));
  }
}

// Every body arrived whole; together they kept within the budget, which holds nothing now.
void expect_all_whole(Outcomes& outcomes, std::size_t count, const std::string& expected, const ByteBudget& budget) {
  for (std::size_t i = 0; i < count; ++i) {
    const Seen seen = outcomes.seen(i);
    ASSERT_TRUE(seen.ok) << i << ": " << described(seen);
    EXPECT_TRUE(seen.body == expected) << i << ": " << seen.body.size() << " bytes";
  }
  EXPECT_LE(budget.peak(), budget.capacity());
  EXPECT_EQ(budget.held(), 0u);
}

// The threads of this process now.
std::size_t threads_now() {
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::size_t count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return static_cast<std::size_t>(std::stoul(line.substr(8)));
  }
  return 0;
#endif
}

// A loopback server that holds every answer until `expected` requests have arrived, each on a
// connection of its own, and then answers each with its own number: exchanges that are not
// under way together never get their answers. With a stalled answer it sends that instead and
// keeps the connection open, sending nothing more, until the server goes.
class GatheringServer {
 public:
  explicit GatheringServer(std::size_t expected, std::string stalled_answer = {})
      : expected_(expected), stalled_answer_(std::move(stalled_answer)) {
    auto listener = platform::tcp_listen_loopback(0);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = platform::tcp_local_port(listener_).value_or(0);
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~GatheringServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (port_ != 0) static_cast<void>(platform::tcp_connect_loopback(port_, std::chrono::seconds(2)));
    if (accepting_.joinable()) accepting_.join();
    for (auto& connection : connections_) connection.join();
  }
  std::uint16_t port() const { return port_; }
  // How many requests were there together at the most.
  std::size_t gathered() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  void accept_all() {
    for (;;) {
      auto connection = platform::tcp_accept(listener_);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!connection) continue;
      connections_.emplace_back([this, socket = std::move(*connection)]() mutable { serve(socket); });
    }
  }
  void serve(platform::Socket& socket) {
    static_cast<void>(platform::tcp_set_read_timeout(socket, std::chrono::seconds(20)));
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto n = platform::tcp_receive(socket, buffer, sizeof buffer);
      if (!n || *n == 0) return;
      received.append(buffer, *n);
    }
    std::size_t number = 0;
    {
      std::unique_lock lock(mutex_);
      number = arrived_++;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [&] { return stopping_ || arrived_ >= expected_; });
    }
    if (!stalled_answer_.empty()) {
      static_cast<void>(platform::tcp_send_all(socket, stalled_answer_));
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_; });
      return;
    }
    const std::string body = "Antwort " + std::to_string(number);
    static_cast<void>(platform::tcp_send_all(
        socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    platform::tcp_shutdown_send(socket);
    static_cast<void>(platform::tcp_set_read_timeout(socket, std::chrono::milliseconds(300)));
    while (true) {
      auto n = platform::tcp_receive(socket, buffer, sizeof buffer);
      if (!n || *n == 0) break;
    }
  }

  const std::size_t expected_;
  const std::string stalled_answer_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // the accepting thread's own until it ended
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool stopping_ = false;
};

TEST(HttpExchanges, ManyAreUnderWayTogether) {
  constexpr std::size_t kCount = 16;
  GatheringServer server(kCount);
  ASSERT_NE(server.port(), 0);
  platform::HttpExchanges exchanges;
  Outcomes outcomes(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    exchanges.start(std::make_shared<platform::HttpExchange>(exchange_to(server.port(), "GET", "/" + std::to_string(i))),
                    outcomes.done_for(i));
  }
  ASSERT_TRUE(outcomes.wait_all()) << outcomes.pending();
  EXPECT_EQ(server.gathered(), kCount);
  std::set<std::string> bodies;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Seen seen = outcomes.seen(i);
    ASSERT_TRUE(seen.ok) << i << ": " << described(seen);
    EXPECT_EQ(seen.status, 200u);
    bodies.insert(seen.body);
    EXPECT_EQ(outcomes.calls(i), 1);
  }
  EXPECT_EQ(bodies.size(), kCount);  // each its own answer
}

// Every shape of answer, all at once, arrives as http_exchange gives it one at a time: status,
// raw head, body, and the exchange's callbacks in their order.
TEST(HttpExchanges, AnswersEqualThoseOfOneExchangeAtATime) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  const std::uint16_t port = running->instance.port;
  struct Shape {
    std::string method;
    std::string target;
    std::string body;  // sent
  };
  const std::string upload = letters(300000);
  const Shape shapes[] = {
      {"GET", "/bench/body?bytes=0", ""},
      {"GET", "/bench/body?bytes=1", ""},
      {"GET", "/bench/body?bytes=65535", ""},
      {"GET", "/bench/body?bytes=65536", ""},
      {"GET", "/bench/body?bytes=65537", ""},
      {"GET", "/bench/body?bytes=1048576", ""},
      {"GET", "/bench/body?bytes=300000&ohne-laenge", ""},
      {"GET", "/bench/body?bytes=70000&ohne-laenge&art=html", ""},
      {"GET", "/bench/body?bytes=1200000&status=302&ziel=/ziel&keks=k&marke=m", ""},
      {"HEAD", "/bench/body?bytes=2000000", ""},
      {"GET", "/bench/body?bytes=2000000&status=204", ""},
      {"GET", "/bench/body?bytes=2000000&status=304", ""},
      {"POST", "/bench/empfang", upload},
      {"POST", "/bench/empfang", ""},
      {"GET", "/langsam?ms=300&n=7", ""},
      {"GET", "/gibt-es-nicht", ""},
  };
  constexpr std::size_t kCount = std::size(shapes);
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> order;
  };
  const auto with_callbacks = [](std::shared_ptr<platform::HttpExchange> e, Calls& calls) {
    e->body_sent = [&calls] {
      std::lock_guard lock(calls.mutex);
      calls.order.push_back("sent");
    };
    e->accept_head = [&calls](const std::string& head) {
      std::lock_guard lock(calls.mutex);
      calls.order.push_back("head " + std::to_string(head.size()));
      return true;
    };
    return e;
  };
  std::vector<std::shared_ptr<platform::HttpExchange>> made;
  std::vector<Seen> one_at_a_time;
  std::vector<std::unique_ptr<Calls>> sync_calls, async_calls;
  for (const auto& shape : shapes) {
    sync_calls.push_back(std::make_unique<Calls>());
    async_calls.push_back(std::make_unique<Calls>());
    auto e = with_callbacks(double_exchange(port, shape.method, shape.target), *sync_calls.back());
    e->body = shape.body;
    one_at_a_time.push_back(seen_of(platform::http_exchange(*e)));
    ASSERT_TRUE(one_at_a_time.back().ok) << shape.target << ": " << described(one_at_a_time.back());
    auto side_by_side = with_callbacks(double_exchange(port, shape.method, shape.target), *async_calls.back());
    side_by_side->body = shape.body;
    made.push_back(side_by_side);
  }
  // One more that goes into a stream of its own.
  auto streamed = std::make_shared<BodyStream>(500000);
  auto stream_exchange = double_exchange(port, "GET", "/bench/body?bytes=500000");
  std::atomic<std::size_t> streamed_length{0};
  stream_exchange->body_stream = [&](std::size_t length) {
    streamed_length = length;
    return streamed;
  };

  // Room for every body at once, with the claims of the two of unknown length (each grows
  // towards the largest body), so that none waits here: the waits have tests of their own.
  ByteBudget budget(1 << 30);
  platform::HttpExchanges exchanges;
  Outcomes outcomes(kCount + 1);
  for (std::size_t i = 0; i < kCount; ++i) {
    made[i]->body_budget = &budget;
    exchanges.start(made[i], outcomes.done_for(i));
  }
  stream_exchange->body_budget = &budget;
  exchanges.start(stream_exchange, outcomes.done_for(kCount));
  ASSERT_TRUE(outcomes.wait_all()) << outcomes.pending() << "; the budget holds " << budget.held() << ", " << budget.waiting()
                                   << " wait";
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(shapes[i].method + " " + shapes[i].target);
    const Seen seen = outcomes.seen(i);
    ASSERT_TRUE(seen.ok) << described(seen);
    EXPECT_EQ(seen.status, one_at_a_time[i].status);
    EXPECT_EQ(seen.raw_head, one_at_a_time[i].raw_head);
    EXPECT_TRUE(seen.body == one_at_a_time[i].body) << seen.body.size() << " bytes, not " << one_at_a_time[i].body.size();
    EXPECT_EQ(async_calls[i]->order, sync_calls[i]->order);
    EXPECT_EQ(outcomes.calls(i), 1);
  }
  EXPECT_EQ(one_at_a_time[5].body, letters(1048576));
  EXPECT_EQ(one_at_a_time[12].body, "{\"bytes\":300000}");
  EXPECT_EQ(sync_calls[12]->order.front(), "sent");

  const Seen into_stream = outcomes.seen(kCount);
  ASSERT_TRUE(into_stream.ok) << described(into_stream);
  EXPECT_TRUE(into_stream.body.empty());
  EXPECT_EQ(streamed_length.load(), 500000u);
  const auto piece = streamed->wait_beyond(0, std::chrono::seconds(5));
  EXPECT_TRUE(piece.bytes == letters(500000)) << piece.bytes.size() << " bytes";
  streamed.reset();
  EXPECT_EQ(budget.held(), 0u);
  running->child.kill();
}

// More bodies than the budget holds at once: they wait for their room without a thread each,
// never hold more than the budget together, and all arrive whole.
TEST(HttpExchanges, BodiesBeyondTheBudgetWaitWithoutAThreadAndAllArrive) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kCount = 12;
  constexpr std::size_t kBytes = 400000;
  const std::string expected = letters(kBytes);
  ByteBudget budget(1000000);
  platform::HttpExchanges exchanges;
  // The system's pool may still keep threads that ran earlier exchanges (Wine's lets an idle
  // one go after five seconds): the count at rest is the one that holds longer than that.
#ifdef _WIN32
  constexpr auto kRestHolds = std::chrono::seconds(6);
#else
  constexpr auto kRestHolds = std::chrono::seconds(1);
#endif
  std::size_t before = threads_now();
  for (int look = 0; look < 10; ++look) {
    std::this_thread::sleep_for(kRestHolds);
    const std::size_t now = threads_now();
    if (now == before) break;
    before = now;
  }
  ASSERT_GT(before, 0u);
  // Until the test lets go of this, no body finds room.
  ByteLease everything = budget.take(budget.capacity());
  Outcomes outcomes(kCount);
  start_bodies(exchanges, outcomes, running->instance.port, "/bench/body?bytes=" + std::to_string(kBytes), budget, kCount);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == kCount; })) << budget.waiting() << " wait";
  EXPECT_EQ(outcomes.ended(), 0u);
  // While they wait, no thread is theirs. The system's pool may keep the threads that ran
  // their steps for a few seconds after (Wine's for five): they go.
  EXPECT_TRUE(eventually([&] { return threads_now() < before + kCount / 2; }))
      << threads_now() << " threads, " << before << " before";
  EXPECT_EQ(outcomes.ended(), 0u);
  everything = ByteLease();
  ASSERT_TRUE(outcomes.wait_all()) << outcomes.pending();
  expect_all_whole(outcomes, kCount, expected, budget);
  running->child.kill();
}

// A body of unknown length grows step by step; where the budget has no room for its next
// step, its receipt waits for it, and it still arrives whole.
TEST(HttpExchanges, ABodyOfUnknownLengthGrowsWhenRoomComes) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kCount = 3;
  constexpr std::size_t kBytes = 600000;
  ByteBudget budget(2 << 20);
  // Leaves 512 KiB: each body's growth from 512 KiB to 1 MiB must wait.
  ByteLease most = budget.take((2 << 20) - (512 << 10));
  platform::HttpExchanges exchanges;
  Outcomes outcomes(kCount);
  start_bodies(exchanges, outcomes, running->instance.port, "/bench/body?ohne-laenge&bytes=" + std::to_string(kBytes),
               budget, kCount, 1 << 20);
  ASSERT_TRUE(eventually([&] { return budget.waiting() > 0; }));
  EXPECT_EQ(outcomes.ended(), 0u);
  most = ByteLease();
  ASSERT_TRUE(outcomes.wait_all()) << outcomes.pending();
  expect_all_whole(outcomes, kCount, letters(kBytes), budget);
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(outcomes.seen(i).raw_head.find("Content-Length"), std::string::npos);
  running->child.kill();
}

// Stop ends every exchange under way, those waiting for an answer, for room, or for the rest
// of a body, each done once with the cancelled error, and nothing runs after it; a start after
// it is cancelled at once.
TEST(HttpExchanges, StopCancelsEveryExchangeUnderWay) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  GatheringServer stalling(1, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + letters(1000));
  ASSERT_NE(stalling.port(), 0);
  ByteBudget budget(1000000);
  ByteLease everything = budget.take(budget.capacity());
  const std::string targets[] = {"/bench/body?bytes=400000", "/bench/body?bytes=300000&ohne-laenge", "/langsam?ms=20000",
                                 "/langsam?ms=20000"};
  constexpr std::size_t kCount = std::size(targets) + 1;
  Outcomes outcomes(kCount);
  {
    platform::HttpExchanges exchanges;
    for (std::size_t i = 0; i + 1 < kCount; ++i) {
      auto e = double_exchange(running->instance.port, "GET", targets[i]);
      e->body_budget = &budget;
      exchanges.start(e, outcomes.done_for(i));
    }
    // The last one's body stops after its first bytes, with a read under way. Under Wine a
    // request's closing waits for such a read: its time-out bounds the test's stop there.
    std::atomic<bool> head_seen{false};
    auto stalled = std::make_shared<platform::HttpExchange>(exchange_to(stalling.port(), "GET", "/"));
    stalled->timeouts.receive = std::chrono::seconds(15);
    stalled->accept_head = [&](const std::string&) { return head_seen = true; };
    exchanges.start(stalled, outcomes.done_for(kCount - 1));
    // The declared body waits for its room; the growing one has its first step or waits too.
    ASSERT_TRUE(eventually([&] { return budget.waiting() >= 1 && head_seen; }));
    exchanges.stop();
    EXPECT_EQ(outcomes.ended(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i + 1 < kCount ? targets[i] : "stalled body");
      const Seen seen = outcomes.seen(i);
      ASSERT_FALSE(seen.ok);
      EXPECT_EQ(seen.error.kind, Error::Kind::win32);
      EXPECT_EQ(seen.error.stage, "HttpExchanges");
      EXPECT_EQ(seen.error.code, platform::kWinHttpOperationCancelled);
    }

    bool ran_within_start = false;
    Seen late;
    exchanges.start(double_exchange(running->instance.port, "GET", "/langsam?ms=0"), [&](Result<platform::HttpAnswer> result) {
      late = seen_of(std::move(result));
      ran_within_start = true;
    });
    EXPECT_TRUE(ran_within_start);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error.stage, "HttpExchanges");
    EXPECT_EQ(late.error.code, platform::kWinHttpOperationCancelled);
  }
  // The room the waiting bodies asked for comes after they ended: it goes back unused.
  everything = ByteLease();
  EXPECT_EQ(budget.held(), 0u);
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(outcomes.calls(i), 1) << i;
  running->child.kill();
}

// A failed exchange ends as http_exchange ends the same exchange: the same kind, stage and code.
TEST(HttpExchanges, FailuresEqualThoseOfOneExchange) {
  ScriptedServer answering("HTTP/1.1 200 OK\r\nX-Kopf: " + std::string(300, 'k') +
                           "\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n" + letters(200000));
  struct FailureCase {
    const char* name;
    std::uint16_t port;
    std::size_t max_head_bytes;
    bool refuse_head;
    std::size_t max_body_bytes;
    Error::Kind kind;
    platform::Win32Code code;
  };
  const FailureCase cases[] = {
      {"connection refused", reserved_port(), 1048576, false, 268435456, Error::Kind::win32, 12029},
      {"head too large", answering.port(), 600, false, 268435456, Error::Kind::head_size, 0},
      {"head refused", answering.port(), 1048576, true, 268435456, Error::Kind::head_refused, 0},
      {"body too large", answering.port(), 1048576, false, 199999, Error::Kind::body_size, 0},
  };
  platform::HttpExchanges exchanges;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.port, 0);
    auto e = std::make_shared<platform::HttpExchange>(exchange_to(c.port, "GET", "/"));
    e->max_head_bytes = c.max_head_bytes;
    e->max_body_bytes = c.max_body_bytes;
    if (c.refuse_head) e->accept_head = [](const std::string&) { return false; };
    const Seen one = seen_of(platform::http_exchange(*e));
    ASSERT_FALSE(one.ok);
    EXPECT_EQ(one.error.kind, c.kind);
    EXPECT_EQ(one.error.code, c.code);
    Outcomes outcomes(1);
    exchanges.start(e, outcomes.done_for(0));
    ASSERT_TRUE(outcomes.wait_all()) << outcomes.pending();
    const Seen side_by_side = outcomes.seen(0);
    ASSERT_FALSE(side_by_side.ok);
    EXPECT_EQ(side_by_side.error.kind, one.error.kind);
    EXPECT_EQ(side_by_side.error.stage, one.error.stage);
    EXPECT_EQ(side_by_side.error.code, one.error.code);
  }
}

}  // namespace
}  // namespace belvanto::test
