// Attaching the request transport to a window's web view, reading a request for the backend,
// and answering deferred requests on the UI thread, against the in-process web-view fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/helpers.h"
#include "transport_fixture.h"
#include "web_transport/pending_requests.h"
#include "web_transport/transport_failure.h"
#include "web_transport/webview_response.h"

namespace belvanto::test {
namespace {

using namespace std::chrono_literals;
using webview::HttpHeader;

// Tests the web transport. attach_web_transport installs a filter and a request handler on a
// window's web view through the UI thread. read_webview_request turns a web-view request into
// method, path, header block and body for the backend, checking the origin and the body limit.
// complete_webview_request answers requests registered as pending on the UI thread. Tests post
// work to FakeApplication's UI thread and carry results back through promises, and kToken is the
// token expected in the instance header for test_instance(9).
const std::string kToken = "Tok3n_for-the-stand-in-backend_0123456789ab";

// Uses EXPECT rather than ASSERT because gtest's ASSERT can only be used in functions that return
// void.
std::shared_ptr<FakeWebWindow> main_window(FakeApplication& app) {
  webview::WindowTemplate tpl;
  tpl.label = "main";
  EXPECT_TRUE(app.build_window(tpl, {}).has_value());
  return app.window("main");
}

// From a thread other than the UI thread, the call installs one "*" filter and one handler. A
// second attach on the UI thread is not deduplicated: it adds a second handler.
TEST(AttachWebTransport, InstallsOneFilterAndHandlerFromAnyThread) {
  TransportRecord record;
  FakeApplication app;
  auto window = main_window(app);
  ASSERT_TRUE(attach_web_transport(app, record, *window, test_instance(1)).has_value());
  {
    std::lock_guard lock(window->webview()->mutex);
    EXPECT_EQ(window->webview()->filters, std::vector<std::string>{"*"});
    EXPECT_EQ(window->webview()->handlers.size(), 1u);
  }
  // On the UI thread the step runs inside the call.
  std::promise<std::pair<bool, std::size_t>> seen;
  app.post_to_ui([&] {
    const bool attached = attach_web_transport(app, record, *window, test_instance(1)).has_value();
    std::lock_guard lock(window->webview()->mutex);
    seen.set_value({attached, window->webview()->handlers.size()});
  });
  // This blocks until the posted task has run on the UI thread.
  const auto [attached, handlers] = seen.get_future().get();
  EXPECT_TRUE(attached);
  EXPECT_EQ(handlers, 2u);
}

TEST(AttachWebTransport, BusyUiThreadTimesOutButTheStepStillInstalls) {
  TransportRecord record;
  FakeApplication app;
  auto window = main_window(app);
  std::promise<void> release;
  auto released = release.get_future().share();
  // This task occupies the UI thread until release is set, so the attach below cannot run in time.
  app.post_to_ui([released] { released.wait(); });
  // The 200 ms timeout gives up waiting, but the install step stays queued on the UI thread.
  const auto attached = attach_web_transport(app, record, *window, test_instance(1), 200ms);
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().text, "WebView antwortet nicht");
  release.set_value();
  // drain runs the queued step, which installs the filter and handler after the caller has already
  // seen the timeout.
  app.drain();
  std::lock_guard lock(window->webview()->mutex);
  EXPECT_EQ(window->webview()->filters, std::vector<std::string>{"*"});
  EXPECT_EQ(window->webview()->handlers.size(), 1u);
}

// A destroyed window reports the web view as unreachable. A failing environment surfaces with the
// install label and its HRESULT in hex, and no handler is left behind.
TEST(AttachWebTransport, WindowGoneOrWebViewRefusing) {
  TransportRecord record;
  FakeApplication app;
  auto window = main_window(app);
  webview::WindowTemplate tpl;
  tpl.label = "popup";
  ASSERT_TRUE(app.build_window(tpl, {}).has_value());
  auto popup = app.window("popup");
  ASSERT_TRUE(window->destroy().has_value());
  app.drain();  // carried out on the UI thread
  const auto gone = attach_web_transport(app, record, *window, test_instance(1));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "WebView nicht erreichbar");

  {
    std::lock_guard lock(popup->webview()->mutex);
    popup->webview()->environment_failure = webview::hresult(0x80070005u);
  }
  const auto refused = attach_web_transport(app, record, *popup, test_instance(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "WebView.Transport.Install: HRESULT 0x80070005");
  std::lock_guard lock(popup->webview()->mutex);
  EXPECT_TRUE(popup->webview()->handlers.empty());
}

// A request whose calls can be made to fail one by one.
class ScriptedRequest : public webview::WebResourceRequest {
 public:
  using WebResourceRequest::WebResourceRequest;
  // Each *_failure starts at S_OK, which passes that call to the base request; setting a failed
  // HRESULT makes that call return it.
  webview::HResult method_failure = webview::kSOk;
  webview::HResult headers_failure = webview::kSOk;
  webview::HResult iterator_failure = webview::kSOk;
  webview::HResult content_failure = webview::kSOk;
  bool null_content = false;

  Result<std::string> method() override {
    if (webview::failed(method_failure)) return fail_hresult(method_failure);
    return WebResourceRequest::method();
  }
  Result<std::shared_ptr<webview::HttpRequestHeaders>> headers() override {
    if (webview::failed(headers_failure)) return fail_hresult(headers_failure);
    // An iterator failure lets headers() succeed but hands back a header collection whose
    // get_iterator fails, so the failure shows up only during iteration.
    if (!webview::failed(iterator_failure)) return WebResourceRequest::headers();
    class Broken : public webview::HttpRequestHeaders {
     public:
      Broken(webview::HResult code) : HttpRequestHeaders({}), code_(code) {}
      Result<std::shared_ptr<webview::HeaderIterator>> get_iterator() override { return fail_hresult(code_); }
      webview::HResult code_;
    };
    return std::make_shared<Broken>(iterator_failure);
  }
  Result<std::shared_ptr<webview::ContentStream>> content() override {
    if (webview::failed(content_failure)) return fail_hresult(content_failure);
    // Returns success with a null stream, unlike a failed HRESULT.
    if (null_content) return std::shared_ptr<webview::ContentStream>();
    return WebResourceRequest::content();
  }
};

// A stream of n bytes made on the fly, so that no copy of the whole body exists before it
// is read.
class GeneratedStream : public webview::ContentStream {
 public:
  // The base stream is built empty, and left_ counts the bytes still to produce.
  explicit GeneratedStream(std::size_t total) : ContentStream(""), left_(total) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // Reads never exceed the request or the remainder, so once left_ reaches 0 every read returns
    // 0, which ends the body.
    const std::size_t n = std::min(size, left_);
    std::memset(buffer, 'z', n);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

// A POST with no headers whose content() hands out a new generated stream on every call, so bodies
// around the limit never sit in memory before they are read.
class LargeRequest : public webview::WebResourceRequest {
 public:
  LargeRequest(std::string uri, std::size_t bytes) : WebResourceRequest(std::move(uri), "POST", {}, std::nullopt), bytes_(bytes) {}
  Result<std::shared_ptr<webview::ContentStream>> content() override {
    return std::make_shared<GeneratedStream>(bytes_);
  }

 private:
  std::size_t bytes_;
};

// Host, Cookie, Content-Length, Transfer-Encoding and the page's own instance-token header are
// dropped, matched without regard to case. Other headers keep their order and duplicates, and
// X-Host is not caught by the Host match. Accept-Encoding: identity and the instance's token are
// appended, the fragment is cut from the path while the query stays, and the body keeps its NUL
// byte.
TEST(ReadWebviewRequest, BuildsPathHeaderBlockAndBody) {
  const std::string origin = tenant_app_origin("M1");
  ScriptedRequest request(origin + "/formular?a=1#x", "POST",
                          {{"HOST", "x"},
                           {"Cookie", "a=1"},
                           {"content-length", "3"},
                           {"Transfer-Encoding", "chunked"},
                           {"X-Belvanto-Instance-Token", "page"},
                           {"Content-Type", "text/plain"},
                           {"X-Host", "kept"},
                           {"X-Twice", "1"},
                           {"X-Twice", "2"},
                           {"Referer", origin}},
                          std::string("a\0b", 3));
  const auto read = read_webview_request(request, origin + "/formular?a=1#x", test_instance(9));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->method, "POST");
  EXPECT_EQ(read->path, "/formular?a=1");
  EXPECT_EQ(read->headers, "Content-Type: text/plain\r\nX-Host: kept\r\nX-Twice: 1\r\nX-Twice: 2\r\nReferer: " + origin +
                               "\r\nAccept-Encoding: identity\r\nX-Belvanto-Instance-Token: " + kToken + "\r\n");
  EXPECT_EQ(read->body_bytes(), std::string("a\0b", 3));
}

// A body the web view holds in memory reaches the backend from where it is: the transport
// shares it instead of holding a copy. A stream that must be read is read whole.
TEST(ReadWebviewRequest, AnUploadInMemoryIsSharedNotCopied) {
  const std::string origin = tenant_app_origin("M1");
  // The room the body holds in the budget goes with it.
  ByteBudget budget(4 << 20);
  auto lease = std::make_shared<ByteLease>(budget.take(1 << 20));
  webview::WebResourceRequest request(origin + "/upload", "POST", {}, std::string(1 << 20, 'u'), webview::kSOk, lease);
  const auto stream = request.content();
  ASSERT_TRUE(stream.has_value() && *stream);
  // shared_bytes is non-null only for a fresh stream over the request's in-memory body.
  const auto shared = (*stream)->shared_bytes();
  ASSERT_NE(shared, nullptr);
  // A stream of its own bytes, or one read from already, is read into the body.
  webview::ContentStream own(std::string("abc"));
  EXPECT_EQ(own.shared_bytes(), nullptr);
  auto partly = request.content();
  char first = 0;
  // Once a byte has been read from this stream, it no longer offers its bytes for sharing.
  ASSERT_TRUE((*partly)->read(&first, 1).has_value());
  EXPECT_EQ((*partly)->shared_bytes(), nullptr);
  // The read still shares the body, so read_webview_request takes its own fresh stream from
  // content().
  const auto read = read_webview_request(request, origin + "/upload", test_instance(9));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // Equal data pointers prove the body is the same buffer, not a copy.
  EXPECT_EQ(read->body_bytes().data(), shared->data());
  EXPECT_EQ(read->body_bytes().size(), std::size_t{1} << 20);
  // The bytes live in the shared buffer, so body stays empty and body_bytes() yields the shared
  // bytes.
  EXPECT_TRUE(read->body.empty());
  EXPECT_EQ(read->body_lease, lease);
  // The lease travels with the body, so the budget holds 1 MiB and no second reservation was made
  // for a copy.
  EXPECT_EQ(budget.held(), std::size_t{1} << 20);
  // From here the transport holds the bytes, and the request none: they go once the backend
  // has them, whatever keeps the request.
  const auto after = request.content();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, nullptr);
}

struct FailureCase {
  std::string name;
  std::function<void(ScriptedRequest&)> arrange;
  std::string error;
};

// A request that says "null" for its origin, or that is cross-site, is the tenant's only when
// the engine names the document that made it as one of the tenant's own pages running under an
// opaque origin (a frame the tenant's page sandboxed); any other origin fails as before.
TEST(ReadWebviewRequest, AnOpaqueOriginIsTheTenantsOnlyForADocumentOfItsOwnAddress) {
  const std::string origin = tenant_app_origin("M1");
  struct Case {
    const char* name;
    std::string opaque_initiator;
    std::vector<HttpHeader> headers;
    const char* failure;  // nullptr: taken
  };
  // With the tenant's own opaque document, a null or absent Origin and a cross-site fetch are
  // accepted, but a foreign Origin or Referer is still refused. Without such a document, a null
  // Origin gives the foreign-origin text and a cross-site fetch gives the cross-tenant text.
  const std::vector<Case> cases = {
      {"own sandboxed page, null origin", origin + "/rahmen", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, nullptr},
      {"own sandboxed page, no origin", origin + "/rahmen", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", origin + "/"}}, nullptr},
      {"own sandboxed page, foreign origin", origin + "/rahmen", {{"Origin", "https://example.org"}}, kForeignRequestOrigin},
      {"own sandboxed page, foreign referer", origin + "/rahmen", {{"Origin", "null"}, {"Referer", "https://example.org/"}},
       kForeignRequestOrigin},
      {"no document named, null origin", "", {{"Origin", "null"}}, kForeignRequestOrigin},
      {"no document named, cross-site", "", {{"Sec-Fetch-Site", "cross-site"}}, kCrossTenantRequest},
      {"data: document, null origin", "data:text/html,x", {{"Origin", "null"}}, kForeignRequestOrigin},
      {"srcdoc document, cross-site", "about:srcdoc", {{"Sec-Fetch-Site", "cross-site"}}, kCrossTenantRequest},
      {"another tenant's page", tenant_app_origin("M2") + "/", {{"Origin", "null"}}, kForeignRequestOrigin},
      {"a foreign site's page", "https://example.org/", {{"Sec-Fetch-Site", "cross-site"}}, kCrossTenantRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webview::WebResourceRequest request(origin + "/daten", "GET", c.headers, std::nullopt);
    request.set_opaque_initiator(c.opaque_initiator);
    // The check is true exactly when the named document lies under the tenant origin followed by
    // '/', so another tenant's page, a data: document and about:srcdoc all fail it.
    EXPECT_EQ(made_by_own_opaque_document(request, test_instance(9)), c.opaque_initiator.starts_with(origin + "/"));
    const auto read = read_webview_request(request, origin + "/daten", test_instance(9));
    if (c.failure == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      // The page's headers go on as they are: the backend sees the opaque origin.
      for (const auto& header : c.headers) EXPECT_NE(read->headers.find(header.name + ": " + header.value + "\r\n"), std::string::npos);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.failure);
    }
  }
}

// Each failing call has its own text with its HRESULT in hex, and an iterator failure is reported
// as missing headers, like a failed headers() call.
TEST(ReadWebviewRequest, FailingCallsAreNamed) {
  const std::string origin = tenant_app_origin("M1");
  const FailureCase cases[] = {
      {"method", [](ScriptedRequest& r) { r.method_failure = webview::kEFail; }, "Anfragemethode fehlt: HRESULT 0x80004005"},
      {"headers", [](ScriptedRequest& r) { r.headers_failure = webview::kEFail; }, "Anfrageheader fehlen: HRESULT 0x80004005"},
      {"iterator", [](ScriptedRequest& r) { r.iterator_failure = webview::kEAbort; }, "Anfrageheader fehlen: HRESULT 0x80004004"},
      {"content", [](ScriptedRequest& r) { r.content_failure = webview::kEFail; }, "WebView.Request.Content: HRESULT 0x80004005"},
  };
  for (const auto& c : cases) {
    ScriptedRequest request(origin + "/", "GET", {}, std::string("x"));
    c.arrange(request);
    const auto read = read_webview_request(request, origin + "/", test_instance(9));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().text, c.error) << c.name;
  }
  // No content stream (E_POINTER or none at all) is an empty body.
  for (const bool e_pointer : {true, false}) {
    ScriptedRequest request(origin + "/", "GET", {}, std::string("x"));
    if (e_pointer) request.content_failure = webview::kEPointer;
    else request.null_content = true;
    const auto read = read_webview_request(request, origin + "/", test_instance(9));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->body.empty());
  }
  // The last argument makes reading the stream fail, which is reported as unreadable content and
  // differs from a failure to get the stream.
  webview::WebResourceRequest unreadable(origin + "/", "POST", {}, std::string("abc"), webview::kEFail);
  const auto read = read_webview_request(unreadable, origin + "/", test_instance(9));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "Anfrageinhalt unlesbar: HRESULT 0x80004005");
  webview::WebResourceRequest foreign("https://m2.belvanto-shell.invalid/", "GET", {}, std::nullopt);
  // A URI under another tenant's origin is refused as a foreign tenant address.
  EXPECT_EQ(read_webview_request(foreign, "https://m2.belvanto-shell.invalid/", test_instance(9)).error().text, "Fremde Mandantenadresse");
}

TEST(ReadWebviewRequest, BodyLimitIsTwoHundredFiftySixMebibytes) {
  const std::string uri = tenant_app_origin("M1") + "/upload";
  {
    // A body of exactly the limit is read into body, because a generated stream offers no shared
    // bytes; one byte more is refused.
    LargeRequest exact(uri, kMaxTransportBody);
    const auto read = read_webview_request(exact, uri, test_instance(9));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->body.size(), kMaxTransportBody);
  }
  LargeRequest over(uri, kMaxTransportBody + 1);
  const auto read = read_webview_request(over, uri, test_instance(9));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "Anfrage ist zu groß");
}

// The counter is shared by the whole process and other tests may already have drawn ids, so only
// the lower bound and the step of one are checked.
TEST(ReadWebviewRequest, RequestIdsAreConsecutive) {
  const auto first = next_transport_request_id();
  const auto second = next_transport_request_id();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(second, first + 1);
}

// A deferral that refuses to complete, counting the attempts.
class RefusingDeferral : public webview::Deferral {
 public:
  // The completion callback does nothing, and complete always returns invalid state while counting
  // each attempt.
  RefusingDeferral() : Deferral([] {}) {}
  webview::HResult complete() override {
    ++attempts;
    return webview::kEInvalidState;
  }
  int attempts = 0;
};

class RefusingArgs : public webview::WebResourceRequestedEventArgs {
 public:
  using WebResourceRequestedEventArgs::WebResourceRequestedEventArgs;
  // The response is always refused with an invalid-argument HRESULT, which the helper below
  // expects to see as 0x80070057.
  webview::HResult put_response(std::shared_ptr<webview::WebResourceResponse>) override { return webview::kEInvalidArg; }
};

TEST(CompleteWebviewRequest, AnswersOncePendingEntriesAndStopsTheViewWhenRefused) {
  TransportRecord record;
  FakeApplication app;
  auto window = main_window(app);
  auto view = window->webview();
  auto request = std::make_shared<webview::WebResourceRequest>(tenant_app_origin("M1") + "/", "GET",
                                                               std::vector<HttpHeader>{}, std::nullopt);
  std::promise<std::shared_ptr<webview::WebResourceResponse>> answered;
  auto good_args = std::make_shared<webview::WebResourceRequestedEventArgs>(
      request, [&](std::shared_ptr<webview::WebResourceResponse> r) { answered.set_value(std::move(r)); });
  auto refusing_args = std::make_shared<RefusingArgs>(request, [](auto) {});
  auto refusing_deferral = std::make_shared<RefusingDeferral>();

  struct Seen {
    bool replaced = false;
    // replaced records whether registering 101 a second time reported an earlier entry.
    bool left_pending = true;  // an entry of either id still in the map after the answers
  };
  std::promise<Seen> seen;
  app.post_to_ui([&] {
    Seen s;
    auto env = std::make_shared<webview::Environment>();
    auto good_deferral = good_args->get_deferral();
    static_cast<void>(register_pending_request(101, {view, good_args, *good_deferral, env}));
    // The second registration under the same id returns a value, reporting the entry it replaced.
    s.replaced = register_pending_request(101, {view, good_args, *good_deferral, env}).has_value();
    static_cast<void>(register_pending_request(102, {view, refusing_args, refusing_deferral, env}));
    good_args->handlers_done();
    // This answers the first entry, delivering status 201 and the body through the response
    // callback.
    complete_webview_request(record, 101, TransportResponse{"X-A: 1\r\n", "body", 201});
    complete_webview_request(record, 101, TransportResponse{"", "again", 200});  // no entry any more: dropped
    // The response is refused, so completion is attempted on the refusing deferral once and the
    // view is stopped.
    complete_webview_request(record, 102, TransportResponse{"", "x", 200});
    // An id that was never registered is ignored, even with a failure as its answer.
    complete_webview_request(record, 999, fail("nie gesehen"));
    // Both entries are gone after their answers, whether these succeeded or not.
    s.left_pending = take_pending_request(101).has_value() || take_pending_request(102).has_value();
    seen.set_value(s);
  });
  const Seen s = seen.get_future().get();
  EXPECT_TRUE(s.replaced);
  EXPECT_FALSE(s.left_pending);
  auto response = answered.get_future();
  // The response arrives through the callback, possibly later, so the wait is bounded at five
  // seconds.
  ASSERT_EQ(response.wait_for(5s), std::future_status::ready);
  const auto r = response.get();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "body");
  EXPECT_EQ(refusing_deferral->attempts, 1);
  std::lock_guard lock(view->mutex);
  // Only the refused answer stopped the view, and it did so exactly once.
  EXPECT_EQ(view->stops, 1);
}

// In a fresh process: what the refused response and deferral leave in the failure record.
BELVANTO_TEST_HELPER(refused_response_record) {
  TransportRecord record;
  FakeApplication app;
  auto window = main_window(app);
  auto view = window->webview();
  auto request = std::make_shared<webview::WebResourceRequest>(tenant_app_origin("M1") + "/", "GET",
                                                               std::vector<HttpHeader>{}, std::nullopt);
  auto refusing = std::make_shared<RefusingArgs>(request, [](auto) {});
  std::promise<void> done;
  app.post_to_ui([&] {
    complete_webview_request(record, 7, TransportResponse{"", "x", 200});  // not pending: no failure
    // An answer for an id with no entry must leave the record without a failure.
    std::printf("after-missing failed=%d\n", transport_failed(record) ? 1 : 0);
    static_cast<void>(register_pending_request(7, {view, refusing, std::make_shared<RefusingDeferral>(),
                                                   std::make_shared<webview::Environment>()}));
    complete_webview_request(record, 7, TransportResponse{"", "x", 200});
    // The text is that of the refused put_response, and the deferral's later refusal does not
    // replace it.
    std::printf("text=%s\n", take_transport_failure_text(record).c_str());
    done.set_value();
  });
  done.get_future().wait();
  return 0;
}

TEST(CompleteWebviewRequest, RefusedResponseIsTheFirstFailureAndAMissingEntryNone) {
  Child helper = Child::helper("refused_response_record");
  // The helper gets up to 60 seconds, and its exit code must be 0 for its output to count.
  const auto code = helper.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(*code, 0) << helper.errors();
  std::string out = helper.output();
  // Carriage returns are stripped so the output compares equal whatever line endings the child
  // wrote.
  std::erase(out, '\r');
  EXPECT_EQ(out, "after-missing failed=0\ntext=WebView.SetResponse: HRESULT 0x80070057\n");
}

}  // namespace
}  // namespace belvanto::test
