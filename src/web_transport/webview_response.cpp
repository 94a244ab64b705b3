/*
 * Turns a transport result into the web view's answer for an intercepted request and finishes that
 * request's deferral. build_webview_response fills the response from a result, or from the error
 * status, headers and body for a failure. complete_webview_request fetches the pending entry for
 * an id, builds the response and then completes the deferral. release_webview_request completes
 * the deferral without setting any response. An id for which take_pending_request yields nothing
 * is ignored by both.
 */
#include "web_transport/webview_response.h"

#include <utility>

#include "web_transport/pending_requests.h"

namespace belvanto {

Status build_webview_response(TransportRecord& record, const std::shared_ptr<webview::Environment>& environment,
                              const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args,
                              TransportResult result) {
  // The error response is the starting point. A failed result keeps it, so the page still gets an
  // answer and not a hung request.
  std::uint32_t status = kErrorResponseStatus;
  std::string headers = kErrorResponseHeaders;
  std::string body = kErrorResponseBody;
  std::shared_ptr<ByteLease> lease;
  std::shared_ptr<BodyStream> stream;
  if (result) {
    status = result->status;
    headers = std::move(result->headers);
    body = std::move(result->body);  // bodies run to many megabytes: handed on, not copied
    lease = std::move(result->body_lease);
    stream = std::move(result->stream);
  } else {
    log_transport_failure(record, result.error().text);
  }
  // Appended to either set of headers, so the error response carries the policy too.
  headers.append(kTransportConnectPolicy);
  // Checked only after the failure text was logged, so a failure is still recorded when the
  // environment or the event arguments are missing.
  if (!environment || !args) return fail_hresult(webview::kEPointer);
  // For example, 302 gets "OK" and 404 gets kErrorReasonPhrase.
  const char* reason = status < 400 ? "OK" : kErrorReasonPhrase;
  // When the result carries a stream, the streamed response is built and the body is left unused.
  ASSIGN_OR_RETURN(auto response, stream ? environment->create_streamed_web_resource_response(std::move(stream), status, reason,
                                                                                                  std::move(headers))
                                         : environment->create_web_resource_response(std::move(body), status, reason,
                                                                                     std::move(headers)));
  // An empty response without an error code is reported as hresult 0.
  if (!response) return fail_hresult(0);
  // The body's share of the budget goes with the response until the page has it.
  response->body_lease = std::move(lease);
  if (const auto put = args->put_response(std::move(response)); webview::failed(put)) {
    return fail_hresult(put);
  }
  return {};
}

void complete_webview_request(TransportRecord& record, std::uint64_t request_id, TransportResult result) {
  auto entry = take_pending_request(request_id);
  if (!entry) return;
  if (auto built = build_webview_response(record, entry->environment, entry->args, std::move(result)); !built) {
    log_transport_failure(record, format_hresult_error("WebView.SetResponse", built.error()));
    if (entry->webview) static_cast<void>(entry->webview->stop());
  }
  // Runs whether or not the response was set, so the request never stays deferred. A missing
  // deferral is logged as a kEPointer failure.
  const webview::HResult completed = entry->deferral ? entry->deferral->complete() : webview::kEPointer;
  if (webview::failed(completed)) {
    log_transport_failure(record, format_hresult_error("WebView.Deferral.Complete", completed));
  }
}

void release_webview_request(TransportRecord& record, std::uint64_t request_id) {
  auto entry = take_pending_request(request_id);
  if (!entry) return;
  // The deferral is completed without any response, and a missing deferral is logged the same way
  // as in complete_webview_request.
  const webview::HResult completed = entry->deferral ? entry->deferral->complete() : webview::kEPointer;
  if (webview::failed(completed)) {
    log_transport_failure(record, format_hresult_error("WebView.Deferral.Complete", completed));
  }
}

}  // namespace belvanto
