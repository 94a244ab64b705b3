// The shell's HTTP client for the backend: against a raw server in the test that answers with
// exactly the bytes a case needs, and against the stand-in backend as a real child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "backend_double_fixture.h"
#include "backend_supervision/backend_http.h"
#include "backend_supervision/backup_dialogue.h"
#include "platform/tcp.h"
#include "support/ports.h"

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Token that instance_on puts into every instance. The tests check that it is sent in the request
// head and that it never appears in an error text.
constexpr const char* kToken = "raw-server-token";

// Accepts connections on a loopback port of its own; for each it reads the request head,
// writes the scripted answer and closes (or, with hold_open, waits until the client closes).
class ScriptedServer {
 public:
  // Binds port 0 so the system picks a free loopback port, then reads that port back. The server
  // thread starts only after listener_ and port_ are set, because run() uses listener_ straight
  // away.
  explicit ScriptedServer(std::string answer, bool hold_open = false)
      : answer_(std::move(answer)), hold_open_(hold_open) {
    auto listener = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(listener.has_value());
    port_ = platform::tcp_local_port(*listener).value_or(0);
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the wake-up connection, so that the accept which returns that connection
  // sees stop_ and leaves the loop without answering. join then waits for run() to return.
  ~ScriptedServer() {
    stop_ = true;
    // Wakes the accept with one last connection of our own.
    (void)platform::tcp_connect_loopback(port_, 1s);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy under the lock, because run() writes request_ from the server thread.
  std::string request() {
    std::lock_guard guard(lock_);
    return request_;
  }
  // Lets a test set the answer after construction, which is needed when the answer must contain
  // port(), known only once the server listens.
  void set_answer(std::string answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }

 private:
  // Serves connections one after another on a single thread. Each connection is read until the
  // blank line, end of stream, an error or the 5 s read timeout. The head is recorded and the
  // current answer sent, whether or not a full head arrived.
  void run() {
    while (!stop_) {
      auto socket = platform::tcp_accept(listener_);
      // The destructor's wake-up connection arrives with stop_ already true, so it is dropped
      // unanswered.
      if (!socket || stop_) break;
      (void)platform::tcp_set_read_timeout(*socket, 5s);
      std::string received;
      char buffer[4096];
      // Reads only until the end of the head; whatever the client sends after it is left unread.
      while (received.find("\r\n\r\n") == std::string::npos) {
        auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
        // An empty result is an error or timeout, and 0 means the peer closed; either way the
        // server answers whatever it got.
        if (!n || *n == 0) break;
        received.append(buffer, *n);
      }
      // The answer is copied under the lock and sent outside it, so request() and set_answer()
      // never wait on socket I/O.
      std::string answer;
      {
        std::lock_guard guard(lock_);
        request_ = received;
        answer = answer_;
      }
      (void)platform::tcp_send_all(*socket, answer);
      // With hold_open the connection stays open after the answer, draining input until the client
      // closes or the read timeout set above ends the wait. A client that reads until end of
      // stream therefore runs into its own timeout.
      if (hold_open_) {
        for (;;) {
          auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
          if (!n || *n == 0) break;
        }
      }
    }
  }

  // answer_ and request_ are shared with the server thread and guarded by lock_. stop_ is atomic
  // because the destructor writes it from another thread without the lock.
  std::string answer_;
  bool hold_open_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string request_;
  std::thread thread_;
};

// Accepts one connection at a time and sends the answer one byte every 200 ms; with endless,
// blanks follow the answer for as long as the client listens. It stops sending as soon as the
// client has gone.
class TricklingServer {
 public:
  // Same start-up order as ScriptedServer: listener and port first, thread last.
  explicit TricklingServer(bool endless) : endless_(endless) {
    auto listener = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(listener.has_value());
    port_ = platform::tcp_local_port(*listener).value_or(0);
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set under the lock and then notified, so a 200 ms wait in run() ends at once. The
  // self-connection then releases a thread blocked in accept.
  ~TricklingServer() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    (void)platform::tcp_connect_loopback(port_, 1s);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void set_answer(std::string answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }

 private:
  // For each connection it sends one byte, then waits 200 ms on the condition variable. wait_for
  // with a predicate returns true only when stop_ is set, and run() then returns. A failed send
  // means the client has gone, so the loop goes back to accept.
  void run() {
    for (;;) {
      auto socket = platform::tcp_accept(listener_);
      std::string answer;
      {
        std::lock_guard guard(lock_);
        if (!socket || stop_) return;
        answer = answer_;
      }
      // Without endless the loop ends after the last byte. With endless, i runs past the answer
      // and each further byte is a blank. Example: the 30-byte answer "HTTP/1.1 200
      // OK\r\n\r\n{\"ok\":true}" takes about 6 s to send in full.
      for (std::size_t i = 0; endless_ || i < answer.size(); ++i) {
        const char byte = i < answer.size() ? answer[i] : ' ';
        if (!platform::tcp_send_all(*socket, std::string_view(&byte, 1))) break;
        std::unique_lock guard(lock_);
        if (wake_.wait_for(guard, 200ms, [this] { return stop_; })) return;
      }
    }
  }

  bool endless_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;
  // A plain bool guarded by lock_, since it is the condition variable's predicate.
  bool stop_ = false;
  std::string answer_;
  std::thread thread_;
};

// The tenant, root, instance id, pid and port here match record_for, so a health answer built from
// that record fits this instance exactly.
BackendInstance instance_on(std::uint16_t port) {
  return {"M1", "/daten/Belvanto", "00112233445566778899aabbccddeeff", kToken, 777, port};
}

// The ready record of instance_on(port).
std::string record_for(std::uint16_t port) {
  // The port is spliced in as a bare number. Any change here must stay in step with instance_on,
  // or every positive health case fails.
  return R"({"schema":"norvane.belvanto-instance/v1","tenant_id":"M1","root":"/daten/Belvanto",)"
         R"("instance_id":"00112233445566778899aabbccddeeff","port":)" +
         std::to_string(port) + R"(,"pid":777,"ready":true})";
}

// ----- health check -----

struct HealthCase {
  // Also serves as the test name suffix given by the name generator of the instantiation.
  const char* name;
  // Builds the answer from the record of the server's port (known only once it listens).
  std::string (*answer)(const std::string& record);
  bool expected;
};

// Builds an answer of exactly total bytes by filling an X-Pad header with 'p'. total must be at
// least head_start (24 bytes) plus tail (4 bytes plus the record). Example: for 8192, the padding
// is 8192 − 28 − record.size() bytes.
std::string padded_to(std::size_t total, const std::string& record) {
  const std::string head_start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n" + record;
  return head_start + std::string(total - head_start.size() - tail.size(), 'p') + tail;
}

class HealthAnswers : public ::testing::TestWithParam<HealthCase> {};

// The server starts with an empty answer and gets its real one before the first request, because
// the record needs the port.
TEST_P(HealthAnswers, AcceptOnlyStatus200WithTheRecordOfThisInstance) {
  // The record names the port, so the answer is set once the server listens.
  ScriptedServer server("");
  server.set_answer(GetParam().answer(record_for(server.port())));
  EXPECT_EQ(backend_health_ok(instance_on(server.port())), GetParam().expected);
}

// The health check demands a first line beginning exactly "HTTP/1.1 200 ", the 13 bytes of the
// third case. So HTTP/1.0, a 204, and "200" with no blank after it all fail. The whole answer may
// be 8192 bytes, not 8193. The head must hold only valid UTF-8, and a trailing line feed after the
// record is tolerated.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthAnswers,
    ::testing::Values(
        HealthCase{"status_200_with_record", [](const std::string& r) { return "HTTP/1.1 200 OK\r\n\r\n" + r; }, true},
        HealthCase{"record_with_line_feed", [](const std::string& r) { return "HTTP/1.1 200 OK\r\n\r\n" + r + "\n"; },
                   true},
        HealthCase{"head_of_exactly_13_bytes", [](const std::string& r) { return "HTTP/1.1 200 \r\n\r\n" + r; }, true},
        HealthCase{"exactly_8192_bytes", [](const std::string& r) { return padded_to(8192, r); }, true},
        HealthCase{"8193_bytes", [](const std::string& r) { return padded_to(8193, r); }, false},
        HealthCase{"http_1_0", [](const std::string& r) { return "HTTP/1.0 200 OK\r\n\r\n" + r; }, false},
        HealthCase{"status_204", [](const std::string& r) { return "HTTP/1.1 204 No Content\r\n\r\n" + r; }, false},
        HealthCase{"no_blank_after_status", [](const std::string& r) { return "HTTP/1.1 200\r\n\r\n" + r; }, false},
        HealthCase{"no_empty_line", [](const std::string& r) { return "HTTP/1.1 200 OK\r\n" + r; }, false},
        HealthCase{"not_utf8", [](const std::string& r) { return "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n" + r; }, false},
        HealthCase{"other_instance",
                   [](const std::string& r) {
                     std::string other = r;
                     // The first "0011" is the start of instance_id, because the tenant and root
                     // come before it and hold no such text. The record then names another
                     // instance.
                     other.replace(other.find("0011"), 4, "ffff");
                     return "HTTP/1.1 200 OK\r\n\r\n" + other;
                   },
                   false},
        HealthCase{"empty_answer", [](const std::string&) { return std::string(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact health request head carries no Content-Length, unlike backend_request's. A 503 answer
// must give false.
TEST(BackendHealth, SendsExactlyTheHealthRequest) {
  ScriptedServer server("HTTP/1.1 503 Busy\r\n\r\n");
  EXPECT_FALSE(backend_health_ok(instance_on(server.port())));
  EXPECT_EQ(server.request(), std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Belvanto-Instance-Token: ") +
                                  kToken + "\r\nConnection: close\r\n\r\n");
}

// The first call targets test::reserved_port, where no listener is expected. The second server
// sends nothing and keeps the connection open, so the check has to give up on its own.
TEST(BackendHealth, FailsWithoutListenerAndWhenTheAnswerNeverEnds) {
  EXPECT_FALSE(backend_health_ok(instance_on(test::reserved_port())));
  ScriptedServer silent("", true);
  EXPECT_FALSE(backend_health_ok(instance_on(silent.port())));
}

// ----- general request -----

struct RequestCase {
  const char* name;
  std::string answer;
  bool ok;
  std::string expected;  // the body, or the error text (a prefix for system errors)
};

// An answer of total bytes: a status-200 head and a body of blanks.
constexpr std::string_view kRequestHead = "HTTP/1.1 200 OK\r\n\r\n";
// The head is the 19 bytes of kRequestHead, and the body is blanks filling the rest. Example:
// total 100 gives an 81-blank body.
std::string request_body_of(std::size_t total) { return std::string(total - kRequestHead.size(), ' '); }
std::string request_answer_of(std::size_t total) { return std::string(kRequestHead) + request_body_of(total); }

class RequestAnswers : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestAnswers, GiveTheBodyOfStatus200OrTheErrorText) {
  const auto& c = GetParam();
  ScriptedServer server(c.answer);
  // The last argument is the same bound that the never-ending-answer test sets to 1.
  const auto result = backend_request(instance_on(server.port()), "POST", "/internal/desktop/backup-before-exit", 5);
  if (c.ok) {
    // The streamed error() is evaluated only when the assertion fails, that is, only when there is
    // no value.
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, c.expected);
  } else {
    // *result is streamed only on failure, when a value exists, so it is never read from an error.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_TRUE(result.error().text.starts_with(c.expected)) << result.error().text;
  }
}

// backend_request is laxer than the health check. It accepts HTTP/1.0, a '+' sign, tabs and blanks
// around the status, and a line-feed-only first line. A missing blank line yields an empty body,
// and the body comes back untrimmed. The status must be a non-negative number that fits in 16
// bits. Any other status is reported with its parsed value, so "+404" reads as 404.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestAnswers,
    ::testing::Values(
        RequestCase{"status_200", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", true,
                    "{\"ok\":true}"},
        RequestCase{"http_1_0", "HTTP/1.0 200 OK\r\n\r\nbody", true, "body"},
        RequestCase{"plus_sign", "HTTP/1.1 +200 OK\r\n\r\nplus", true, "plus"},
        RequestCase{"tabs_and_blanks", "HTTP/1.1 \t 200\tOK\r\n\r\ntabs", true, "tabs"},
        RequestCase{"line_feed_only_first_line", "HTTP/1.1 200 OK\nX: 1\r\n\r\nlf", true, "lf"},
        RequestCase{"no_empty_line", "HTTP/1.1 200 OK\r\nX: 1\r\n", true, ""},
        RequestCase{"body_kept_untrimmed", "HTTP/1.1 200 OK\r\n\r\n  a\r\n\r\nb \n", true, "  a\r\n\r\nb \n"},
        RequestCase{"only_the_protocol", "HTTP/1.1\r\n\r\n", false, "Ungültige Backup-Antwort"},
        RequestCase{"empty_answer", "", false, "Ungültige Backup-Antwort"},
        RequestCase{"status_not_a_number", "HTTP/1.1 OK 200\r\n\r\n", false, "Ungültige Backup-Antwort"},
        RequestCase{"status_negative", "HTTP/1.1 -200 OK\r\n\r\n", false, "Ungültige Backup-Antwort"},
        RequestCase{"status_beyond_16_bits", "HTTP/1.1 65536 Big\r\n\r\n", false, "Ungültige Backup-Antwort"},
        RequestCase{"status_404", "HTTP/1.1 404 Not Found\r\n\r\n{\"ok\":true}", false,
                    "Backup-Dienst meldet HTTP 404"},
        RequestCase{"status_500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false,
                    "Backup-Dienst meldet HTTP 500"},
        RequestCase{"status_with_plus_404", "HTTP/1.1 +404 X\r\n\r\n", false, "Backup-Dienst meldet HTTP 404"},
        RequestCase{"not_utf8", "HTTP/1.1 200 OK\r\n\r\n\xc3\x28", false, "Backup-Antwort fehlgeschlagen: "},
        RequestCase{"exactly_the_byte_limit", request_answer_of(kRequestAnswerMaxBytes), true,
                    request_body_of(kRequestAnswerMaxBytes)},
        RequestCase{"one_byte_over_the_limit", request_answer_of(kRequestAnswerMaxBytes + 1), false,
                    "Backup-Antwort fehlgeschlagen: Antwort ist zu groß"}),
    [](const auto& info) { return std::string(info.param.name); });

// backend_request, unlike the health check and backend_get_json, sends "Content-Length: 0" and no
// body, even for a GET with a query.
TEST(BackendRequest, SendsMethodPathTokenAndNoBody) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(backend_request(instance_on(server.port()), "GET", "/internal/desktop/backup-status?x=1", 3));
  EXPECT_EQ(server.request(), std::string("GET /internal/desktop/backup-status?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "X-Belvanto-Instance-Token: ") +
                                  kToken + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The answer is complete, but the connection stays open. The client keeps reading until close, so
// it fails with the read-timeout error text that this test pins down.
TEST(BackendRequest, AnAnswerThatNeverEndsFailsAfterTheReadTimeout) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", true);
  const auto result = backend_request(instance_on(server.port()), "POST", "/internal/desktop/backup-skip", 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "Backup-Antwort fehlgeschlagen: Win32 10060");
}

// Only the prefix is checked, because the system error code that follows can vary.
TEST(BackendRequest, NobodyListeningIsUnreachable) {
  const auto result = backend_request(instance_on(test::reserved_port()), "GET", "/internal/desktop/backup-status", 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with("Backend nicht erreichbar: Win32 ")) << result.error().text;
  // The token never shows in an error text.
  EXPECT_EQ(result.error().text.find(kToken), std::string::npos);
}

// ----- JSON request -----

struct JsonCase {
  const char* name;
  std::string answer;
  std::optional<std::string> expected_json;  // the parsed value's dump
  const char* expected_error;                // or the error text
};

// An answer of total bytes whose body is a JSON array of one long string.
constexpr std::string_view kBigHead = "HTTP/1.1 200 OK\r\n\r\n";
// The 4 bytes are the '["' and '"]' around the run of 'x'. Example: total 65536 gives 65536 − 19 −
// 4 = 65513 x's.
std::string big_body(std::size_t total) {
  return "[\"" + std::string(total - kBigHead.size() - 4, 'x') + "\"]";
}
std::string big_answer(std::size_t total) { return std::string(kBigHead) + big_body(total); }

class JsonAnswers : public ::testing::TestWithParam<JsonCase> {};

// EXPECT_EQ compares the dumped string with the std::optional<std::string> through optional's
// equality operator.
TEST_P(JsonAnswers, ParseTheBodyOfA2xxAnswer) {
  const auto& c = GetParam();
  ScriptedServer server(c.answer);
  const auto result = backend_get_json(instance_on(server.port()), "/einstellungen/ordner-speichern-intern");
  if (c.expected_json) {
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->dump(), c.expected_json);
  } else {
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().text, c.expected_error);
  }
}

// Any status from 200 to 299 is accepted, while 199 and 302 are not. White space around a single
// value is dropped. A chunked body is not decoded, so the chunk framing is not JSON. A missing
// blank line gets its own "Kein Body" text. Past 65536 bytes the answer is cut, losing the closing
// "]", which makes it fail to parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonAnswers,
    ::testing::Values(
        JsonCase{"object", "HTTP/1.1 200 OK\r\n\r\n{\"dir\":\"C:/Rechnungen\"}", "{\"dir\":\"C:/Rechnungen\"}", nullptr},
        JsonCase{"status_500_with_json", "HTTP/1.1 500 Oops\r\n\r\n{\"a\":1}", std::nullopt, "Antwort fehlgeschlagen"},
        JsonCase{"status_404_with_json", "HTTP/1.1 404 Not Found\r\n\r\n{}", std::nullopt, "Antwort fehlgeschlagen"},
        JsonCase{"status_302_with_json", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n{}", std::nullopt,
                 "Antwort fehlgeschlagen"},
        JsonCase{"status_199", "HTTP/1.1 199 Early\r\n\r\n{}", std::nullopt, "Antwort fehlgeschlagen"},
        JsonCase{"no_status", "HTTP/1.1\r\n\r\n{}", std::nullopt, "Antwort fehlgeschlagen"},
        JsonCase{"empty_answer", "", std::nullopt, "Antwort fehlgeschlagen"},
        JsonCase{"status_201", "HTTP/1.1 201 Created\r\n\r\n{\"a\":2}", "{\"a\":2}", nullptr},
        JsonCase{"status_299", "HTTP/1.1 299 X\r\n\r\n[]", "[]", nullptr},
        JsonCase{"white_space_around", "HTTP/1.1 200 OK\r\n\r\n \r\n [1,2] \n\t", "[1,2]", nullptr},
        JsonCase{"a_bare_number", "HTTP/1.1 200 OK\r\n\r\n42", "42", nullptr},
        JsonCase{"chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
                 std::nullopt, "Kein JSON"},
        JsonCase{"two_values", "HTTP/1.1 200 OK\r\n\r\n{} {}", std::nullopt, "Kein JSON"},
        JsonCase{"empty_body", "HTTP/1.1 200 OK\r\n\r\n", std::nullopt, "Kein JSON"},
        JsonCase{"no_empty_line", "HTTP/1.1 200 OK\r\n{\"a\":1}", std::nullopt, "Kein Body"},
        JsonCase{"not_utf8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\"", std::nullopt, "Antwort unkodiert"},
        JsonCase{"exactly_65536_bytes", big_answer(65536), big_body(65536), nullptr},
        JsonCase{"65537_bytes_cut_short", big_answer(65537), std::nullopt, "Kein JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// backend_get_json sends no Content-Length line. Unreachable, it reports a fixed text with no
// system code, unlike backend_request.
TEST(BackendGetJson, SendsTheRequestWithoutLengthAndFailsWithoutListener) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n{}");
  ASSERT_TRUE(backend_get_json(instance_on(server.port()), "/einstellungen/ordner-speichern-intern?rechnung_id=42"));
  EXPECT_EQ(server.request(),
            std::string("GET /einstellungen/ordner-speichern-intern?rechnung_id=42 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "X-Belvanto-Instance-Token: ") +
                kToken + "\r\nConnection: close\r\n\r\n");
  const auto unreachable = backend_get_json(instance_on(test::reserved_port()), "/x");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().text, "Backend nicht erreichbar");
}

// Accepts only a single top-level object, optionally surrounded by white space, whose own "ok"
// key, case-sensitive, occurs once with the boolean true. Nested "ok" members are ignored, and a
// repeated "ok" fails even when both values are true.
TEST(BodyConfirmsOk, OnlyAnObjectWhoseOwnOkMemberIsTheBooleanTrue) {
  const struct {
    const char* body;
    bool expected;
  } cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok": true})", true},
      {R"({ "ok" : true })", true},
      {" \r\n\t{\"ok\":true}\n", true},
      {R"({"backup":"x","ok":true,"n":2})", true},
      {R"({"ok":true,"details":{"ok":false}})", true},
      {R"({"ok":false,"error":"Sicherung fehlgeschlagen","previous":{"ok":true}})", false},
      {R"({"result":{"ok":true}})", false},
      {R"({"ok":false})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":1})", false},
      {R"({"ok":null})", false},
      {R"({"ok":[true]})", false},
      {R"({"OK":true})", false},
      {R"({"ok":true,"ok":false})", false},
      {R"({"ok":true,"ok":true})", false},
      {R"([{"ok":true}])", false},
      {R"(["ok",true])", false},
      {R"(""ok":true")", false},
      {R"(true)", false},
      {R"(Vorher "ok":true nachher)", false},
      {R"("ok":true)", false},
      {R"({"ok":true)", false},
      {R"({"ok":true} {"ok":true})", false},
      {R"({"ok":true},)", false},
      {R"({"ok":tru})", false},
      {R"({'ok':true})", false},
      {"", false},
  };
  // Each body is streamed so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(body_confirms_ok(c.body), c.expected) << c.body;
}

// ----- answers that trickle in: each exchange is bounded as a whole -----

TEST(BackendHealth, AValidAnswerTricklingInFailsOnceItsTimeIsUp) {
  // The roughly 19-byte head plus the record arrive at one byte per 200 ms. No single read waits
  // long, so only a limit on the whole exchange can make this fail.
  TricklingServer server(false);
  server.set_answer("HTTP/1.1 200 OK\r\n\r\n" + record_for(server.port()));
  EXPECT_FALSE(backend_health_ok(instance_on(server.port())));
}

TEST(BackendRequest, ATricklingOrEndlessAnswerEndsWithTheTimeOut) {
  // Not endless, the 30-byte answer needs about 6 s against a bound of 1. Endless, it never ends.
  // Both must give the same timeout text.
  for (const bool endless : {false, true}) {
    TricklingServer server(endless);
    server.set_answer("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
    const auto result = backend_request(instance_on(server.port()), "POST", "/internal/desktop/backup-skip", 1);
    ASSERT_FALSE(result.has_value()) << "endless " << endless << ": " << *result;
    EXPECT_EQ(result.error().text, "Backup-Antwort fehlgeschlagen: Win32 10060") << "endless " << endless;
  }
}

// fetch_backup_status reports the same timeout text as backend_request, rather than treating the
// partial body as a status.
TEST(BackendRequest, ABackupStatusTricklingInIsNoStatus) {
  TricklingServer server(false);
  server.set_answer("HTTP/1.1 200 OK\r\n\r\n{\"pending\":true}");
  const auto status = fetch_backup_status(instance_on(server.port()));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "Backup-Antwort fehlgeschlagen: Win32 10060");
}

// The 21-byte answer is followed by endless blanks. backend_get_json fails with its generic text
// and not with a system code.
TEST(BackendGetJson, AnEndlessAnswerEndsWithTheTimeOut) {
  TricklingServer server(true);
  server.set_answer("HTTP/1.1 200 OK\r\n\r\n{}");
  const auto result = backend_get_json(instance_on(server.port()), "/einstellungen/ordner-speichern-intern");
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_EQ(result.error().text, "Antwort fehlgeschlagen");
}

// ----- against the stand-in backend -----

TEST(BackendClientWithDouble, HealthDesktopEndpointsAndFolderHint) {
  // dir holds the double's files. d carries the instance to call and the request log to check at
  // the end.
  TempDir dir;
  auto d = test::start_double(dir);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(backend_health_ok(d->instance));

  // With a wrong token the health check fails, and the double answers the status request with 403.
  BackendInstance wrong_token = d->instance;
  wrong_token.instance_token = "not-the-token";
  EXPECT_FALSE(backend_health_ok(wrong_token));
  const auto refused = backend_request(wrong_token, "GET", "/internal/desktop/backup-status", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Backup-Dienst meldet HTTP 403");

  const auto status = backend_request(d->instance, "GET", "/internal/desktop/backup-status", 3);
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(*status, "{\"pending\":false}");
  for (const char* path : {"/internal/desktop/backup-before-exit", "/internal/desktop/backup-skip"}) {
    const auto answer = backend_request(d->instance, "POST", path, 10);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_TRUE(body_confirms_ok(*answer)) << *answer;
  }
  const auto hint = backend_get_json(d->instance, "/einstellungen/ordner-speichern-intern?rechnung_id=42");
  ASSERT_TRUE(hint.has_value()) << hint.error().text;
  // The folder hint names the instance root as "dir".
  EXPECT_EQ(hint->value("dir", ""), d->instance.root);

  // What arrived is exactly the client's requests, with the right token and no body.
  const auto log = test::read_request_log(d->log);
  // Collects "METHOD path" for each logged request, in arrival order.
  std::vector<std::string> seen;
  for (const auto& line : log) {
    // Log lines without "method" are not requests and are skipped.
    if (!line.contains("method")) continue;
    seen.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>());
    // Every request, the POSTs included, must arrive without body bytes.
    EXPECT_EQ(line["body_bytes"], 0);
    bool host_ok = false;
    // Headers are logged as name/value pairs, and the last Host header decides host_ok.
    for (const auto& header : line["headers"]) {
      if (header[0] == "Host") host_ok = header[1] == "127.0.0.1";
    }
    EXPECT_TRUE(host_ok) << line.dump();
  }
  // One entry per client call, in call order: health with the right token, then the wrong one;
  // status with the wrong token, then the right one; both POSTs; the folder hint.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /health", "GET /health", "GET /internal/desktop/backup-status",
                                            "GET /internal/desktop/backup-status",
                                            "POST /internal/desktop/backup-before-exit",
                                            "POST /internal/desktop/backup-skip",
                                            "GET /einstellungen/ordner-speichern-intern?rechnung_id=42"}));
}

// Both doubles share dir, and each lives in its own block, so the first goes out of scope before
// the second starts.
TEST(BackendClientWithDouble, FailingAndUnconfirmedBackups) {
  TempDir dir;
  {
    // In this mode the backup call must surface as an HTTP 500 error.
    auto d = test::start_double(dir, {{"BELVANTO_DOUBLE_MODE", "backup-fail"}});
    ASSERT_TRUE(d.has_value());
    const auto answer = backend_request(d->instance, "POST", "/internal/desktop/backup-before-exit", 10);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, "Backup-Dienst meldet HTTP 500");
  }
  {
    // Here the POST succeeds, but its body must not pass body_confirms_ok.
    auto d = test::start_double(dir, {{"BELVANTO_DOUBLE_MODE", "backup-unconfirmed"}});
    ASSERT_TRUE(d.has_value());
    const auto answer = backend_request(d->instance, "POST", "/internal/desktop/backup-skip", 10);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_FALSE(body_confirms_ok(*answer)) << *answer;
  }
}

// With the mode value 2, the first two health checks must fail and the third succeed, so each call
// probes anew and no result is remembered.
TEST(BackendClientWithDouble, HealthTurnsTrueOnceTheBackendAnswers) {
  TempDir dir;
  auto d = test::start_double(dir, {{"BELVANTO_DOUBLE_MODE", "health-fail-first:2"}});
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(backend_health_ok(d->instance));
  EXPECT_FALSE(backend_health_ok(d->instance));
  EXPECT_TRUE(backend_health_ok(d->instance));
}

}  // namespace
}  // namespace belvanto
