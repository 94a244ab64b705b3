#include "webview/devtools/request_interceptor.h"

#include <cctype>

#include "webview/devtools/fetch_site.h"
#include "webview/shell_origin.h"

namespace belvanto::webview::devtools {

namespace {

constexpr const char* kNotFoundBody = "Nicht gefunden";

std::optional<std::string> header_value(const std::vector<HttpHeader>& headers, std::string_view lowered_name) {
  for (const auto& header : headers) {
    if (header.name.size() != lowered_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < header.name.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(header.name[i])) == lowered_name[i];
    }
    if (same) return header.value;
  }
  return std::nullopt;
}

json response_headers(const std::vector<HttpHeader>& headers) {
  json out = json::array();
  for (const auto& header : headers) out.push_back({{"name", header.name}, {"value", header.value}});
  return out;
}

}  // namespace

RequestInterceptor::RequestInterceptor(std::shared_ptr<Session> session, const AssetTable& assets, NavigationCheck navigation,
                                       std::weak_ptr<WebView> webview)
    : session_(std::move(session)), assets_(assets), navigation_(std::move(navigation)), webview_(std::move(webview)) {}

void RequestInterceptor::take_over(const RequestInterceptor& previous) {
  filters_ = previous.filters_;
  handlers_ = previous.handlers_;
}

void RequestInterceptor::add_filter(const std::string& uri_pattern) {
  filters_.push_back(uri_pattern);
  update();
}

void RequestInterceptor::add_handler(WebResourceRequestedHandler handler) {
  handlers_.push_back(std::move(handler));
  update();
}

void RequestInterceptor::update() const {
  // Without request handlers only navigations and the asset origin are paused; a page's other
  // requests then go to the network untouched.
  json patterns = json::array();
  patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  patterns.push_back({{"urlPattern", std::string(kAssetOrigin) + "/*"}, {"requestStage", "Request"}});
  if (!handlers_.empty()) {
    for (const auto& filter : filters_) patterns.push_back({{"urlPattern", filter}, {"requestStage", "Request"}});
  }
  session_->send("Fetch.enable", {{"patterns", patterns}});
}

void RequestInterceptor::on_request_paused(json& params, const std::optional<std::string>& frame_origin) {
  const std::string request_id = params.value("requestId", std::string());
  const json& request = params["request"];
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  const bool main_document = params.value("resourceType", std::string()) == "Document" &&
                             params.value("frameId", std::string()) == session_->target_id();
  if (main_document && navigation_ && !navigation_(url)) {
    // Aborted leaves the page where it was, its script state intact.
    session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
    return;
  }
  // Request handlers see the asset origin like any other address when another page asks for
  // it (a tenant window's transport refuses it). A page of the asset origin itself (the splash
  // a tenant window shows until its first page, which on a loaded machine may ask for its
  // favicon after the tenant's handler was attached) is the shell's own: its requests, like
  // what the handlers leave unanswered, are served from the asset table.
  const auto asset_key = asset_key_of(url);
  const bool shell_page = frame_origin == kAssetOrigin;
  bool wanted = false;
  for (const auto& filter : filters_) wanted = wanted || uri_matches(filter, url);
  if (wanted && !handlers_.empty() && !(asset_key && shell_page)) {
    raise_request_event(request_id, params, frame_origin);
    return;
  }
  if (asset_key) {
    serve_asset(request_id, *asset_key);
    return;
  }
  session_->send("Fetch.continueRequest", {{"requestId", request_id}});
}

void RequestInterceptor::serve_asset(const std::string& request_id, const std::string& key) const {
  const Asset* asset = find_asset(assets_, key);
  if (asset == nullptr) {
    session_->send_with_bytes(
        "Fetch.fulfillRequest",
        {{"requestId", request_id},
         {"responseCode", 404},
         {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}}})}},
        "body", kNotFoundBody);
    return;
  }
  session_->send_with_bytes("Fetch.fulfillRequest",
                             {{"requestId", request_id},
                              {"responseCode", 200},
                              {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", asset->content_type}}})}},
                             "body", asset->body);
}

void RequestInterceptor::raise_request_event(const std::string& request_id, json& params,
                                             const std::optional<std::string>& frame_origin) {
  auto webview = webview_.lock();
  if (!webview) {
    session_->send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  json& request = params["request"];
  std::vector<HttpHeader> headers;
  for (const auto& [name, value] : request["headers"].items()) {
    headers.push_back({name, value.is_string() ? value.get<std::string>() : value.dump()});
  }
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  if (!header_value(headers, "sec-fetch-site")) {
    RequestOrigins origins{header_value(headers, "origin"), frame_origin, header_value(headers, "referer"),
                           params.value("resourceType", std::string()) == "Document"};
    // First, as the one header that says how the request relates to its initiator.
    if (auto site = infer_fetch_site(origins, url)) headers.insert(headers.begin(), {"Sec-Fetch-Site", std::move(*site)});
  }
  std::optional<std::string> body;
  HResult body_failure = kSOk;
  if (request.value("hasPostData", false) || request.contains("postDataEntries")) {
    auto read = request_body(request);
    if (read) {
      body = std::move(*read);
    } else {
      body = std::string();
      body_failure = kEFail;
    }
  }
  auto resource = std::make_shared<WebResourceRequest>(url, request.value("method", std::string("GET")), std::move(headers),
                                                       std::move(body), body_failure);
  std::weak_ptr<RequestInterceptor> weak = weak_from_this();
  auto asset = asset_key_of(url);
  auto args = std::make_shared<WebResourceRequestedEventArgs>(
      resource, [weak, request_id, asset = std::move(asset)](std::shared_ptr<WebResourceResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        if (!response && asset && !self->stopped_) return self->serve_asset(request_id, *asset);
        self->finish_request(request_id, response);
      });
  auto current = handlers_;  // a handler may add another
  for (auto& handler : current) handler(*webview, args);
  args->handlers_done();
}

void RequestInterceptor::finish_request(const std::string& request_id,
                                        const std::shared_ptr<WebResourceResponse>& response) const {
  if (stopped_) return;
  if (!response) {
    session_->send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  json params = {{"requestId", request_id},
                 {"responseCode", response->status},
                 {"responseHeaders", response_headers(parse_header_block(response->headers))}};
  if (!response->reason.empty()) params["responsePhrase"] = response->reason;
  // A response the browser refuses (a malformed header) must not leave the page waiting.
  std::weak_ptr<Session> session = session_;
  session_->send_with_bytes("Fetch.fulfillRequest", std::move(params), "body", response->body,
                             [session, request_id](Result<json> result) {
                               if (result) return;
                               if (auto strong = session.lock()) {
                                 strong->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
                               }
                             });
}

}  // namespace belvanto::webview::devtools
