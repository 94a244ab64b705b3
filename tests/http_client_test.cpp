// The platform's HTTP exchange with a loopback server (WinHTTP on Windows, libcurl on Linux):
// what goes out on the wire, what comes back raw, the limits, and the failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend_double_fixture.h"
#include "common/byte_budget.h"
#include "platform/http_client.h"
#include "support/ports.h"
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
    auto e = exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(limit));
    e.header_block = std::string("X-Belvanto-Instance-Token: ") + kDoubleToken + "\r\n";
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
  const std::uint16_t port = closed_port();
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
// until the answer is let go: a declared length exactly, a body of unknown length as the room
// it has doubled to (the old and the new room together while the bytes move over), an answer
// without a body nothing.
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
  };
  const BodyCase cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + filler, 300000, 300000, 300000},
      {"read to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler, 300000, 524288, 786432},
      {"chunked", chunked, 300000, 524288, 786432},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 300000\r\n\r\n", 0, 0, 0},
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
    if (c.held > 0) {
      EXPECT_EQ(answer->body.capacity(), c.held);  // the room held is the room there is
    }
    { const platform::HttpAnswer gone = std::move(*answer); }
    EXPECT_EQ(budget.held(), 0u);
  }
  // A body of unknown length never holds more than its claim on the way to the largest body.
  EXPECT_EQ(platform::AnswerBody::growth_claim(268435456), 268435456u + 134217728u);
  EXPECT_EQ(platform::AnswerBody::growth_claim(65536), 65536u);
}

// More answers at once than the budget holds: each waits for its turn, all arrive whole, and
// the bodies held together never pass the budget.
TEST(HttpExchange, AnswersBeyondTheBudgetWaitForTheirTurnAndAllArrive) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kBytes = 400000;
  std::string expected(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) expected[i] = static_cast<char>('a' + i % 26);
  ByteBudget budget(1000000);
  std::atomic<int> whole{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 6; ++i) {
    requests.emplace_back([&] {
      auto e = exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(kBytes));
      e.header_block = std::string("X-Belvanto-Instance-Token: ") + kDoubleToken + "\r\n";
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

// Waiting for room is no stalled answer: a body that waits in the budget four times the time
// the answer may stall still arrives whole once its room is free.
TEST(HttpExchanges, AnAnswerWaitingForRoomBeyondTheReceiveTimeoutStillArrives) {
  TempDir dir;
  auto running = start_double(dir);
  ASSERT_TRUE(running.has_value());
  constexpr std::size_t kBytes = 2000000;
  ByteBudget budget(4 * kBytes);
  ByteLease everything = budget.take(4 * kBytes);
  platform::HttpExchanges exchanges;
  auto e = std::make_shared<platform::HttpExchange>(exchange_to(running->instance.port, "GET", "/bench/body?bytes=" + std::to_string(kBytes)));
  e->header_block = std::string("X-Belvanto-Instance-Token: ") + kDoubleToken + "\r\n";
  e->body_budget = &budget;
  e->timeouts.send = std::chrono::seconds(1);
  e->timeouts.receive = std::chrono::seconds(1);
  std::promise<Result<platform::HttpAnswer>> ended;
  auto answer = ended.get_future();
  exchanges.start(e, [&ended](Result<platform::HttpAnswer> result) { ended.set_value(std::move(result)); });
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
  everything = ByteLease();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().stage << " " << got.error().code;
  EXPECT_EQ(got->body.size(), kBytes);
  EXPECT_EQ(got->body_lease.held(), kBytes);
  running->child.kill();
}

}  // namespace
}  // namespace belvanto::test
