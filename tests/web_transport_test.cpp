// The request transport end to end inside the process: the web-view fake raises requests
// as the engine does, the transport carries them to the stand-in backend as a real process,
// and the tests check what the backend logged and what the page was answered.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "backend_double_fixture.h"
#include "transport_fixture.h"
#include "support/helpers.h"
#include "support/ports.h"
#include "platform/host_addresses.h"
#include "web_transport/transport_failure.h"
#include "web_transport/webview_response.h"
#include "webview/shell_origin.h"

namespace belvanto::test {
namespace {

using webview::HttpHeader;

// The fixed text of every error answer the page gets.
const std::string kErrorBody = "Die lokale Verbindung zum gewählten Mandanten ist fehlgeschlagen. Bitte die App neu starten.";

// The double's request log keeps only object lines with "path". Other log lines are skipped, so
// counts cover requests only.
std::vector<nlohmann::json> logged_requests(const std::filesystem::path& log) {
  std::vector<nlohmann::json> out;
  for (auto& line : read_request_log(log)) {
    if (line.is_object() && line.contains("path")) out.push_back(std::move(line));
  }
  return out;
}

// Every value logged under a name, matched in any letter case. Logged headers are [name, value]
// pairs, so a header sent twice shows as two values.
std::vector<std::string> logged_header(const nlohmann::json& entry, std::string name) {
  std::vector<std::string> values;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& pair : entry["headers"]) {
    std::string logged = pair[0].get<std::string>();
    for (auto& c : logged) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (logged == name) values.push_back(pair[1].get<std::string>());
  }
  return values;
}

// Checks the transport's fixed 502 error answer. The ASSERT returns only from this helper; the
// test goes on.
void expect_error_response(const std::shared_ptr<webview::WebResourceResponse>& response, const std::string& what) {
  ASSERT_NE(response, nullptr) << what;
  EXPECT_EQ(response->status, 502u) << what;
  EXPECT_EQ(response->reason, "Local transport error") << what;
  EXPECT_EQ(response->headers,
            std::string("Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n") + kTransportConnectPolicy)
      << what;
  EXPECT_EQ(response->body, kErrorBody) << what;
}

class WebTransport : public ::testing::Test {
 protected:
  // A start that fails leaves running_ null, and the ASSERT then stops the test before a rig is
  // built.
  void SetUp() override {
    if (auto started = start_double(dir_)) running_ = std::make_unique<RunningDouble>(std::move(*started));
    ASSERT_NE(running_, nullptr);
    ASSERT_NE(running_->instance.port, 0);
    rig_ = std::make_unique<TransportRig>(running_->instance);
    ASSERT_TRUE(rig_->attached().has_value()) << rig_->attached().error().text;
  }
  void TearDown() override {
    // The rig goes first: its destructor ends and drains the transport's workers, before the
    // backend process is killed.
    rig_.reset();
    if (running_) running_->child.kill();
  }
  TransportRig& rig() { return *rig_; }
  std::uint16_t port() const { return running_->instance.port; }
  std::vector<nlohmann::json> received() { return logged_requests(running_->log); }

  // Declared first, so the directory outlives the backend and the rig that use it.
  TempDir dir_;
  std::unique_ptr<RunningDouble> running_;
  std::unique_ptr<TransportRig> rig_;
};

TEST_F(WebTransport, CarriesTheTokenTheCookiesAndIdentityEncodingButNoPageCredentials) {
  {
    // Cookies are set under the view's mutex because transport workers read them.
    std::lock_guard lock(rig().view().mutex);
    rig().view().cookies = {{"belvanto_session", "abc", "m1.belvanto-shell.invalid", "/", true, true, "Lax"},
                            {"b", "2=x", "", "/", false, false, ""}};
  }
  // The fragment in the URI must not reach the backend; the cookie lookup below must still see the
  // URI whole.
  const std::string uri = rig().origin() + "/sitzung?x=1#frag";
  // The page sends forged Host, token, Cookie and credential headers, hop and length headers, and
  // headers that must pass.
  const auto response = rig().answer(uri, "GET",
                                     {{"Host", "evil.example"},
                                      {"X-Belvanto-Instance-Token", "page-token"},
                                      {"x-belvanto-instance-token", "page-token-2"},
                                      {"Cookie", "forged=1"},
                                      {"Authorization", "Basic eA=="},
                                      {"Proxy-Authorization", "Basic eA=="},
                                      {"Accept-Encoding", "gzip, br"},
                                      {"Content-Length", "999"},
                                      {"Connection", "keep-alive"},
                                      {"Accept", "application/json"},
                                      {"X-Host", "kept"},
                                      {"Origin", rig().origin()},
                                      {"Referer", rig().origin() + "/rechnungen?a=1"},
                                      {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->body, "{\"session\":false}");
  EXPECT_EQ(header_values(response->headers, "Content-Type"), std::vector<std::string>{"application/json"});

  const auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  // The fragment is gone; the query is kept.
  EXPECT_EQ(r["path"], "/sitzung?x=1");
  // The backend accepted the transport's token, and exactly one token header arrived despite the
  // page's two.
  EXPECT_EQ(r["token_ok"], true);
  EXPECT_EQ(logged_header(r, "X-Belvanto-Instance-Token").size(), 1u);
  EXPECT_EQ(logged_header(r, "Accept-Encoding"), std::vector<std::string>{"identity"});
  // The Cookie line is built from the view's cookies as name=value joined by "; ". The page's
  // forged=1 is dropped, and "2=x" stays whole.
  EXPECT_EQ(logged_header(r, "Cookie"), std::vector<std::string>{"belvanto_session=abc; b=2=x"});
  // Host is the backend's loopback address and port, not the page's value.
  EXPECT_EQ(logged_header(r, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(port())});
  EXPECT_TRUE(logged_header(r, "Authorization").empty());
  EXPECT_TRUE(logged_header(r, "Proxy-Authorization").empty());
  EXPECT_EQ(logged_header(r, "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(logged_header(r, "X-Host"), std::vector<std::string>{"kept"});
  EXPECT_EQ(logged_header(r, "Origin"), std::vector<std::string>{rig().origin()});
  EXPECT_EQ(logged_header(r, "Referer"), std::vector<std::string>{rig().origin() + "/rechnungen?a=1"});
  EXPECT_EQ(logged_header(r, "Sec-Fetch-Site"), std::vector<std::string>{"same-origin"});
  EXPECT_EQ(logged_header(r, "User-Agent"), std::vector<std::string>{"Belvanto-local"});
  // The page's Content-Length: 999 does not give a body to a request that has none.
  EXPECT_EQ(r["body_bytes"], 0);
  // The cookie lookup asked for the full request address.
  std::lock_guard lock(rig().view().mutex);
  EXPECT_EQ(rig().view().cookie_lookups, std::vector<std::string>{uri});
}

TEST_F(WebTransport, NoCookiesNoCookieLine) {
  const auto response = rig().answer(rig().origin());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200u);
  const auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/");
  EXPECT_TRUE(logged_header(requests[0], "Cookie").empty());
  EXPECT_EQ(requests[0]["token_ok"], true);
}

// An upload's room in the budget goes back once the backend has the body (its answer's head has
// come), while the request and its bytes are still held: the answer's body never waits for room
// that its own upload holds.
TEST_F(WebTransport, AnUploadsRoomInTheBudgetGoesBackOnceTheBackendHasIt) {
  // 3 × 65536 + 5 = 196613 bytes.
  const std::string body(3 * 65536 + 5, 'b');
  // The request holds a lease on the record's body budget equal to its body, as a paused upload
  // would.
  auto lease = std::make_shared<ByteLease>(rig().record().body_budget.take(body.size()));
  ASSERT_EQ(rig().record().body_budget.held(), body.size());
  auto request = std::make_shared<webview::WebResourceRequest>(
      rig().origin() + "/upload", "POST", std::vector<webview::HttpHeader>{{"Content-Type", "application/octet-stream"}},
      body, webview::kSOk, lease);
  auto probe = rig().view().raise_request(request);
  ASSERT_TRUE(probe->wait(std::chrono::seconds(30)));
  ASSERT_NE(probe->response(), nullptr);
  EXPECT_EQ(probe->response()->status, 200u);
  // The upload's lease is back to zero once the answer is there, even though the request object
  // still holds it.
  EXPECT_EQ(lease->held(), 0u);
  // What the budget still holds is the answer's body, until the page has it.
  EXPECT_EQ(rig().record().body_budget.held(), probe->response()->body.size());
  const auto requests = received();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["body_bytes"], body.size());
}

TEST_F(WebTransport, BodiesArriveByteForByte) {
  std::string every_byte;
  // The 256 bytes from 0 to 255, to show no byte value is changed or dropped.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  std::string large;
  // 3 × 65536 + 17 = 196625 bytes of the pattern (i × 7919) mod 251.
  for (std::size_t i = 0; i < 3 * 65536 + 17; ++i) large.push_back(static_cast<char>((i * 7919) % 251));
  const std::string multipart =
      "--x\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      every_byte + "\r\n--x--\r\n";
  struct BodyCase {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };
  const BodyCase cases[] = {
      {"POST", "/formular", "application/x-www-form-urlencoded", "name=M%C3%BCller&betrag=12%2C50&leer="},
      {"POST", "/upload", "application/octet-stream", every_byte},
      {"PUT", "/upload", "application/octet-stream", large},
      {"POST", "/upload", "multipart/form-data; boundary=x", multipart},
      {"POST", "/upload", "text/plain", ""},
  };
  for (const auto& c : cases) {
    // The log count before the case, so this case's two entries can be found.
    const auto before = received().size();
    const auto transported = rig().answer(rig().origin() + c.path, c.method, {{"Content-Type", c.content_type}}, c.body);
    ASSERT_NE(transported, nullptr) << c.path;
    EXPECT_LT(transported->status, 500u) << c.path;
    // The same bytes sent straight to the backend give the reference digest.
    static_cast<void>(raw_exchange(port(), post_request(c.path, c.body, c.content_type)));
    const auto requests = received();
    // The request through the transport is logged first, the direct one second.
    ASSERT_EQ(requests.size(), before + 2) << c.path;
    const auto& through = requests[before];
    const auto& direct = requests[before + 1];
    EXPECT_EQ(through["method"], c.method);
    EXPECT_EQ(through["body_bytes"], c.body.size()) << c.path;
    EXPECT_EQ(through["body_sha256"], direct["body_sha256"]) << c.path;
    // The transport sets Content-Length to the byte count, "0" for the empty body.
    EXPECT_EQ(logged_header(through, "Content-Length"), std::vector<std::string>{std::to_string(c.body.size())}) << c.path;
    EXPECT_EQ(logged_header(through, "Content-Type"), std::vector<std::string>{c.content_type}) << c.path;
  }
}

TEST_F(WebTransport, RedirectsToTheBackendComeBackOnTheAppOrigin) {
  struct RedirectCase {
    std::string path;
    std::uint32_t status;
    std::string location;
  };
  // Each redirect case pairs the path with the status and the Location the page must see.
  const RedirectCase cases[] = {
      {"/umleitung/eigen", 302, rig().origin() + "/ziel"},
      {"/umleitung/relativ", 302, "/ziel"},
      {"/umleitung/extern", 302, "https://example.org/"},
      {"/logout", 303, "/"},
  };
  for (const auto& c : cases) {
    const auto response = rig().answer(rig().origin() + c.path);
    ASSERT_NE(response, nullptr) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->reason, "OK") << c.path;
    EXPECT_EQ(header_values(response->headers, "Location"), std::vector<std::string>{c.location}) << c.path;
  }
  // Exactly one request per redirect: the transport follows none of them itself.
  EXPECT_EQ(received().size(), std::size(cases));
  // A fifth request, made after the count: logout's Set-Cookie must pass through with its HttpOnly
  // flag.
  const auto logout = rig().answer(rig().origin() + "/logout");
  ASSERT_NE(logout, nullptr);
  const auto cookies = header_values(logout->headers, "Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("belvanto_session=")) << cookies[0];
  EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos);
}

TEST_F(WebTransport, BackendErrorStatusKeepsItsBodyWithTheTransportReason) {
  const auto response = rig().answer(rig().origin() + "/gibt-es-nicht");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 404u);
  EXPECT_EQ(response->reason, "Local transport error");
  EXPECT_NE(response->body.find("Diese Seite gibt es nicht."), std::string::npos);
  // The Content-Length the page sees matches the body it gets.
  EXPECT_EQ(header_values(response->headers, "Content-Length"), std::vector<std::string>{std::to_string(response->body.size())});
}

TEST_F(WebTransport, LargeAndConcurrentAnswersArriveWhole) {
  std::vector<std::pair<std::size_t, std::shared_ptr<RequestProbe>>> probes;
  // All eight requests are raised before any is waited for, so they run at once. The sizes lie on
  // both sides of 65536, and one is 5000000.
  for (const std::size_t bytes : {0u, 1u, 65535u, 65536u, 65537u, 5000000u, 12345u, 777u}) {
    probes.emplace_back(bytes, rig().raise(rig().origin() + "/bench/body?bytes=" + std::to_string(bytes)));
  }
  for (auto& [bytes, probe] : probes) {
    ASSERT_TRUE(probe->wait(std::chrono::seconds(30))) << bytes;
    const auto response = probe->response();
    ASSERT_NE(response, nullptr) << bytes;
    EXPECT_EQ(response->status, 200u);
    ASSERT_EQ(response->body.size(), bytes);
    // Every 4099th byte is checked against the pattern 'a' + i mod 26.
    for (std::size_t i = 0; i < bytes; i += 4099) ASSERT_EQ(response->body[i], static_cast<char>('a' + i % 26)) << bytes;
  }
  // One backend request per probe: none was retried or doubled.
  EXPECT_EQ(received().size(), probes.size());
}

TEST_F(WebTransport, LoopbackTargetsAndOtherShellHostsAreRefusedAndNeverForwarded) {
  const std::string label(webview::kShellDomain);
  // Loopback in numeric, mapped and expanded forms, localhost names, other shell hosts, and the
  // app origin with another port, over http, or under a longer host name. Every one gets the error
  // answer.
  const std::string refused[] = {
      "http://127.0.0.1:" + std::to_string(port()) + "/sitzung",
      "http://localhost:" + std::to_string(port()) + "/",
      "https://[::1]:8080/x",
      "http://localhost:5173/",
      "https://other." + label + ".invalid/",
      "https://app." + label + ".invalid/index.html",
      rig().origin() + ":8443/",
      "http://m1." + label + ".invalid/sitzung",
      "https://m1x." + label + ".invalid/",
      "http://127.0.0.2:" + std::to_string(port()) + "/sitzung",
      "http://127.1:" + std::to_string(port()) + "/sitzung",
      "http://0.0.0.0:" + std::to_string(port()) + "/sitzung",
      "http://2130706433:" + std::to_string(port()) + "/",
      "http://[::ffff:7f00:1]:" + std::to_string(port()) + "/sitzung",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://x.localhost:" + std::to_string(port()) + "/sitzung",
  };
  for (const auto& uri : refused) {
    auto probe = rig().raise(uri);
    ASSERT_TRUE(probe->wait()) << uri;
    expect_error_response(probe->response(), uri);
    // The handler succeeded: a refusal is an answer, not a handler failure.
    EXPECT_EQ(probe->handler_result, webview::kSOk) << uri;
  }
  // Left to the web view: no answer of the shell.
  const std::string left_alone[] = {"https://example.org/", "about:blank", "data:text/plain,x", rig().origin() + ".x/"};
  for (const auto& uri : left_alone) {
    auto probe = rig().raise(uri);
    ASSERT_TRUE(probe->wait()) << uri;
    EXPECT_EQ(probe->response(), nullptr) << uri;
  }
  // Nothing here reached the backend, and no cookie lookup was made for any of them.
  EXPECT_TRUE(received().empty());
  std::lock_guard lock(rig().view().mutex);
  EXPECT_TRUE(rig().view().cookie_lookups.empty());
}

// Names and addresses that lead to this machine however they are written: the machine's own
// host name (which the hosts file maps to a loopback address) and the addresses of its network
// interfaces are refused like "localhost"; a name that leads elsewhere or nowhere, and an
// address of another machine, go on to the network.
TEST_F(WebTransport, NamesAndAddressesThatLeadToThisMachineAreRefused) {
  const std::string name = platform::this_host_name();
  // The test needs the host name to resolve; otherwise it stops here.
  ASSERT_FALSE(platform::resolve_host_name(name).empty()) << "'" << name << "' does not resolve on this machine";
  std::vector<std::string> refused = {
      "https://" + name + ":" + std::to_string(port()) + "/sitzung",
      "http://" + name + "./",
      "https://" + name + ":8443/bild.png",
  };
  for (const auto& address : platform::interface_addresses()) {
    // Only IPv4 interface addresses are turned into URIs.
    if (address.ipv6) continue;
    const std::uint32_t v4 = address.ipv4;
    const std::string dotted = std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." +
                               std::to_string((v4 >> 8) & 0xFF) + "." + std::to_string(v4 & 0xFF);
    refused.push_back("http://" + dotted + ":" + std::to_string(port()) + "/");
    // The same address in IPv4-mapped IPv6 form is refused as well.
    refused.push_back("https://[::ffff:" + dotted + "]/");
  }
  for (const auto& uri : refused) {
    auto probe = rig().raise(uri);
    ASSERT_TRUE(probe->wait(std::chrono::seconds(30))) << uri;
    expect_error_response(probe->response(), uri);
    EXPECT_EQ(probe->handler_result, webview::kSOk) << uri;
  }
  // A name that does not resolve and addresses of another machine are left to the web view.
  const std::string left_alone[] = {"https://niemand.invalid/", "http://198.51.100.7/", "https://[2001:db8::7]/"};
  for (const auto& uri : left_alone) {
    auto probe = rig().raise(uri);
    ASSERT_TRUE(probe->wait(std::chrono::seconds(30))) << uri;
    EXPECT_EQ(probe->response(), nullptr) << uri;
  }
  EXPECT_TRUE(received().empty());
}

TEST_F(WebTransport, ForeignOriginsAndCrossSiteRequestsAreRefused) {
  struct HeaderCase {
    std::vector<HttpHeader> headers;
    bool forwarded;
  };
  // Null or foreign Origin, a Referer from another tenant or port, lower-case cross-site, and CR,
  // LF or NUL in a header's name or value are refused. "Cross-Site" in mixed case is forwarded, so
  // that comparison is case-sensitive.
  const HeaderCase cases[] = {
      {{{"Origin", "null"}}, false},
      {{{"Origin", "https://example.org"}}, false},
      {{{"Referer", "https://m2.belvanto-shell.invalid/"}}, false},
      {{{"REFERER", rig().origin() + ":1/"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"X-A", "a\nb"}}, false},
      {{{"X-A\r", "b"}}, false},
      {{{"X-A", std::string("a\0b", 3)}}, false},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"origin", rig().origin()}}, true},
      {{{"Cookie", "a=\nb"}}, true},  // dropped headers are not looked at
  };
  // After each case the log must hold exactly the forwarded count, so a refused request never
  // reaches the backend.
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    const auto response = rig().answer(rig().origin() + "/sitzung", "GET", c.headers);
    // Each case has one header, which names the case in failure messages.
    const std::string what = c.headers[0].name + ": " + c.headers[0].value;
    if (c.forwarded) {
      ++forwarded;
      ASSERT_NE(response, nullptr) << what;
      EXPECT_EQ(response->status, 200u) << what;
    } else {
      expect_error_response(response, what);
    }
    EXPECT_EQ(received().size(), forwarded) << what;
  }
}

TEST_F(WebTransport, FailedCookieLookupsAnswerWithTheErrorResponse) {
  struct CookieCase {
    webview::HResult start_failure;
    webview::HResult failure;
    std::vector<webview::Cookie> cookies;
  };
  const auto cookie = [](std::string name, std::string value) {
    webview::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
  };
  // Failures at the start and at the completion of the lookup, and cookies with LF, CR or NUL in a
  // name or value, each give the error answer.
  const CookieCase cases[] = {
      {webview::kEFail, webview::kSOk, {}},
      {webview::kSOk, webview::hresult(0x80070005u), {}},
      {webview::kSOk, webview::kSOk, {cookie("a", "1\n2")}},
      {webview::kSOk, webview::kSOk, {cookie("ok", "1"), cookie("b\r", "2")}},
      {webview::kSOk, webview::kSOk, {cookie(std::string("c\0", 2), "3")}},
  };
  // Each case replaces the previous one's settings, including its cookies.
  for (const auto& c : cases) {
    {
      std::lock_guard lock(rig().view().mutex);
      rig().view().cookie_start_failure = c.start_failure;
      rig().view().cookie_failure = c.failure;
      rig().view().cookies = c.cookies;
    }
    expect_error_response(rig().answer(rig().origin() + "/sitzung"), "cookie case");
  }
  EXPECT_TRUE(received().empty());
  // These failures mark the shared record as failed.
  EXPECT_TRUE(transport_failed(rig().record()));
}

// A lookup refused because the request's page went (the web view closed before it began, or
// the lookup aborted with its page) answers the request as any refusal, but it is no failure of
// the transport: the record stays clean.
TEST_F(WebTransport, CookieLookupsThatGoWithTheirPageAreNoTransportFailure) {
  // An invalid state at the start, and an abort at completion, stand for the page going away.
  const std::pair<webview::HResult, webview::HResult> cases[] = {
      {webview::kEInvalidState, webview::kSOk},
      {webview::kSOk, webview::kEAbort},
  };
  for (const auto& [start_failure, failure] : cases) {
    {
      std::lock_guard lock(rig().view().mutex);
      rig().view().cookie_start_failure = start_failure;
      rig().view().cookie_failure = failure;
    }
    expect_error_response(rig().answer(rig().origin() + "/sitzung"), "page gone");
  }
  EXPECT_TRUE(received().empty());
  // Unlike the cases above, these leave the record unmarked.
  EXPECT_FALSE(transport_failed(rig().record()));
}

TEST_F(WebTransport, UnreadableRequestsAreAnsweredAtOnce) {
  class BrokenBody : public webview::WebResourceRequest {
   public:
    using WebResourceRequest::WebResourceRequest;
    // The body stream gives "partial" with a failing code, so the body can never be read whole.
    Result<std::shared_ptr<webview::ContentStream>> content() override {
      return std::make_shared<webview::ContentStream>("partial", webview::kEFail);
    }
  };
  auto probe = rig().view().raise_request(
      std::make_shared<BrokenBody>(rig().origin() + "/upload", "POST", std::vector<HttpHeader>{}, std::string("x")));
  ASSERT_TRUE(probe->wait());
  expect_error_response(probe->response(), "broken body");
  // A backslash in the path is refused before anything is sent.
  expect_error_response(rig().answer(rig().origin() + "/a\\b"), "backslash");
  EXPECT_TRUE(received().empty());
}

// The helper's output with the line ends of a Windows console written as LF.
std::string without_cr(std::string text) {
  // Removes every CR, wherever it is.
  std::erase(text, '\r');
  return text;
}

TEST(WebTransportBackendGone, RefusedConnectionGivesTheErrorResponse) {
  // Nothing answers on this port, so the connection fails and the page gets the error answer.
  const std::uint16_t dead_port = reserved_port();
  ASSERT_NE(dead_port, 0);
  TransportRig rig(test_instance(dead_port));
  ASSERT_TRUE(rig.attached().has_value());
  expect_error_response(rig.answer(rig.origin() + "/"), "refused");
}

// A page never receives an answer whose end is in doubt: it gets the transport's error answer.
TEST(WebTransportAnswerLength, AnswersWithoutOneLengthGiveTheErrorResponse) {
  // Two Content-Length values that differ are refused on every platform. A body longer than its
  // length is refused only where the client reads past it.
  const std::string refused[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n123456789",
#ifndef _WIN32
      // WinHTTP stops at the Content-Length and never shows what follows; libcurl reads on.
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n123456789",
#endif
  };
  for (const auto& answer : refused) {
    // A fresh home per case serves as the instance root.
    TempDir home;
    ScriptedServer backend(answer);
    TransportRig rig(test_instance(backend.port(), platform::path_to_utf8(home.path())));
    ASSERT_TRUE(rig.attached().has_value());
    expect_error_response(rig.answer(rig.origin() + "/"), answer);
  }
  TempDir home;
  // Two equal lengths are taken and come back as a single "5".
  ScriptedServer backend("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n12345");
  TransportRig rig(test_instance(backend.port(), platform::path_to_utf8(home.path())));
  ASSERT_TRUE(rig.attached().has_value());
  const auto taken = rig.answer(rig.origin() + "/");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->status, 200u);
  EXPECT_EQ(header_values(taken->headers, "Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(taken->body, "12345");
}

// Two tenants' transports writing into one record, as the windows of one application do. args:
// the home of a backend that answers 404 and its port, the home of a second tenant and a
// closed port.
BELVANTO_TEST_HELPER(transport_failure_log) {
  // Both rigs write into this one record, so only its first failure is kept.
  TransportRecord record;
  std::printf("fresh failed=%d text=%s\n", transport_failed(record) ? 1 : 0, take_transport_failure_text(record).c_str());
  // The arguments are the first home, the 404 backend's port, the second home and a closed port.
  TransportRig first(test_instance(static_cast<std::uint16_t>(std::stoi(args.at(1))), args.at(0)), &record);
  TransportRig second(test_instance(static_cast<std::uint16_t>(std::stoi(args.at(3))), args.at(2)), &record);
  // Exit code 3 tells the parent that an attach failed.
  if (!first.attached() || !second.attached()) return 3;
  const auto not_found = first.answer(first.origin() + "/gibt-es-nicht");
  std::printf("404 status=%u failed=%d\n", not_found ? not_found->status : 0u, transport_failed(record) ? 1 : 0);
  const auto refused = second.answer(second.origin() + "/");
  // A refused foreign target is a second failure, after the closed port.
  const auto foreign = second.answer("http://localhost:1/");
  std::printf("refused=%u foreign=%u failed=%d text=%s\n", refused ? refused->status : 0u, foreign ? foreign->status : 0u,
              transport_failed(record) ? 1 : 0, take_transport_failure_text(record).c_str());
  return 0;
}

TEST(WebTransportFailureLog, OnlyTheFirstFailureOfTheProcessGoesToTheFirstTenantsLog) {
  TempDir dir;
  ScriptedServer backend("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnein");
  const std::string first_home = platform::path_to_utf8(dir / "first");
  const std::string second_home = platform::path_to_utf8(dir / "second");
  // Runs in a child process so the record and its log start fresh.
  Child helper = Child::helper("transport_failure_log",
                               {first_home, std::to_string(backend.port()), second_home, std::to_string(reserved_port())});
  const auto code = helper.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(*code, 0) << helper.errors();
#ifdef _WIN32
  // The failure text that the refused connection leaves, which differs by platform.
  const std::string refused_text = "WinHttpSendRequest: Win32 12029";
#else
  const std::string refused_text = "curl_easy_perform: Win32 12029";
#endif
  const std::string out = without_cr(helper.output());
  // A fresh record is not failed, and its text is "Transportfehler ohne Detail".
  EXPECT_NE(out.find("fresh failed=0 text=Transportfehler ohne Detail\n"), std::string::npos) << out;
  // A backend error status is no transport failure.
  EXPECT_NE(out.find("404 status=404 failed=0\n"), std::string::npos) << out;
  // Both requests got 502, and the text kept is the closed port's, the earlier failure.
  EXPECT_NE(out.find("refused=502 foreign=502 failed=1 text=" + refused_text + "\n"), std::string::npos) << out;
  // The log belongs to the tenant of the first attach, and holds the first failure only.
  EXPECT_EQ(read_file(dir / "first" / "Logs" / "desktop-startup.log"), "Mandantenvermittlung: " + refused_text + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "second" / "Logs"));
}

BELVANTO_TEST_HELPER(transport_failure_without_root) {
  TransportRecord record;
  // Two failures before any attach has set a log root.
  log_transport_failure(record, "Erster Fehler");
  log_transport_failure(record, "Zweiter Fehler");
  std::printf("failed=%d text=%s\n", transport_failed(record) ? 1 : 0, take_transport_failure_text(record).c_str());
  bool has_root = false;
  {
    // log_root is read under the record's mutex.
    std::lock_guard lock(record.mutex);
    has_root = record.log_root.has_value();
  }
  // Taking the text again gives the same first failure, so taking it does not clear it.
  std::printf("again=%s root=%d\n", take_transport_failure_text(record).c_str(), has_root ? 1 : 0);
  return 0;
}

TEST(WebTransportFailureLog, FailureBeforeAnyAttachIsHeldWithoutAFile) {
  Child helper = Child::helper("transport_failure_without_root");
  const auto code = helper.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(*code, 0) << helper.errors();
  // The first failure is kept, no log root was set, and the process ran to its end.
  EXPECT_EQ(without_cr(helper.output()), "failed=1 text=Erster Fehler\nagain=Erster Fehler root=0\n");
}

}  // namespace
}  // namespace belvanto::test
