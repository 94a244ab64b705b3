// The backend answer's head as the web view receives it, the size limits of the head, the
// texts of failed web-view calls, and the response set on the request event.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "web_transport/backend_forwarding.h"
#include "web_transport/transport_failure.h"
#include "web_transport/webview_response.h"
#include "webview/shell_origin.h"

namespace belvanto {
namespace {

// The app origin the conversions below must produce for tenant "M1". Every call in this file
// passes "M1", so a backend Location that is rewritten has to come out on exactly this origin.
const std::string kResponseOrigin = "https://m1." + std::string(webview::kShellDomain) + ".invalid";

// One head-conversion case. raw is a whole response head with its status line. block is the header
// lines the web view should get, each ending in CRLF, with the status line removed. error is the
// failure text expected; when it is empty the call must succeed, and block may then be empty too,
// as for a status line alone.
struct HeadCase {
  std::string name;
  std::string raw;
  std::string block;  // expected; empty with an error
  std::string error;
};

TEST(ConvertBackendResponseHead, RewritesRedirectsAndDropsHopHeaders) {
  const HeadCase cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n",
       "Content-Type: text/html\r\nContent-Length: 5\r\n", ""},
      {"backend origin with path and query", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:4711/ziel?a=1#b\r\n\r\n",
       "Location: " + kResponseOrigin + "/ziel?a=1#b\r\n", ""},
      {"backend origin alone", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:4711\r\n\r\n", "Location: " + kResponseOrigin + "\r\n", ""},
      {"backend origin with query", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:4711?x\r\n\r\n",
       "Location: " + kResponseOrigin + "?x\r\n", ""},
      {"another port stays", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:47110/x\r\n\r\n",
       "Location: http://127.0.0.1:47110/x\r\n", ""},
      {"path stays", "HTTP/1.1 303 See Other\r\nLocation: /\r\n\r\n", "Location: /\r\n", ""},
      {"app origin stays", "HTTP/1.1 302 Found\r\nLocation: " + kResponseOrigin + "/a\r\n\r\n", "Location: " + kResponseOrigin + "/a\r\n", ""},
      {"outside https stays", "HTTP/1.1 302 Found\r\nLocation: https://example.org/\r\n\r\n", "Location: https://example.org/\r\n", ""},
      {"outside http stays", "HTTP/1.1 302 Found\r\nLocation: http://example.org\r\n\r\n", "Location: http://example.org\r\n", ""},
      {"capital LOCATION", "HTTP/1.1 302 Found\r\nLOCATION: http://127.0.0.1:4711/z\r\n\r\n", "LOCATION: " + kResponseOrigin + "/z\r\n", ""},
      {"value trimmed", "HTTP/1.1 302 Found\r\nLocation: \t /ziel \t\r\n\r\n", "Location: /ziel\r\n", ""},
      {"relative path", "HTTP/1.1 302 Found\r\nLocation: ziel\r\n\r\n", "", "Ungültige Weiterleitung"},
      {"network path", "HTTP/1.1 302 Found\r\nLocation: //example.org/\r\n\r\n", "", "Ungültige Weiterleitung"},
      {"other scheme", "HTTP/1.1 302 Found\r\nLocation: ftp://example.org/\r\n\r\n", "", "Ungültige Weiterleitung"},
      {"upper-case scheme", "HTTP/1.1 302 Found\r\nLocation: HTTPS://example.org/\r\n\r\n", "", "Ungültige Weiterleitung"},
      {"empty location", "HTTP/1.1 302 Found\r\nLocation:\r\n\r\n", "", "Ungültige Weiterleitung"},
      {"hop headers dropped in any case",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nKEEP-ALIVE: timeout=5\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n",
       "X-A: 1\r\n", ""},
      {"repeated headers stay repeated, in order",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nX-B: 2\r\nSet-Cookie: b=2; HttpOnly\r\n\r\n",
       "Set-Cookie: a=1; Path=/\r\nX-B: 2\r\nSet-Cookie: b=2; HttpOnly\r\n", ""},
      {"name kept as sent", "HTTP/1.1 200 OK\r\nx-Odd Name : v\r\n\r\n", "x-Odd Name : v\r\n", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nA: 1\n\nB: 2\n", "A: 1\r\nB: 2\r\n", ""},
      {"line without colon", "HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\n\r\n", "", "Ungültiger Antwortheader"},
      {"status line only", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"equal lengths given once", "HTTP/1.1 200 OK\r\ncontent-length: 05\r\nX-A: 1\r\nContent-Length: 5, 5\r\n\r\n",
       "content-length: 5\r\nX-A: 1\r\n", ""},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n", "",
       "Ungültige Antwortlänge"},
      {"a list that differs", "HTTP/1.1 200 OK\r\nContent-Length: 5, 9\r\n\r\n", "", "Ungültige Antwortlänge"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "", "Ungültige Antwortlänge"},
      {"an empty list element", "HTTP/1.1 200 OK\r\nContent-Length: 5,,5\r\n\r\n", "", "Ungültige Antwortlänge"},
  };
  for (const auto& c : cases) {
    const auto result = convert_backend_response_head(c.raw, "M1", 4711);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only when there is no value.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
      EXPECT_EQ(*result, c.block) << c.name;
    } else {
      // Checked before error() is read, so a wrong success stops this test instead of reading an
      // error that is not there.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text, c.error) << c.name;
    }
  }
}

// 1048576 is 1024 × 1024. WinHTTP measures a head in UTF-16 code units of two bytes each plus a
// two-byte NUL, so a byte limit on the UTF-8 head alone would differ from what WinHTTP accepts.
TEST(ConvertBackendResponseHead, HeadSizeLimitIsOneMebibyteAsWinHttpCountsIt) {
  // The exchange takes a head of exactly its limit (HttpExchange.HeadOfExactlyTheLimitIsTaken).
  EXPECT_EQ(kMaxResponseHead, 1048576u);
  // WinHTTP counts the head as UTF-16 with its terminating NUL.
  EXPECT_EQ(platform::winhttp_head_size(""), 2u);
  // 19 ASCII characters give 19 × 2 + 2 = 40 bytes.
  EXPECT_EQ(platform::winhttp_head_size("HTTP/1.1 200 OK\r\n\r\n"), 40u);
  // A two-byte UTF-8 sequence is one UTF-16 unit: 2 + 2 = 4 bytes, the same as a three-byte
  // sequence.
  EXPECT_EQ(platform::winhttp_head_size("\xC3\xA4"), 4u);          // one unit
  EXPECT_EQ(platform::winhttp_head_size("\xE2\x82\xAC"), 4u);      // one unit
  // A four-byte sequence needs two units: 2 × 2 + 2 = 6 bytes.
  EXPECT_EQ(platform::winhttp_head_size("\xF0\x9F\x98\x80"), 6u);  // a surrogate pair
}

// declared_body_length gives nullopt when no field is named exactly Content-Length;
// X-Content-Length and Content-Length-X do not count. It gives the one number when every field and
// list element agrees, whatever the spelling: "7" and "7, 007" both give 7. It gives a body_length
// error for values that differ, overflow 64 bits, trail a comma, hold a space inside, use hex or
// are empty.
TEST(DeclaredBodyLength, OneNumberFromEveryContentLengthField) {
  struct LengthCase {
    std::string raw;
    std::optional<std::uint64_t> length;
    // When true, the call must fail with kind body_length and length is ignored.
    bool refused;
  };
  const LengthCase cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:\t18446744073709551615 \r\n\r\n", 18446744073709551615ull, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7, 007\r\n\r\n", 7, false},
      {"HTTP/1.1 200 OK\nContent-Length: 7\n\n", 7, false},
      {"Content-Length: 9\r\nHTTP/1.1 200 OK\r\n\r\n", std::nullopt, false},  // the first line is the status line
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\nContent-Length-X: 9\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length: 8\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7,\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7 7\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x7\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto declared = platform::declared_body_length(c.raw);
    if (c.refused) {
      ASSERT_FALSE(declared.has_value()) << c.raw;
      // A refusal must be of the length kind, not some other parse error.
      EXPECT_EQ(declared.error().kind, Error::Kind::body_length) << c.raw;
    } else {
      ASSERT_TRUE(declared.has_value()) << c.raw;
      EXPECT_EQ(*declared, c.length) << c.raw;
    }
  }
}

// The output is the label, ": HRESULT 0x" and the code as eight upper-case hex digits padded with
// zeros, so 0xA prints as 0000000A. The same text comes whether the Error was built directly, by
// hresult() or by fail_hresult().
TEST(FormatHresultError, LabelAndEightUpperCaseDigits) {
  EXPECT_EQ(format_hresult_error("WebView.GetCookies", webview::hresult(0x80070005u)), "WebView.GetCookies: HRESULT 0x80070005");
  EXPECT_EQ(format_hresult_error("WebView.SetResponse", webview::kEInvalidArg), "WebView.SetResponse: HRESULT 0x80070057");
  // A code of zero is still printed in full, not left out.
  EXPECT_EQ(format_hresult_error("x", Error(Error::Kind::hresult, 0)), "x: HRESULT 0x00000000");
  EXPECT_EQ(format_hresult_error("x", fail_hresult(webview::kEInvalidArg).error()), "x: HRESULT 0x80070057");
  EXPECT_EQ(format_hresult_error("x", webview::hresult(0xAu)), "x: HRESULT 0x0000000A");
  EXPECT_EQ(format_hresult_error("x", webview::hresult(0xDEADBEEFu)), "x: HRESULT 0xDEADBEEF");
}

// A request event for the app origin's root. Its callback ignores its argument, so only the
// response set on the args is looked at.
std::shared_ptr<webview::WebResourceRequestedEventArgs> event_args() {
  auto request = std::make_shared<webview::WebResourceRequest>(kResponseOrigin + "/", "GET", std::vector<webview::HttpHeader>{},
                                                               std::nullopt);
  return std::make_shared<webview::WebResourceRequestedEventArgs>(request, [](auto) {});
}

struct ResponseCase {
  std::uint32_t status;
  std::string body;
  std::string reason;
};

// Every status keeps its body bytes, including NUL and 0xFF, and its header block, repeated
// Set-Cookie lines included, with kTransportConnectPolicy appended. The reason is "OK" up to 399
// and "Local transport error" from 400 up. 399 and 400 are the two sides of that line.
TEST(BuildWebviewResponse, BackendAnswersKeepStatusHeadersAndBody) {
  const ResponseCase cases[] = {
      {200, "<p>x</p>", "OK"},
      {204, "", "OK"},
      {302, "", "OK"},
      {399, "a", "OK"},
      {400, "bad", "Local transport error"},
      {404, "Diese Seite gibt es nicht.", "Local transport error"},
      {500, std::string("\0\x01\xFF", 3), "Local transport error"},
  };
  // One record is shared by all seven cases, so the check after the loop covers every status
  // together.
  TransportRecord record;
  for (const auto& c : cases) {
    auto args = event_args();
    // A TransportResponse is built from the header block, the body and the status, in that order.
    const TransportResult result = TransportResponse{"X-A: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n", c.body, c.status};
    // The empty Environment's default create_web_resource_response is relied on to succeed here.
    ASSERT_TRUE(build_webview_response(record, std::make_shared<webview::Environment>(), args, result).has_value());
    const auto response = args->response();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.reason);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers,
              std::string("X-A: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n") + kTransportConnectPolicy);
  }
  // A backend's error status is its answer, no failure of the transport.
  EXPECT_FALSE(transport_failed(record));
}

// A failure text never reaches the page. The page gets a fixed 502 plain-text answer, and the text
// goes to the record, where take_transport_failure_text returns it.
TEST(BuildWebviewResponse, FailureTextGivesTheErrorResponse) {
  TransportRecord record;
  auto args = event_args();
  ASSERT_TRUE(
      build_webview_response(record, std::make_shared<webview::Environment>(), args, fail("Fremdes lokales Ziel")).has_value());
  const auto response = args->response();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 502u);
  EXPECT_EQ(response->reason, "Local transport error");
  EXPECT_EQ(response->headers,
            std::string("Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n") + kTransportConnectPolicy);
  EXPECT_EQ(response->body, "Die lokale Verbindung zum gewählten Mandanten ist fehlgeschlagen. Bitte die App neu starten.");
  // The size is counted in bytes, so the umlaut counts as its two UTF-8 bytes.
  EXPECT_EQ(response->body.size(), 93u);
  EXPECT_TRUE(transport_failed(record));
  EXPECT_EQ(take_transport_failure_text(record), "Fremdes lokales Ziel");
}

// An environment whose response factory fails with the given code, or, for a success code,
// succeeds without a response object.
class RefusingEnvironment : public webview::Environment {
 public:
  explicit RefusingEnvironment(webview::HResult code) : code_(code) {}
  Result<std::shared_ptr<webview::WebResourceResponse>> create_web_resource_response(std::string, std::uint32_t,
                                                                                                  std::string,
                                                                                                  std::string) override {
    if (webview::failed(code_)) return fail_hresult(code_);
    // A null pointer inside a success, which build_webview_response must treat as an error.
    return std::shared_ptr<webview::WebResourceResponse>();
  }

 private:
  webview::HResult code_;
};

// Each refused creation comes back as an error, and in neither case is a response set on the
// event.
TEST(BuildWebviewResponse, RefusedResponseIsReportedWithItsCode) {
  TransportRecord record;
  auto args = event_args();
  const TransportResult ok_result = TransportResponse{"", "x", 200};
  auto refused = build_webview_response(record, std::make_shared<RefusingEnvironment>(webview::kEFail), args, ok_result);
  ASSERT_FALSE(refused.has_value());
  // The environment's HRESULT is passed through unchanged.
  EXPECT_EQ(refused.error().code, webview::kEFail);
  // A success without a response object is an error without a code.
  auto empty = build_webview_response(record, std::make_shared<RefusingEnvironment>(webview::kSOk), args, ok_result);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, 0);
  // The same args served both calls, so neither call set a response on it.
  EXPECT_EQ(args->response(), nullptr);
}

}  // namespace
}  // namespace belvanto
