/*
 * Implements the request objects that the engine and the tests build: header iteration and a
 * content stream over the request's shared headers and body, response creation, and the deferral
 * handshake that answers an intercepted request once. handlers_done and the deferral's completion
 * each set a flag under mutex_, and whichever of them comes last calls finish_once. The file also
 * splits and scans header blocks and matches URIs against "*" patterns.
 */
#include "webview/web_resource.h"

#include <algorithm>
#include <cstring>

namespace belvanto::webview {

Result<bool> HeaderIterator::has_current_header() { return position_ < headers_->size(); }

Result<HttpHeader> HeaderIterator::current_header() {
  if (position_ >= headers_->size()) return fail_hresult(kEInvalidState);
  return (*headers_)[position_];
}

// position_ never goes past the end, so calls after the last header keep answering false. With two
// headers: 0→1 gives true, 1→2 gives false, and any later call stays at 2 and gives false.
Result<bool> HeaderIterator::move_next() {
  if (position_ < headers_->size()) ++position_;
  return position_ < headers_->size();
}

Result<std::shared_ptr<HeaderIterator>> HttpRequestHeaders::get_iterator() {
  return std::make_shared<HeaderIterator>(std::in_place, headers_);
}

Result<std::size_t> ContentStream::read(char* buffer, std::size_t size) {
  // A stream built with a failure code fails on its first read, before any byte is copied.
  if (failed(failure_)) return fail_hresult(failure_);
  // n is the smaller of the room given and the bytes left, so at the end it is 0. With 10 bytes,
  // position_ 8 and size 4, n is 2.
  const std::size_t n = std::min(size, bytes_->size() - position_);
  std::memcpy(buffer, bytes_->data() + position_, n);
  position_ += n;
  return n;
}

Result<std::string> WebResourceRequest::uri() { return uri_; }
Result<std::string> WebResourceRequest::method() { return method_; }

Result<std::shared_ptr<HttpRequestHeaders>> WebResourceRequest::headers() {
  return std::make_shared<HttpRequestHeaders>(std::in_place, headers_);
}

Result<std::shared_ptr<ContentStream>> WebResourceRequest::content() {
  // A request without a body gives a null stream, not a failure.
  if (!body_) return std::shared_ptr<ContentStream>();
  return std::make_shared<ContentStream>(body_, body_failure_);
}

// Each line ends at LF, and a CR before it is dropped. Only leading spaces and tabs are cut from
// the value; the name and any trailing blanks stay as written. "Content-Type:  text/html\r\n"
// gives {"Content-Type", "text/html"}. Empty lines have no colon and are skipped.
std::vector<HttpHeader> parse_header_block(const std::string& block) {
  std::vector<HttpHeader> headers;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    headers.push_back({line.substr(0, colon), value});
  }
  return headers;
}

bool header_block_sets_cookies(std::string_view block) {
  constexpr std::string_view kName = "set-cookie:";
  std::size_t start = 0;
  while (start < block.size()) {
    const auto end = block.find('\n', start);
    const std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The line must be longer than the name, so a bare "Set-Cookie:" does not count. Each byte of
    // the line is lowered and compared with the lowercase name: "SET-COOKIE: a=1" gives true.
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

Result<std::shared_ptr<WebResourceResponse>> Environment::create_web_resource_response(std::string body, std::uint32_t status,
                                                                                          std::string reason,
                                                                                          std::string headers) {
  auto response = std::make_shared<WebResourceResponse>();
  response->status = status;
  response->reason = std::move(reason);
  response->headers = std::move(headers);
  response->body = std::move(body);
  return response;
}

Result<std::shared_ptr<WebResourceResponse>> Environment::create_streamed_web_resource_response(std::shared_ptr<BodyStream> body,
                                                                                                   std::uint32_t status,
                                                                                                   std::string reason,
                                                                                                   std::string headers) {
  // The error also comes when the body is null. The response is built with an empty body, and the
  // stream is put in its place.
  if (!takes_streams_ || !body) return fail_hresult(kENotImpl);
  ASSIGN_OR_RETURN(auto response, create_web_resource_response({}, status, std::move(reason), std::move(headers)));
  response->stream = std::move(body);
  return response;
}

HResult Deferral::complete() {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    // A second call finds on_complete_ empty and fails. The callback runs after the lock is
    // released, so it may take other locks.
    if (!on_complete_) return kEInvalidState;
    done = std::move(on_complete_);
    on_complete_ = nullptr;
  }
  done();
  return kSOk;
}

Result<std::shared_ptr<WebResourceRequest>> WebResourceRequestedEventArgs::request() { return request_; }

HResult WebResourceRequestedEventArgs::put_response(std::shared_ptr<WebResourceResponse> response) {
  BELVANTO_TRACE(note_trace(trace_);)
  std::lock_guard lock(mutex_);
  // Once the request is finished, its response no longer changes.
  if (finished_) return kEInvalidState;
  response_ = std::move(response);
  return kSOk;
}

std::shared_ptr<WebResourceResponse> WebResourceRequestedEventArgs::response() {
  std::lock_guard lock(mutex_);
  return response_;
}

Result<std::shared_ptr<Deferral>> WebResourceRequestedEventArgs::get_deferral() {
  {
    std::lock_guard lock(mutex_);
    // Only one deferral is handed out per request, and none once the request has finished.
    if (finished_ || deferred_) return fail_hresult(kEInvalidState);
    deferred_ = true;
  }
  // The deferral keeps the arguments alive until it is completed.
  return std::make_shared<Deferral>([self = shared_from_this()] {
    BELVANTO_TRACE(note_trace(self->trace_);)
    {
      std::lock_guard lock(self->mutex_);
      self->deferral_completed_ = true;
      // While the handlers are still running, handlers_done finishes the request later.
      if (!self->handlers_returned_) return;
    }
    self->finish_once();
  });
}

void WebResourceRequestedEventArgs::handlers_done() {
  {
    std::lock_guard lock(mutex_);
    handlers_returned_ = true;
    // While a deferral is still open, its completion finishes the request.
    if (deferred_ && !deferral_completed_) return;
  }
  finish_once();
}

void WebResourceRequestedEventArgs::on_dropped(std::function<void()> dropped) { dropped_.on(std::move(dropped)); }

void WebResourceRequestedEventArgs::drop() { dropped_.fire(); }

void WebResourceRequestedEventArgs::finish_once() {
  std::shared_ptr<WebResourceResponse> response;
  Finish finish;
  {
    std::lock_guard lock(mutex_);
    // finished_ lets finish run at most once, even if both paths race. finish_ is moved out, and
    // it is called outside the lock.
    if (finished_) return;
    finished_ = true;
    response = response_;
    finish = std::move(finish_);
  }
  if (finish) finish(std::move(response));
}

// Example: with "a*c" and "abxc", 'a' matches; the star is noted with mark 1. 'c' then fails
// against 'b' and 'x', and each failure retries one byte further on. 'c' finally matches at u 3,
// so the match is true.
bool uri_matches(std::string_view pattern, std::string_view uri) {
  // Greedy match with backtracking to the last "*".
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == uri[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace belvanto::webview
