#pragma once
// The capturing half of the request transport: attaching the transport to a window's web view
// (on the UI thread), the request callback that takes the requests for the tenant's app origin
// (and refuses loopback targets, names and addresses that lead to this machine, and other hosts
// under the shell's domain; a name is resolved by a worker while its request waits), reading a request,
// deferring it, and the cookie lookup whose completion hands the request to a worker of the
// application's page-request runner. The callback and the completion run where the web view
// raises them (the engine: on its pipe's reader thread) and never wait.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/backend_state.h"
#include "web_transport/transport_failure.h"
#include "web_transport/transport_types.h"
#include "webview/window.h"

namespace belvanto {

inline constexpr const char* kWebViewUnreachable = "WebView nicht erreichbar";
inline constexpr const char* kWebViewNotAnswering = "WebView antwortet nicht";
inline constexpr const char* kForeignLocalTarget = "Fremdes lokales Ziel";
inline constexpr const char* kForeignRequestOrigin = "Fremde Anfrageherkunft";
inline constexpr const char* kCrossTenantRequest = "Mandantenfremde Anfrage";
inline constexpr const char* kInvalidRequestHeader = "Ungültiger Anfrageheader";
inline constexpr const char* kRequestTooLarge = "Anfrage ist zu groß";
inline constexpr std::chrono::seconds kAttachWait{5};

// What the request handler of one web view owns. The web view is held weakly: the web view
// holds the handler, and the handler must not keep its web view alive.
struct TransportHandlerState {
  BackendInstance instance;  // tenant (app origin), token and port of every request
  webview::AppHandle* app = nullptr;
  TransportRecord* record = nullptr;  // the application's; outlives the application
  std::shared_ptr<webview::Environment> environment;
  std::weak_ptr<webview::WebView> webview;
  std::shared_ptr<webview::CookieManager> cookie_manager;
};

// Installs the transport on the window's web view (on the UI thread; at once when called
// there), waiting at most 5 s for the answer. Its failures go to the record, whose log root
// the first call sets. Failures: "WebView nicht erreichbar", "WebView antwortet nicht",
// "WebView.Transport.Install: HRESULT 0x...". A step that answers too late still installs.
Status attach_web_transport(webview::AppHandle& app, TransportRecord& record, webview::Window& window,
                            const BackendInstance& instance);
Status attach_web_transport(webview::AppHandle& app, TransportRecord& record, webview::Window& window,
                            const BackendInstance& instance, std::chrono::milliseconds wait);

struct TransportInstall {
  BackendInstance instance;
  webview::AppHandle* app = nullptr;
  TransportRecord* record = nullptr;
  std::shared_ptr<std::promise<Status>> reply;  // an answer nobody waits for is dropped
};

// On the UI thread: the filter "*" for every request of the web view and the handler.
void install_web_transport(TransportInstall parts, const std::shared_ptr<webview::WebView>& webview);

webview::HResult on_web_resource_requested(const std::shared_ptr<TransportHandlerState>& state, webview::WebView& sender,
                                           const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args);

// Whether the request was made by a document of the tenant's own pages that runs under an
// opaque origin (a frame the tenant's page sandboxed): its "null" origin and its cross-site
// requests to the app origin are the tenant's, and they go without the app origin's cookies.
bool made_by_own_opaque_document(const webview::WebResourceRequest& request, const BackendInstance& instance);

// Method, backend path, the header block (page headers filtered, then
// "Accept-Encoding: identity" and the access token) and the body of one request.
Result<TransportRequest> read_webview_request(webview::WebResourceRequest& request, const std::string& uri,
                                              const BackendInstance& instance);

// The cookie lookup's completion: adds the page's cookies as one Cookie line and posts the job
// to the application's page-request runner; a failed lookup answers the request with the error
// response.
webview::HResult on_cookies_received(TransportJob job, webview::HResult outcome,
                                     std::optional<std::vector<webview::Cookie>> cookies);

// The next request id of the process (the first is 1).
std::uint64_t next_transport_request_id();

}  // namespace belvanto
