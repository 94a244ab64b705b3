#pragma once
// The records of the request transport: a request as it goes to the backend, the backend's
// answer as it goes to the web view, one forwarding job, and what is kept to answer a
// deferred web-view request later.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/transport_limits.h"
#include "common/byte_budget.h"
#include "common/result.h"
#include "records/backend_state.h"
#include "webview/app_handle.h"
#include "webview/web_resource.h"

namespace belvanto {

// Bodies up to kLargestBody each way (common/transport_limits.h), read in pieces of kBodyReadPiece.
inline constexpr std::size_t kMaxTransportBody = kLargestBody;
inline constexpr std::size_t kTransportReadPiece = kBodyReadPiece;

struct TransportRequest {
  std::string method;   // as the web view reports it, used unchanged as the verb
  std::string path;     // begins with "/", query kept, fragment cut
  std::string headers;  // "Name: value" lines, each ended by CR LF
  std::string body;     // 0 to kMaxTransportBody bytes
  // The body when it is shared with the web view's request instead of copied (body is then
  // empty): an upload is held once.
  std::shared_ptr<const std::string> shared_body = nullptr;
  // What the body holds of the transport's budget, given back once the backend has the body
  // (its answer's head is there); null when nothing counts it.
  std::shared_ptr<ByteLease> body_lease = nullptr;

  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

struct TransportResponse {
  std::string headers;  // the converted head: "Name: value" lines, each ended by CR LF
  std::string body;
  std::uint32_t status = 0;
  // What the body holds of the transport's budget, until the page has it (shared by copies).
  std::shared_ptr<ByteLease> body_lease = nullptr;
  // In place of body: the answer went on with its head, and its body follows in the stream.
  std::shared_ptr<BodyStream> stream = nullptr;
};

// The outcome of one forwarding: the answer, or the failure text.
using TransportResult = Result<TransportResponse>;

struct TransportRecord;

// One forwarding, moved from the cookie lookup to its page-request worker, never shared.
struct TransportJob {
  TransportRequest request;
  std::uint64_t request_id = 0;
  BackendInstance instance;             // the copy taken when the transport was attached
  webview::AppHandle* app = nullptr;    // joins the worker task before its run ends
  TransportRecord* record = nullptr;    // the application's; outlives the application
  // Whether the page gets an answer of this status and header block as it arrives (null: no
  // answer does); the web view's check for the request.
  webview::WebResourceRequestedEventArgs::StreamCheck takes_stream;
  // The web view's request, to hear when the page drops it (none: the page never does).
  std::weak_ptr<webview::WebResourceRequestedEventArgs> page_request;
};

// What answers a deferred request later; dropping it releases the four references.
struct PendingWebRequest {
  std::shared_ptr<webview::WebView> webview;
  std::shared_ptr<webview::WebResourceRequestedEventArgs> args;
  std::shared_ptr<webview::Deferral> deferral;
  std::shared_ptr<webview::Environment> environment;
};

}  // namespace belvanto
