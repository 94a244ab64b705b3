// Paused requests of a window: navigations ask the navigation hook, the asset origin is served
// from the asset table, and requests that match a filter go to the request handlers, which
// answer at once or later through a deferral.
#include "webview/asset_table.h"
#include "webview/devtools/page_window.h"

namespace belvanto::webview::devtools {

namespace {

constexpr const char* kNotFoundBody = "Nicht gefunden";

// Turns the headers into the array of {name, value} objects that Fetch.fulfillRequest takes,
// keeping their order and any repeated names.
json response_headers(const std::vector<HttpHeader>& headers) {
  json out = json::array();
  for (const auto& header : headers) out.push_back({{"name", header.name}, {"value", header.value}});
  return out;
}

}  // namespace

// A paused request takes the first of these that applies: a refusal by the navigation hook, the
// request handlers, the asset table, or plain continuation to the network.
void PageWindow::on_request_paused(json& params) {
  const std::string request_id = params.value("requestId", std::string());
  const json& request = params["request"];
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  // The main frame's id is the target id, so only a Document request of the top frame counts here;
  // documents of child frames skip the hook.
  const bool main_document = params.value("resourceType", std::string()) == "Document" &&
                             params.value("frameId", std::string()) == target_id();
  if (main_document && hooks_.on_navigation && !hooks_.on_navigation(*this, url)) {
    // Aborted leaves the page where it was, its script state intact.
    send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
    return;
  }
  // Request handlers see the asset origin like any other address (a tenant window's transport
  // refuses it); what they leave unanswered is served from the asset table.
  bool wanted = false;
  // One matching filter is enough; with no filters, wanted stays false and no handler ever sees
  // the request.
  for (const auto& filter : filters) wanted = wanted || uri_matches(filter, url);
  // A match with no handlers registered falls through to the asset table or the network.
  if (wanted && !handlers.empty()) {
    raise_request_event(request_id, params);
    return;
  }
  // Requests outside the asset origin get no key and go on unchanged.
  if (auto key = asset_key_of(url)) {
    serve_asset(request_id, *key);
    return;
  }
  send("Fetch.continueRequest", {{"requestId", request_id}});
}

void PageWindow::serve_asset(const std::string& request_id, const std::string& key) {
  const Asset* asset = find_asset(engine_.assets(), key);
  if (asset == nullptr) {
    // A key missing from the asset table is answered with a plain-text 404 here rather than being
    // passed on to the network.
    connection().send_with_base64("Fetch.fulfillRequest",
                                  {{"requestId", request_id},
                                   {"responseCode", 404},
                                   {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}}})}},
                                  "body", kNotFoundBody, session());
    return;
  }
  connection().send_with_base64("Fetch.fulfillRequest",
                                {{"requestId", request_id},
                                 {"responseCode", 200},
                                 {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", asset->content_type}}})}},
                                "body", asset->body, session());
}

void PageWindow::raise_request_event(const std::string& request_id, json& params) {
  const json& request = params["request"];
  std::vector<HttpHeader> headers;
  for (const auto& [name, value] : request["headers"].items()) {
    // Non-string header values are passed on as their JSON text.
    headers.push_back({name, value.is_string() ? value.get<std::string>() : value.dump()});
  }
  std::optional<std::string> body;
  HResult body_failure = kSOk;
  // With no body the request carries nullopt. A body that cannot be read becomes an empty string
  // with body_failure set to kEFail, so a handler can tell a failed read from an absent body.
  if (request.value("hasPostData", false) || request.contains("postDataEntries")) {
    auto read = request_body(request);
    if (read) {
      body = std::move(*read);
    } else {
      body = std::string();
      body_failure = kEFail;
    }
  }
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  auto resource = std::make_shared<WebResourceRequest>(url, request.value("method", std::string("GET")), std::move(headers),
                                                       std::move(body), body_failure);
  // The deferral holds only a weak reference: an answer that arrives after the window is gone is
  // dropped.
  std::weak_ptr<PageWindow> weak = weak_from_this();
  auto asset = asset_key_of(url);
  auto args = std::make_shared<WebResourceRequestedEventArgs>(
      resource, [weak, request_id, asset = std::move(asset)](std::shared_ptr<WebResourceResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        // An asset-origin request left unanswered by its handlers is served from the asset table;
        // any other request goes to finish_request, which continues it.
        if (!response && asset && !self->destroyed()) return self->serve_asset(request_id, *asset);
        self->finish_request(request_id, response);
      });
  // Iterating over a copy keeps the loop valid if a handler adds another handler; the added
  // handler does not see this request.
  auto current = handlers;  // a handler may add another
  for (auto& handler : current) handler(*webview, args);
  args->handlers_done();
}

// A null response continues the request to the network; otherwise the request is fulfilled with
// its status, the headers parsed from its header block, an optional phrase and the body in base64.
void PageWindow::finish_request(const std::string& request_id, const std::shared_ptr<WebResourceResponse>& response) const {
  if (destroyed_) return;
  if (!response) {
    send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  json params = {{"requestId", request_id},
                 {"responseCode", response->status},
                 {"responseHeaders", response_headers(parse_header_block(response->headers))}};
  if (!response->reason.empty()) params["responsePhrase"] = response->reason;
  // The reply callback captures the connection and session id by value rather than this, so it can
  // still fail the request after the window is gone.
  auto connection = browser_->connection;
  const std::string session = this->session();
  // A response the browser refuses (a malformed header) must not leave the page waiting.
  connection->send_with_base64("Fetch.fulfillRequest", std::move(params), "body", response->body, session,
                               [connection, session, request_id](Result<json> result) {
                                 // Any error reply to the fulfil, such as a malformed header, is
                                 // turned into Fetch.failRequest with reason Failed.
                                 if (!result) {
                                   connection->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}},
                                                    session);
                                 }
                               });
}

}  // namespace belvanto::webview::devtools
