#pragma once
// Answering a request: the response set on the web view's request event, and the completion
// of a deferred request from its pending entry. Any thread: the request callback for an
// answer given at once, the page-request worker for a forwarded one.
#include <cstdint>
#include <memory>

#include "web_transport/transport_failure.h"
#include "web_transport/transport_types.h"

namespace belvanto {

// WebSockets never pass the request interception, so no page of the transport may open one:
// every answer the transport gives carries this policy, which lets a page connect (fetch, XHR,
// beacons, event streams) to http and https addresses, blob: and data:, and to no ws: or wss:
// address. A page's local frames (data:, srcdoc, about:blank) and its blob: workers inherit it,
// and a worker script served through the transport carries it itself. A policy of the backend's
// own still applies beside it; a second policy can only narrow what a page may do.
inline constexpr const char* kTransportConnectPolicy = "Content-Security-Policy: connect-src https: http: blob: data:\r\n";

// Sets the response for result on the event: the backend's answer (reason "OK" below 400,
// "Local transport error" from 400 on), or, for a failure text, the error response after the
// text went to the record; either with kTransportConnectPolicy after its headers. The answer's
// body is moved into the response.
Status build_webview_response(TransportRecord& record, const std::shared_ptr<webview::Environment>& environment,
                              const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args,
                              TransportResult result);

// Takes the pending entry of the id (none: the result is dropped), sets the
// response (when that fails: recorded as "WebView.SetResponse", the web view stopped) and
// completes the deferral (a failure recorded as "WebView.Deferral.Complete").
void complete_webview_request(TransportRecord& record, std::uint64_t request_id, TransportResult result);

// Takes the pending entry of the id (none: nothing happens) and completes its deferral with no
// response: the request goes on to the network (a failed completion recorded as
// "WebView.Deferral.Complete").
void release_webview_request(TransportRecord& record, std::uint64_t request_id);

}  // namespace belvanto
