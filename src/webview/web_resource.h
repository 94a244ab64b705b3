#pragma once
// A window's web view as the request transport and the window handlers see it: the request
// event with its deferral, the request's URI, method, header iterator and content stream,
// response creation, the cookie manager with its asynchronous lookup, and the settings.
// The engine and the test fake build these same objects; a test may derive from them to
// make a single call fail.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/body_stream.h"
#include "common/byte_budget.h"
#include "common/once_event.h"
#include "webview/hresult.h"
#include "webview/request_trace.h"

namespace belvanto::webview {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// The headers of one request, read once from the browser's message and then shared by the
// request, its header collection and every iterator over it: never copied on the way. The
// constructors that share them take std::in_place first.
using SharedHeaders = std::shared_ptr<const std::vector<HttpHeader>>;

class HeaderIterator {
 public:
  explicit HeaderIterator(std::vector<HttpHeader> headers)
      : HeaderIterator(std::in_place, std::make_shared<const std::vector<HttpHeader>>(std::move(headers))) {}
  HeaderIterator(std::in_place_t, SharedHeaders headers) : headers_(std::move(headers)) {}
  virtual ~HeaderIterator() = default;
  virtual Result<bool> has_current_header();
  virtual Result<HttpHeader> current_header();
  // Moves on; the answer says whether another header follows.
  virtual Result<bool> move_next();

 private:
  SharedHeaders headers_;
  std::size_t position_ = 0;
};

class HttpRequestHeaders {
 public:
  explicit HttpRequestHeaders(std::vector<HttpHeader> headers)
      : HttpRequestHeaders(std::in_place, std::make_shared<const std::vector<HttpHeader>>(std::move(headers))) {}
  HttpRequestHeaders(std::in_place_t, SharedHeaders headers) : headers_(std::move(headers)) {}
  virtual ~HttpRequestHeaders() = default;
  virtual Result<std::shared_ptr<HeaderIterator>> get_iterator();
  const std::vector<HttpHeader>& all() const { return *headers_; }

 private:
  SharedHeaders headers_;
};

// The request body. A body the layer could not complete (a file part it cannot read) fails
// at the first read with `failure`, so that nothing incomplete is ever forwarded.
class ContentStream {
 public:
  explicit ContentStream(std::string bytes, HResult failure = kSOk)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))), failure_(failure) {}
  // Shares the bytes: a body of many megabytes is not copied for each stream over it.
  ContentStream(std::shared_ptr<const std::string> bytes, HResult failure)
      : bytes_(std::move(bytes)), failure_(failure), shared_(true) {}
  virtual ~ContentStream() = default;
  // Up to size bytes into buffer; 0 at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t size);
  // The bytes still to read (what a stream's statistics tell of its size).
  virtual std::size_t remaining() const { return bytes_->size() - position_; }
  // The whole body, shared instead of read, when the stream is one over a request's shared
  // bytes, none of them read yet and readable; otherwise null, and the body is read.
  std::shared_ptr<const std::string> shared_bytes() const {
    return shared_ && position_ == 0 && !failed(failure_) ? bytes_ : nullptr;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  HResult failure_;
  bool shared_ = false;
  std::size_t position_ = 0;
};

class WebResourceRequest {
 public:
  WebResourceRequest(std::string uri, std::string method, std::vector<HttpHeader> headers,
                     std::optional<std::string> body, HResult body_failure = kSOk,
                     std::shared_ptr<ByteLease> body_lease = nullptr)
      : uri_(std::move(uri)),
        method_(std::move(method)),
        headers_(std::make_shared<const std::vector<HttpHeader>>(std::move(headers))),
        body_(body ? std::make_shared<const std::string>(std::move(*body)) : nullptr),
        body_failure_(body_failure),
        body_lease_(std::move(body_lease)) {}
  virtual ~WebResourceRequest() = default;
  virtual Result<std::string> uri();
  virtual Result<std::string> method();
  virtual Result<std::shared_ptr<HttpRequestHeaders>> headers();
  // A null stream when the request carries no body.
  virtual Result<std::shared_ptr<ContentStream>> content();
  // What the body holds of a budget from its first byte (null when nothing counts it): whoever
  // takes the body on gives it back once the body has gone where it goes.
  std::shared_ptr<ByteLease> body_lease() const { return body_lease_; }
  // Whoever took the body on holds it alone from now on: the request keeps no reference.
  void let_go_of_body() { body_.reset(); }
  // The address of the document that made the request when that document runs under an opaque
  // origin (a frame its page sandboxed, a data: frame), as far as the engine tells it: such a
  // document's requests say "null" for their origin, and only its address tells whose page it
  // is. Empty otherwise, and for a navigation (its frame is the target, not the initiator).
  const std::string& opaque_initiator() const { return opaque_initiator_; }
  void set_opaque_initiator(std::string url) { opaque_initiator_ = std::move(url); }

 private:
  std::string uri_;
  std::string method_;
  SharedHeaders headers_;
  std::shared_ptr<const std::string> body_;  // null when the request carries no body
  HResult body_failure_;
  std::shared_ptr<ByteLease> body_lease_;
  std::string opaque_initiator_;
};

struct WebResourceResponse {
  std::uint32_t status = 200;
  std::string reason;
  std::string headers;  // "Name: value" lines, each ended by CR LF; names may repeat (Set-Cookie)
  std::string body;
  // What the body holds of a budget (the transport's); let go with the response, once the
  // browser has been given the body.
  std::shared_ptr<ByteLease> body_lease;
  // In place of body: a body that the page gets as it arrives, after the head (null: body).
  std::shared_ptr<BodyStream> stream;
};

// Splits a header block into its lines; lines without ":" are skipped.
std::vector<HttpHeader> parse_header_block(const std::string& block);
// Whether a header block sets a cookie (a Set-Cookie line, in any case).
bool header_block_sets_cookies(std::string_view block);

class Environment {
 public:
  // takes_streams: the engine reads a response's body from a stream as the page reads it.
  explicit Environment(bool takes_streams = false) : takes_streams_(takes_streams) {}
  virtual ~Environment() = default;
  virtual Result<std::shared_ptr<WebResourceResponse>> create_web_resource_response(std::string body, std::uint32_t status,
                                                                                        std::string reason, std::string headers);
  // A response whose body the page gets as it arrives; kENotImpl where the engine takes no
  // such body (the caller then answers with the whole body).
  virtual Result<std::shared_ptr<WebResourceResponse>> create_streamed_web_resource_response(std::shared_ptr<BodyStream> body,
                                                                                                 std::uint32_t status,
                                                                                                 std::string reason,
                                                                                                 std::string headers);
  bool takes_streams() const { return takes_streams_; }

 private:
  const bool takes_streams_;
};

class Deferral {
 public:
  explicit Deferral(std::function<void()> on_complete) : on_complete_(std::move(on_complete)) {}
  virtual ~Deferral() = default;
  // Answers the request with the response set by then (none: the request goes on unanswered
  // by the shell). A second call fails with kEInvalidState.
  virtual HResult complete();

 private:
  std::mutex mutex_;
  std::function<void()> on_complete_;
};

// One intercepted request. The engine raises it on its pipe's reader thread (a navigation of a
// window's main frame on the UI thread, once the window's navigation hook let it go), so
// handlers must not wait there: what takes time goes to a worker with a deferral. Without a
// deferral the request is answered when the handlers return, with one when it is completed;
// the response may be set and the deferral completed from any thread.
class WebResourceRequestedEventArgs : public std::enable_shared_from_this<WebResourceRequestedEventArgs> {
 public:
  using Finish = std::function<void(std::shared_ptr<WebResourceResponse>)>;
  WebResourceRequestedEventArgs(std::shared_ptr<WebResourceRequest> request, Finish finish)
      : request_(std::move(request)), finish_(std::move(finish)) {}
  virtual ~WebResourceRequestedEventArgs() = default;
  virtual Result<std::shared_ptr<WebResourceRequest>> request();
  virtual HResult put_response(std::shared_ptr<WebResourceResponse> response);
  virtual Result<std::shared_ptr<Deferral>> get_deferral();
  std::shared_ptr<WebResourceResponse> response();

  // Whether the page would get an answer of this status and header block as it arrives, were
  // its body a stream; where not, the engine would wait for such a body whole. Set by the layer
  // that raises the request, which knows where the answer goes; unset, never.
  using StreamCheck = std::function<bool(std::uint32_t status, std::string_view header_block)>;
  void set_stream_check(StreamCheck check) { stream_check_ = std::move(check); }
  const StreamCheck& stream_check() const { return stream_check_; }

  // Called by the layer once every handler has returned.
  void handlers_done();

  // The page no longer wants the request (it aborted it, left the document that made it, its
  // window closed or its worker ended): `dropped` runs once then, on the thread that learnt of
  // it, and must not block; at once when that happened already. A later call replaces an
  // earlier one that has not run.
  void on_dropped(std::function<void()> dropped);
  // Called by the layer that raised the request when the page dropped it.
  void drop();
  // The threads that work on the request are noted here (test builds).
  BELVANTO_TRACE(void set_trace(TraceRef trace) { trace_ = std::move(trace); })

 private:
  void finish_once();
  std::mutex mutex_;
  std::shared_ptr<WebResourceRequest> request_;
  std::shared_ptr<WebResourceResponse> response_;
  Finish finish_;
  StreamCheck stream_check_;  // set before the handlers run, never after
  OnceEvent dropped_;
  BELVANTO_TRACE(TraceRef trace_;)
  bool deferred_ = false;
  bool deferral_completed_ = false;
  bool handlers_returned_ = false;
  bool finished_ = false;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool http_only = false;
  bool secure = false;
  std::string same_site;
};

// Completion of a cookie lookup: a failure code, or the cookies. It runs on the UI thread when
// the lookup was started there; a lookup started anywhere else (a request handler on the
// engine's pipe reader) completes on the engine's pipe reader, where it must not wait.
using CookieCompletion = std::function<void(HResult, std::optional<std::vector<Cookie>>)>;

class CookieManager {
 public:
  virtual ~CookieManager() = default;
  // Starts the lookup of the cookies that a request to uri would carry.
  virtual HResult get_cookies(const std::string& uri, CookieCompletion done) = 0;
};

class Settings {
 public:
  virtual ~Settings() = default;
  virtual HResult set_password_autosave_enabled(bool enabled) = 0;
};

enum class ResourceContext { all, document };

class WebView;
using WebResourceRequestedHandler =
    std::function<HResult(WebView& sender, const std::shared_ptr<WebResourceRequestedEventArgs>& args)>;

// A page's result as JSON text ("null" when it has none), on the UI thread.
using ScriptCompletion = std::function<void(HResult, std::string json)>;

class WebView {
 public:
  virtual ~WebView() = default;
  // Requests whose URI matches the pattern ("*" matches any run of characters) reach the handlers.
  virtual HResult add_web_resource_requested_filter(const std::string& uri_pattern, ResourceContext context) = 0;
  virtual HResult add_web_resource_requested(WebResourceRequestedHandler handler) = 0;
  virtual Result<std::shared_ptr<Environment>> environment() = 0;
  virtual Result<std::shared_ptr<CookieManager>> cookie_manager() = 0;
  virtual Result<std::shared_ptr<Settings>> settings() = 0;
  // Stops the page's navigation and pending loads.
  virtual HResult stop() = 0;
  virtual HResult navigate(const std::string& url) = 0;
  // Runs a script in the page's main frame (tests and benchmarks read pages with it); a
  // promise is awaited.
  virtual HResult execute_script(const std::string& script, ScriptCompletion done) = 0;
  // The request bodies that reach the handlers count against the budget from their first byte
  // (those of every web view of the same browser: they arrive on one pipe). A web view whose
  // bodies never pass through the shell's memory before the handlers run ignores it.
  virtual void count_request_bodies_in(const ByteBudget& /*budget*/) {}
};

// Whether uri matches pattern, where "*" stands for any run of characters.
bool uri_matches(std::string_view pattern, std::string_view uri);

}  // namespace belvanto::webview
