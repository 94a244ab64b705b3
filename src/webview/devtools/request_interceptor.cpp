#include "webview/devtools/request_interceptor.h"

#include <algorithm>
#include <cctype>

#include "webview/devtools/fetch_site.h"
#include "webview/devtools/leave_question.h"
#include "webview/devtools/target_manager.h"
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

// The response's header block ("Name: value" lines) as the browser takes it: read once, straight
// into the command's list (lines without ":" are left out, as parse_header_block does).
json response_headers(std::string_view block) {
  json out = json::array();
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    out.push_back({{"name", line.substr(0, colon)}, {"value", value}});
  }
  return out;
}

// The cookies of a Cookie header ("a=1; b=2"); a part without "=" is a cookie without a name.
std::vector<Cookie> cookies_of_header(const std::optional<std::string>& header) {
  std::vector<Cookie> cookies;
  if (!header) return cookies;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    Cookie cookie;
    if (equals == std::string_view::npos) {
      cookie.value = std::string(part);
    } else {
      cookie.name = std::string(part.substr(0, equals));
      cookie.value = std::string(part.substr(equals + 1));
    }
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

struct RaisedCookies {
  const std::string* uri = nullptr;
  const std::optional<std::vector<Cookie>>* cookies = nullptr;
};
thread_local RaisedCookies raised_cookies;

// Marks the request whose handlers run on this thread, for the time of the scope.
class RaisedRequest {
 public:
  RaisedRequest(const std::string& uri, std::optional<std::vector<Cookie>> cookies)
      : uri_(uri), cookies_(std::move(cookies)), previous_(std::exchange(raised_cookies, {&uri_, &cookies_})) {}
  ~RaisedRequest() { raised_cookies = previous_; }
  RaisedRequest(const RaisedRequest&) = delete;
  RaisedRequest& operator=(const RaisedRequest&) = delete;

 private:
  const std::string uri_;
  const std::optional<std::vector<Cookie>> cookies_;
  RaisedCookies previous_;
};

// Whether the page gets an answer of this kind through the body relay exactly as it gets it
// whole. Only the page's own reads (fetch, XHR) take the relay: a document or frame continued
// to another address never commits, and scripts, images and the rest are not shown to keep
// everything the page sees. A redirect is not followed at the response stage; a head that
// declares a body that never comes (HEAD, 204, 304) fails the read; a set cookie is not kept.
// Every other kind goes whole.
bool relay_keeps_the_answer(std::string_view resource_type, std::string_view method, int status,
                            std::string_view header_block) {
  if (resource_type != "Fetch" && resource_type != "XHR") return false;
  if (method == "HEAD") return false;
  const bool plain = status == 200 || status == 203 || (status >= 400 && status < 600);
  return plain && !header_block_sets_cookies(header_block);
}

// A body with parts that name chosen files (the browser leaves them out).
bool has_file_parts(const json& request) {
  const auto entries = request.find("postDataEntries");
  if (entries == request.end() || !entries->is_array()) return false;
  return std::any_of(entries->begin(), entries->end(), [](const json& entry) { return !entry.contains("bytes"); });
}

}  // namespace

std::optional<std::vector<Cookie>> cookies_of_raised_request(const std::string& uri) {
  if (raised_cookies.uri == nullptr || *raised_cookies.uri != uri) return std::nullopt;
  return *raised_cookies.cookies;
}

RequestInterceptor::RequestInterceptor(std::shared_ptr<Session> session, const AssetTable& assets, NavigationCheck navigation,
                                       UiPoster to_ui, WorkPoster to_worker, std::weak_ptr<WebView> webview)
    : session_(std::move(session)),
      assets_(assets),
      navigation_(std::move(navigation)),
      to_ui_(std::move(to_ui)),
      to_worker_(std::move(to_worker)),
      webview_(std::move(webview)) {}

void RequestInterceptor::take_over(const RequestInterceptor& previous) {
  std::scoped_lock lock(mutex_, previous.mutex_);
  filters_ = previous.filters_;
  handlers_ = previous.handlers_;
}

std::shared_ptr<RequestInterceptor> RequestInterceptor::for_frame(std::shared_ptr<Session> frame_session) {
  auto frame = std::make_shared<RequestInterceptor>(std::move(frame_session), assets_, NavigationCheck{}, to_ui_, to_worker_, webview_);
  frame->take_over(*this);
  std::lock_guard lock(mutex_);
  std::erase_if(frames_, [](const auto& weak) { return weak.expired(); });
  frames_.push_back(frame);
  if (stopped_) frame->stopped_ = true;
  return frame;
}

std::shared_ptr<RequestInterceptor> RequestInterceptor::for_worker(std::shared_ptr<Session> requests, const std::string& script_url) {
  const std::string target_id = requests->target_id();
  auto worker = for_frame(std::move(requests));
  worker->outlives_stop_ = true;
  // A worker made from a blob: address has the origin of the address inside it; one of any
  // other scheme (data:) an opaque origin.
  const std::string inner = script_url.starts_with("blob:") ? script_url.substr(5) : script_url;
  worker->note_frame_origin(target_id, origin_of_url(inner), script_url);
  return worker;
}

bool RequestInterceptor::serves() const {
  std::lock_guard lock(mutex_);
  return !handlers_.empty() && !stopped_;
}

std::vector<std::shared_ptr<RequestInterceptor>> RequestInterceptor::frame_interceptors() const {
  std::vector<std::shared_ptr<RequestInterceptor>> out;
  std::lock_guard lock(mutex_);
  for (const auto& weak : frames_) {
    if (auto frame = weak.lock()) out.push_back(std::move(frame));
  }
  return out;
}

void RequestInterceptor::note_frame_origin(const std::string& frame_id, const std::string& origin, const std::string& url) {
  std::lock_guard lock(mutex_);
  frame_origins_[frame_id] = origin;
  frame_urls_[frame_id] = url;
}

void RequestInterceptor::forget_frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  frame_origins_.erase(frame_id);
  frame_urls_.erase(frame_id);
}

void RequestInterceptor::forget_chosen_files() {
  std::lock_guard lock(mutex_);
  chosen_files_.clear();
}

void RequestInterceptor::add_filter(const std::string& uri_pattern) {
  {
    std::lock_guard lock(mutex_);
    filters_.push_back(uri_pattern);
  }
  update();
  for (const auto& frame : frame_interceptors()) frame->add_filter(uri_pattern);
}

void RequestInterceptor::add_handler(WebResourceRequestedHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handlers_.push_back(handler);
  }
  update();
  for (const auto& frame : frame_interceptors()) frame->add_handler(handler);
}

void RequestInterceptor::update() const {
  // Without request handlers only navigations and the asset origin are paused; a page's other
  // requests then go to the network untouched.
  json patterns = json::array();
  patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
  patterns.push_back({{"urlPattern", std::string(kAssetOrigin) + "/*"}, {"requestStage", "Request"}});
  bool handled = false;
  {
    std::lock_guard lock(mutex_);
    handled = !handlers_.empty();
    if (handled) {
      for (const auto& filter : filters_) patterns.push_back({{"urlPattern", filter}, {"requestStage", "Request"}});
    }
  }
  // The end of each handled request, however it ends (the page may abort one on its way to the
  // body relay, where no paused stage tells of it), from before the first is paused.
  if (handled) session_->send("Network.enable", network_events_without_bodies());
  session_->send("Fetch.enable", {{"patterns", patterns}});
}

void RequestInterceptor::stop() {
  stopped_ = true;
  for (const auto& frame : frame_interceptors()) frame->stop();
  std::map<std::string, Streamed> streamed;
  std::map<std::string, Document> unended;
  {
    std::lock_guard lock(mutex_);
    streamed.swap(streamed_);
    unended.swap(unended_);
    announced_.clear();
    // The requests held for the page's busy task went with the page.
    held_.clear();
    page_busy_ = false;
  }
  for (const auto& [id, entry] : streamed) session_->connection()->body_relay().withdraw(entry.address);
  // The window went, and every request of its page with it.
  for (const auto& [id, document] : unended) {
    if (auto args = document.args.lock()) args->drop();
    // A worker that outlives the window waits on: its request fails (one the browser was given
    // its answer for already refuses the command).
    if (outlives_stop_ && !document.request_id.empty()) {
      session_->send("Fetch.failRequest", {{"requestId", document.request_id}, {"errorReason", "Failed"}});
    }
  }
}

bool RequestInterceptor::on_session_event(const std::string& method, json& params) {
  if (method == "Fetch.requestPaused") {
    on_request_paused(params);
    return true;
  }
  if (method.starts_with("Network.")) {
    if (method == "Network.loadingFailed" || method == "Network.loadingFinished") {
      request_ended(params.value("requestId", std::string()));
    } else if (method == "Network.requestWillBeSent") {
      request_announced(params);
    }
    return true;
  }
  if (method == "Page.frameDetached") {
    const std::string frame = params.value("frameId", std::string());
    forget_frame(frame);
    // A frame that moved to another process goes on there.
    if (params.value("reason", std::string()) != "swap") document_gone(frame, {});
  } else if (method == "Page.frameNavigated") {
    const json& frame = params["frame"];
    note_frame_origin(frame.value("id", std::string()), frame.value("securityOrigin", std::string()),
                      frame.value("url", std::string()));
    document_gone(frame.value("id", std::string()), frame.value("loaderId", std::string()));
  } else if (method == "Runtime.executionContextCreated") {
    // A document's own script world tells its true origin, an opaque one (a sandboxed frame) as
    // "null", where the commit names the origin of its address.
    const json& context = params["context"];
    const json aux = context.value("auxData", json::object());
    const std::string frame = aux.value("frameId", std::string());
    if (aux.value("isDefault", false) && !frame.empty()) {
      std::lock_guard lock(mutex_);
      frame_origins_[frame] = context.value("origin", std::string());
    }
  } else if (method == "Runtime.bindingCalled" && params.value("name", std::string()) == kPageBusyBindingName) {
    if (params.value("payload", std::string()) == "belegt") {
      std::lock_guard lock(mutex_);
      page_busy_ = true;
    } else {
      page_free();
    }
    return true;
  } else if (method == "Runtime.executionContextsCleared") {
    // The page's document went with its script world (also when its renderer ended): no task of
    // it runs.
    page_free();
  } else if (method == "Target.detachedFromTarget") {
    stop();
  }
  return false;
}

void RequestInterceptor::on_request_paused(json& params) {
  if (stopped_) {
    // Only a target that outlives the window whose handlers served it (a shared worker, whose
    // route had not yet picked another window) still asks: nothing of it goes on untouched.
    session_->send("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())}, {"errorReason", "BlockedByClient"}});
    return;
  }
  if (on_streamed_request_paused(params.value("requestId", std::string()), params)) return;
  // The room the body took in the budget goes with the request.
  ByteLease taken = take_message_body_lease();
  auto body_lease = taken ? std::make_shared<ByteLease>(std::move(taken)) : nullptr;
  if (auto spilled = take_message_spilled_bodies()) {
    // Its body's room was not free when it came: a worker waits for the room, reads the bytes
    // back from the disk and goes on from there, while the reader goes on with the next message.
    const std::string request_id = params.value("requestId", std::string());
    const bool posted =
        to_worker_ && to_worker_([self = shared_from_this(), params = std::move(params), spilled = std::move(spilled),
                                  body_lease = std::move(body_lease)](std::stop_token stop) mutable {
          const std::string request_id = params.value("requestId", std::string());
          if (self->stopped_ || stop.stop_requested()) {
            if (!self->stopped_) self->session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
            return;
          }
          const std::size_t more = spilled->size();
          if (auto room = self->take_body_room(params["request"], std::move(spilled), body_lease, more); !room) {
            return self->refuse_upload(request_id, room.error());
          }
          self->take_paused_request(params, std::move(body_lease));
        });
    if (!posted) session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  take_paused_request(params, std::move(body_lease));
}

void RequestInterceptor::take_paused_request(json& params, std::shared_ptr<ByteLease> body_lease) {
  const bool main_document = params.value("resourceType", std::string()) == "Document" &&
                             params.value("frameId", std::string()) == session_->target_id();
  if (!main_document || !navigation_) return route_request(params, BELVANTO_TRACE(nullptr, ) std::move(body_lease));
  // A page busy in the task that started its navigation takes the new document only once that
  // task is done. A close of the window that comes after the answer and before then is dropped
  // by the browser (the new document takes the window, and the user's keys had no effect); one
  // that comes while the request still waits ends the navigation and is put to the page as its
  // leave question, which the shell hears as the close it is. So the request waits for the end
  // of that task, when the page could first take its answer anyway. Nothing of a navigation the
  // close ended has reached the backend: a form sent again is not taken twice.
  {
    std::lock_guard lock(mutex_);
    if (page_busy_) {
      held_.emplace_back(std::move(params), std::move(body_lease));
      return;
    }
  }
  check_navigation(params, std::move(body_lease));
}

void RequestInterceptor::page_free() {
  std::vector<std::pair<json, std::shared_ptr<ByteLease>>> held;
  {
    std::lock_guard lock(mutex_);
    page_busy_ = false;
    held.swap(held_);
  }
  for (auto& [params, body_lease] : held) check_navigation(params, std::move(body_lease));
}

void RequestInterceptor::check_navigation(json& params, std::shared_ptr<ByteLease> body_lease) {
  // The window's navigation hook is the window's and runs on the UI thread; the request waits
  // there for its answer, and the reader goes on with the next message.
  BELVANTO_TRACE(auto trace = start_request_trace();)
  const bool posted = to_ui_ && to_ui_([self = shared_from_this(), params = std::move(params), BELVANTO_TRACE(trace, ) body_lease]() mutable {
    BELVANTO_TRACE(note_trace(trace);)
    const std::string request_id = params.value("requestId", std::string());
    const json& request = params["request"];
    const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
    if (self->stopped_) return;
    if (!self->navigation_(url)) {
      // Aborted leaves the page where it was, its script state intact.
      self->session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
    self->route_request(params, BELVANTO_TRACE(std::move(trace), ) std::move(body_lease));
  });
  // No UI thread any more: the application ends, and the page with it.
  static_cast<void>(posted);
}

void RequestInterceptor::route_request(json& params, BELVANTO_TRACE(TraceRef trace, ) std::shared_ptr<ByteLease> body_lease,
                                       bool may_wait) {
  const std::string request_id = params.value("requestId", std::string());
  const json& request = params["request"];
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  // Request handlers see the asset origin like any other address when another page asks for
  // it (a tenant window's transport refuses it). A page of the asset origin itself (the splash
  // a tenant window shows until its first page, which on a loaded machine may ask for its
  // favicon after the tenant's handler was attached) is the shell's own: its requests, like
  // what the handlers leave unanswered, are served from the asset table.
  const auto asset_key = asset_key_of(url);
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    const auto frame = frame_origins_.find(params.value("frameId", std::string()));
    const bool shell_page = frame != frame_origins_.end() && frame->second == kAssetOrigin;
    for (const auto& filter : filters_) wanted = wanted || uri_matches(filter, url);
    wanted = wanted && !handlers_.empty() && !(asset_key && shell_page);
  }
  if (wanted && !may_wait && has_file_parts(request)) {
    // The files of its body wait for their room and are read from the disk: on a worker, never
    // on the pipe's reader or the UI thread.
    const bool posted = to_worker_ && to_worker_([self = shared_from_this(), params = std::move(params),
                                                   BELVANTO_TRACE(trace, ) body_lease](std::stop_token stop) mutable {
      if (self->stopped_) return;
      if (stop.stop_requested()) {
        self->session_->send("Fetch.failRequest", {{"requestId", params.value("requestId", std::string())}, {"errorReason", "Failed"}});
        return;
      }
      self->route_request(params, BELVANTO_TRACE(std::move(trace), ) std::move(body_lease), true);
    });
    if (!posted) session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  if (wanted) {
    raise_request_event(request_id, params, BELVANTO_TRACE(std::move(trace), ) std::move(body_lease));
    return;
  }
  if (asset_key) {
    serve_asset(request_id, *asset_key);
    return;
  }
  session_->send("Fetch.continueRequest", {{"requestId", request_id}});
}

void RequestInterceptor::refuse_upload(const std::string& request_id, const Error& refusal) const {
  if (stopped_) return;
  const int status = refusal_status(refusal_of(refusal));
  const std::string& text = refusal.text;
  session_->send_with_bytes("Fetch.fulfillRequest",
                            {{"requestId", request_id},
                             {"responseCode", status},
                             {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}},
                                                              {{"name", "Cache-Control"}, {"value", "no-store"}}})}},
                            "body", text);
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
                                             BELVANTO_TRACE(TraceRef trace, ) std::shared_ptr<ByteLease> body_lease) {
  BELVANTO_TRACE(if (!trace) trace = start_request_trace();)
  auto webview = webview_.lock();
  if (!webview) {
    BELVANTO_TRACE(TraceScope answering(trace, TraceScope::Kind::answer);)
    session_->send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  json& request = params["request"];
  // The one conversion of the headers on their way in: the browser's object, moved into the
  // list that the request, its header collection and their iterators share.
  std::vector<HttpHeader> headers;
  json& given = request["headers"];
  headers.reserve(given.size() + 1);
  for (const auto& [name, value] : given.items()) {
    headers.push_back({name, value.is_string() ? std::move(value.get_ref<std::string&>()) : value.dump()});
  }
  const std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  const bool navigation = params.value("resourceType", std::string()) == "Document";
  std::string opaque_initiator;
  if (!navigation) {
    std::lock_guard lock(mutex_);
    const std::string frame_id = params.value("frameId", std::string());
    const auto origin = frame_origins_.find(frame_id);
    const auto url = frame_urls_.find(frame_id);
    // A request that a server's redirect made is not the document's own.
    if (origin != frame_origins_.end() && url != frame_urls_.end() && origin_of_url(origin->second) == "null" &&
        !params.contains("redirectedRequestId")) {
      opaque_initiator = url->second;
    }
  }
  if (!header_value(headers, "sec-fetch-site")) {
    RequestOrigins origins{header_value(headers, "origin"), std::nullopt, header_value(headers, "referer"), navigation};
    {
      std::lock_guard lock(mutex_);
      if (auto frame = frame_origins_.find(params.value("frameId", std::string())); frame != frame_origins_.end()) {
        origins.frame_origin = frame->second;
      }
    }
    // First, as the one header that says how the request relates to its initiator.
    if (auto site = infer_fetch_site(origins, url)) headers.insert(headers.begin(), {"Sec-Fetch-Site", std::move(*site)});
  }
  std::optional<std::string> body;
  HResult body_failure = kSOk;
  if (request.value("hasPostData", false) || request.contains("postDataEntries")) {
    auto read = request_body(request, body_lease);
    if (!read && has_file_parts(request)) {
      // An upload that cannot be put together is answered here, with its cause.
      BELVANTO_TRACE(TraceScope answering(trace, TraceScope::Kind::answer);)
      return refuse_upload(request_id, read.error());
    }
    if (read) {
      body = std::move(*read);
    } else {
      body = std::string();
      body_failure = kEFail;
    }
  }
  std::optional<std::vector<Cookie>> own_cookies;
  if (body_lease) own_cookies = cookies_of_header(header_value(headers, "cookie"));
  auto resource = std::make_shared<WebResourceRequest>(url, request.value("method", std::string("GET")), std::move(headers),
                                                       std::move(body), body_failure, std::move(body_lease));
  resource->set_opaque_initiator(std::move(opaque_initiator));
  std::weak_ptr<RequestInterceptor> weak = weak_from_this();
  auto asset = asset_key_of(url);
  Answered answered{request_id, params.value("networkId", std::string()), params.value("resourceType", std::string()), request.value("method", std::string("GET"))};
  const std::string network_id = answered.network_id;
  // Only the answers the relay carries reach the page as they arrive; any other large body is
  // waited for whole.
  WebResourceRequestedEventArgs::StreamCheck stream_check = [resource_type = answered.resource_type, method = answered.method](
                                                                std::uint32_t status, std::string_view headers) {
    return relay_keeps_the_answer(resource_type, method, static_cast<int>(status), headers);
  };
  // The answer goes to the browser from the thread that gives it (a worker's deferral): the
  // pipe's writer takes it from there.
  auto args = std::make_shared<WebResourceRequestedEventArgs>(
      resource, [weak, answered = std::move(answered), asset = std::move(asset) BELVANTO_TRACE(, trace)](std::shared_ptr<WebResourceResponse> response) {
        BELVANTO_TRACE(TraceScope scope(trace, TraceScope::Kind::answer);)
        auto self = weak.lock();
        if (!self) return;
        if (!response && asset && !self->stopped_) return self->serve_asset(answered.request_id, *asset);
        self->finish_request(answered, response);
      });
  BELVANTO_TRACE(args->set_trace(trace);)
  args->set_stream_check(std::move(stream_check));
  if (!network_id.empty()) {
    // Its end is watched for from now on: a request the page drops is dropped by its handlers
    // too, and a read of the page may take the body relay.
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      ended = ended_unpaused_.erase(network_id) > 0;
      Document document{params.value("frameId", std::string()), {}, args, request_id};
      if (auto announced = announced_.extract(network_id)) {
        document.frame_id = std::move(announced.mapped().frame_id);
        document.loader_id = std::move(announced.mapped().loader_id);
      }
      if (!ended) unended_[network_id] = std::move(document);
    }
    if (ended) {
      // Its end came before its pause: nobody waits for the answer, and no handler sees it.
      BELVANTO_TRACE(TraceScope answering(trace, TraceScope::Kind::answer);)
      session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
  }
  std::vector<WebResourceRequestedHandler> current;  // a handler may add another
  {
    std::lock_guard lock(mutex_);
    current = handlers_;
  }
  BELVANTO_TRACE(TraceScope scope(trace);)
  {
    RaisedRequest raised(url, std::move(own_cookies));
    for (auto& handler : current) handler(*webview, args);
  }
  args->handlers_done();
}

void RequestInterceptor::finish_request(const Answered& answered, const std::shared_ptr<WebResourceResponse>& response) {
  const std::string& request_id = answered.request_id;
  if (stopped_) return;
  if (!response) {
    session_->send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  json params = {{"requestId", request_id},
                 {"responseCode", response->status},
                 {"responseHeaders", response_headers(response->headers)}};
  if (!response->reason.empty()) params["responsePhrase"] = response->reason;
  const bool relay = (response->stream || response->body.size() >= kStreamedBodyFrom) &&
                     relay_keeps_the_answer(answered.resource_type, answered.method, static_cast<int>(response->status),
                                            response->headers);
  if (relay) return stream_response(answered, response, std::move(params));
  // A body that still arrives is waited for and then goes whole, as a small one does.
  send_whole_when_complete(request_id, response, std::move(params));
}

void RequestInterceptor::stream_response(const Answered& answered, const std::shared_ptr<WebResourceResponse>& response,
                                         json fulfil) {
  const std::string& request_id = answered.request_id;
  const auto& connection = session_->connection();
  auto address = connection->body_relay().offer(response->stream ? response->stream : BodyStream::whole(response->body, response));
  if (!address) {
    // No listener to be had: the body goes in one message after all.
    return send_whole_when_complete(request_id, response, std::move(fulfil));
  }
  fulfil.erase("requestId");
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    // The page gave the request up while its answer was on the way: the browser may still take
    // a command for it, and nothing would ever come for the body.
    ended = !answered.network_id.empty() && !unended_.contains(answered.network_id);
    if (!ended) streamed_[request_id] = {*address, answered.network_id, std::move(fulfil)};
  }
  if (ended) return connection->body_relay().withdraw(*address);
  // The page's request goes on to the relay as a plain GET without the page's headers and
  // body; the page still sees its own address. Its response stage is paused for the status and
  // headers. The browser was started with the relay's port counted as a public address: its
  // check of local addresses lets this request through without any permission of the page's
  // origin (the page's own requests to loopback addresses are refused by the transport).
  std::weak_ptr<RequestInterceptor> weak = weak_from_this();
  json params = {{"requestId", request_id},
                 {"url", *address},
                 {"method", "GET"},
                 {"headers", json::array()},
                 {"interceptResponse", true}};
  session_->send_with_bytes("Fetch.continueRequest", std::move(params), "postData", std::string_view(),
                            [weak, request_id](const Result<json>& result) {
                              if (result) return;
                              if (auto self = weak.lock()) self->drop_streamed(request_id);
                            });
}

void RequestInterceptor::send_whole_when_complete(const std::string& request_id,
                                                  const std::shared_ptr<WebResourceResponse>& response, json fulfil) {
  fulfil["requestId"] = request_id;
  // A response the browser refuses (a malformed header) must not leave the page waiting.
  std::weak_ptr<Session> session = session_;
  const auto failed = [session, request_id](const Result<json>& result) {
    if (result) return;
    if (auto strong = session.lock()) strong->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
  };
  if (!response->stream) {
    // The response holds the body until the writer has written it: no copy of it is made.
    session_->send_with_bytes("Fetch.fulfillRequest", std::move(fulfil), "body", response->body, failed, response);
    return;
  }
  if (response->stream->window() < response->stream->length()) {
    // A body that flows through a window is never whole in memory: without its road beside the
    // pipe it cannot reach the page.
    response->stream->abandon();
    session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  // A body still on its way is waited for on a worker, never on the thread that handed it on.
  const bool posted = to_worker_ && to_worker_([self = shared_from_this(), response, fulfil = std::move(fulfil), failed,
                                                request_id](std::stop_token stop) mutable {
    auto& stream = *response->stream;
    BodyStream::Piece whole;
    while (!stop.stop_requested() && !self->stopped_) {
      whole = stream.wait_beyond(0, std::chrono::milliseconds(500));
      if (whole.failed || whole.ended) break;
    }
    if (self->stopped_) return;
    if (!whole.ended) {
      self->session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
      return;
    }
    self->session_->send_with_bytes("Fetch.fulfillRequest", std::move(fulfil), "body", whole.bytes, failed, response);
  });
  if (!posted) session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
}

void RequestInterceptor::request_ended(const std::string& network_id) {
  if (network_id.empty()) return;
  std::vector<std::string> withdrawn;
  std::vector<std::shared_ptr<WebResourceRequestedEventArgs>> dropped;
  {
    std::lock_guard lock(mutex_);
    announced_.erase(network_id);
    if (!unended_.contains(network_id) && ended_unpaused_.insert(network_id).second) {
      ended_unpaused_order_.push_back(network_id);
      if (ended_unpaused_order_.size() > kEndsKept) {
        ended_unpaused_.erase(ended_unpaused_order_.front());
        ended_unpaused_order_.pop_front();
      }
    }
    end_reads({network_id}, withdrawn, dropped);
  }
  // Nothing is answered: the request is over.
  for (const auto& address : withdrawn) session_->connection()->body_relay().withdraw(address);
  for (const auto& args : dropped) args->drop();
}

void RequestInterceptor::request_announced(const json& params) {
  const std::string type = params.value("type", std::string());
  if (type != "Fetch" && type != "XHR") return;
  const std::string network_id = params.value("requestId", std::string());
  Document document{params.value("frameId", std::string()), params.value("loaderId", std::string()), {}, {}};
  if (network_id.empty() || document.frame_id.empty() || document.loader_id.empty()) return;
  std::lock_guard lock(mutex_);
  // The browser may pause the read before it announces it.
  if (auto paused = unended_.find(network_id); paused != unended_.end()) {
    paused->second.frame_id = std::move(document.frame_id);
    paused->second.loader_id = std::move(document.loader_id);
    return;
  }
  announced_[network_id] = std::move(document);
}

void RequestInterceptor::document_gone(const std::string& frame_id, const std::string& loader_id) {
  const auto earlier = [&](const Document& document) {
    return document.frame_id == frame_id && !document.loader_id.empty() && document.loader_id != loader_id;
  };
  std::vector<std::string> withdrawn;
  std::vector<std::shared_ptr<WebResourceRequestedEventArgs>> dropped;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(announced_, [&](const auto& entry) { return earlier(entry.second); });
    std::vector<std::string> ended;
    for (const auto& [network_id, document] : unended_) {
      if (earlier(document)) ended.push_back(network_id);
    }
    end_reads(ended, withdrawn, dropped);
  }
  for (const auto& address : withdrawn) session_->connection()->body_relay().withdraw(address);
  for (const auto& args : dropped) args->drop();
}

void RequestInterceptor::end_reads(const std::vector<std::string>& network_ids, std::vector<std::string>& withdrawn,
                                   std::vector<std::shared_ptr<WebResourceRequestedEventArgs>>& dropped) {
  for (const auto& network_id : network_ids) {
    auto ended = unended_.extract(network_id);
    if (!ended) continue;
    if (auto args = ended.mapped().args.lock()) dropped.push_back(std::move(args));
    for (auto it = streamed_.begin(); it != streamed_.end(); ++it) {
      if (it->second.network_id != network_id) continue;
      withdrawn.push_back(std::move(it->second.address));
      streamed_.erase(it);
      break;
    }
  }
}

void RequestInterceptor::drop_streamed(const std::string& request_id) {
  std::optional<Streamed> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto it = streamed_.find(request_id); it != streamed_.end()) {
      entry = std::move(it->second);
      streamed_.erase(it);
    }
  }
  if (!entry) return;
  session_->connection()->body_relay().withdraw(entry->address);
  session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
}

bool RequestInterceptor::on_streamed_request_paused(const std::string& request_id, const json& params) {
  const bool response_stage = params.contains("responseStatusCode") || params.contains("responseErrorReason");
  std::optional<Streamed> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = streamed_.find(request_id);
    if (it == streamed_.end()) {
      // A response stage nobody waits for any more (the window is going): the request ends.
      if (response_stage && !stopped_) session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
      return response_stage;
    }
    if (!response_stage) {
      // Paused again on its way to the relay: on it goes, its response stage still to pause.
      session_->send("Fetch.continueRequest", {{"requestId", request_id}, {"interceptResponse", true}});
      return true;
    }
    entry = std::move(it->second);
    streamed_.erase(it);
  }
  if (stopped_) return true;
  if (params.contains("responseErrorReason") || params.value("responseStatusCode", 0) != 200) {
    session_->connection()->body_relay().withdraw(entry->address);
    session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return true;
  }
  json answer = std::move(entry->answer);
  answer["requestId"] = request_id;
  session_->send("Fetch.continueResponse", std::move(answer), [weak = weak_from_this(), request_id, address = entry->address](const Result<json>& result) {
    if (result) return;
    auto self = weak.lock();
    if (!self) return;
    self->session_->connection()->body_relay().withdraw(address);
    self->session_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
  });
  return true;
}

}  // namespace belvanto::webview::devtools
