#include "web_transport/request_capture.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/error.h"
#include "web_transport/app_origin.h"
#include "web_transport/backend_forwarding.h"
#include "web_transport/local_target.h"
#include "web_transport/loopback_refusal.h"
#include "web_transport/pending_requests.h"
#include "web_transport/transport_failure.h"
#include "web_transport/webview_response.h"

namespace belvanto {

using webview::HResult;
using webview::kSOk;

namespace {

std::atomic<std::uint64_t> request_counter{1};

constexpr const char* kWorkerNotStarted = "Transport-Thread konnte nicht gestartet werden";

bool has_line_breaking_character(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// Headers the shell sets itself or that must never reach the backend from the page.
bool dropped_header(const std::string& lowered) {
  static constexpr std::string_view names[] = {"host",           "cookie",          "connection",
                                               "authorization",  "content-length",  "accept-encoding",
                                               "transfer-encoding", "proxy-authorization", "x-belvanto-instance-token"};
  return std::find(std::begin(names), std::end(names), lowered) != std::end(names);
}

HResult answer_at_once(const TransportHandlerState& state, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args,
                       const TransportResult& result) {
  const auto built = build_webview_response(*state.record, state.environment, args, result);
  return built ? kSOk : built.error().code;
}

// A request whose host is a name waits while a worker of the page-request runner asks the
// resolver where the name leads: one that leads to this machine gets the refusal, before the
// browser has connected anywhere; every other goes on to the network.
HResult hold_until_resolved(const TransportHandlerState& state, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args,
                            std::string name) {
  webview::AppHandle* app = state.app;
  if (app == nullptr) return answer_at_once(state, args, fail(kWorkerNotStarted));
  const std::uint64_t id = next_transport_request_id();
  auto deferral = args->get_deferral();
  if (!deferral) return deferral.error().code;
  // A replaced entry is released here.
  static_cast<void>(register_pending_request(id, PendingWebRequest{state.webview.lock(), args, *deferral, state.environment}));
  TransportRecord* record = state.record;
  const bool started = app->page_requests().post([id, name = std::move(name), record, app](std::stop_token stop) {
    // Queued while the application began to end: the request goes with the page.
    if (stop.stop_requested()) {
      static_cast<void>(take_pending_request(id));
      return;
    }
    if (!resolves_to_this_machine(name)) {
      release_webview_request(*record, id);
      return;
    }
    TransportRecord unrecorded;
    complete_webview_request(app->ending() ? unrecorded : *record, id, fail(kForeignLocalTarget));
  });
  if (!started) {
    if (!app->ending()) {
      complete_webview_request(*record, id, fail(kWorkerNotStarted));
    } else {
      static_cast<void>(take_pending_request(id));
    }
  }
  return kSOk;
}

}  // namespace

bool made_by_own_opaque_document(const webview::WebResourceRequest& request, const BackendInstance& instance) {
  return !request.opaque_initiator().empty() && strip_app_origin(request.opaque_initiator(), instance.tenant_id).has_value();
}

std::uint64_t next_transport_request_id() { return request_counter.fetch_add(1); }

Status attach_web_transport(webview::AppHandle& app, TransportRecord& record, webview::Window& window,
                            const BackendInstance& instance) {
  return attach_web_transport(app, record, window, instance, kAttachWait);
}

Status attach_web_transport(webview::AppHandle& app, TransportRecord& record, webview::Window& window,
                            const BackendInstance& instance, std::chrono::milliseconds wait) {
  set_transport_log_root(record, instance.root);
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  TransportInstall parts{instance, &app, &record, std::move(reply)};
  const auto taken = window.with_webview(
      [parts = std::move(parts)](const std::shared_ptr<webview::WebView>& view) { install_web_transport(parts, view); });
  if (!taken) return fail(kWebViewUnreachable);
  if (answer.wait_for(wait) != std::future_status::ready) return fail(kWebViewNotAnswering);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The step was dropped without running.
    return fail(kWebViewNotAnswering);
  }
}

void install_web_transport(TransportInstall parts, const std::shared_ptr<webview::WebView>& webview) {
  const auto answer = [&](Status status) {
    if (!parts.reply) return;
    try {
      parts.reply->set_value(std::move(status));
    } catch (const std::future_error&) {
      // Answered already: nothing waits for a second answer.
    }
  };
  const auto failed_with = [&](HResult code) { answer(fail(format_hresult_error("WebView.Transport.Install", code))); };
  if (!webview) return failed_with(webview::kEPointer);
  auto environment = webview->environment();
  if (!environment) return failed_with(environment.error().code);
  auto cookie_manager = webview->cookie_manager();
  if (!cookie_manager) return failed_with(cookie_manager.error().code);
  if (const HResult filter = webview->add_web_resource_requested_filter("*", webview::ResourceContext::all); webview::failed(filter)) {
    return failed_with(filter);
  }
  // Uploads count against a budget of their own, from their first byte until the backend has them.
  if (parts.record != nullptr) webview->count_request_bodies_in(parts.record->upload_budget);
  auto state = std::make_shared<TransportHandlerState>();
  state->instance = parts.instance;
  state->app = parts.app;
  state->record = parts.record;
  state->environment = std::move(*environment);
  state->webview = webview;
  state->cookie_manager = std::move(*cookie_manager);
  const HResult added = webview->add_web_resource_requested(
      [state](webview::WebView& sender, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
        return on_web_resource_requested(state, sender, args);
      });
  if (webview::failed(added)) return failed_with(added);
  answer(ok());
}

HResult on_web_resource_requested(const std::shared_ptr<TransportHandlerState>& state, webview::WebView& /*sender*/,
                                  const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
  if (!args || !state || state->record == nullptr) return kSOk;
  auto request = args->request();
  if (!request) return request.error().code;
  if (!*request) return webview::kEPointer;
  auto uri = (*request)->uri();
  if (!uri) return uri.error().code;

  if (strip_app_origin(*uri, state->instance.tenant_id)) {
    auto read = read_webview_request(**request, *uri, state->instance);
    if (!read) return answer_at_once(*state, args, fail(read.error()));
    const bool opaque = made_by_own_opaque_document(**request, state->instance);
    const std::uint64_t id = next_transport_request_id();
    auto deferral = args->get_deferral();
    if (!deferral) return deferral.error().code;
    // A replaced entry is released here.
    static_cast<void>(register_pending_request(id, PendingWebRequest{state->webview.lock(), args, *deferral, state->environment}));
    auto job = std::make_shared<TransportJob>(TransportJob{std::move(*read), id, state->instance, state->app, state->record, nullptr, {}});
    if (state->environment && state->environment->takes_streams()) job->takes_stream = args->stream_check();
    job->page_request = args;
    if (opaque) {
      // A document under an opaque origin holds none of the app origin's cookies.
      on_cookies_received(std::move(*job), kSOk, std::vector<webview::Cookie>{});
      return kSOk;
    }
    const HResult started =
        state->cookie_manager
            ? state->cookie_manager->get_cookies(*uri,
                                                 [job](HResult outcome, std::optional<std::vector<webview::Cookie>> cookies) {
                                                   on_cookies_received(std::move(*job), outcome, std::move(cookies));
                                                 })
            : webview::kEPointer;
    if (webview::failed(started)) {
      // A web view that was closed meanwhile refuses the lookup: the request went with its page,
      // which is no failure of the transport.
      TransportRecord unrecorded;
      complete_webview_request(started == webview::kEInvalidState ? unrecorded : *state->record, id,
                               fail(format_hresult_error("WebView.GetCookies", started)));
    }
    return kSOk;
  }
  if (is_app_domain_url(*uri) || is_foreign_loopback_url(*uri, 0) || names_own_address(*uri)) {
    return answer_at_once(*state, args, fail(kForeignLocalTarget));
  }
  if (auto name = name_to_resolve(*uri)) return hold_until_resolved(*state, args, std::move(*name));
  return kSOk;
}

Result<TransportRequest> read_webview_request(webview::WebResourceRequest& request, const std::string& uri,
                                              const BackendInstance& instance) {
  TransportRequest out;
  auto method = request.method();
  if (!method) return fail(format_hresult_error("Anfragemethode fehlt", method.error().code));
  out.method = std::move(*method);

  ASSIGN_OR_RETURN(auto path, app_url_to_backend_path(uri, instance.tenant_id));
  out.path = std::move(path);

  // A page of the tenant's own that runs under an opaque origin (the tenant sandboxed it) asks
  // as "null", cross-site to its own address: its requests are the tenant's, and the browser
  // holds their answers to that origin's rules.
  const bool own_opaque = made_by_own_opaque_document(request, instance);
  auto headers = request.headers();
  if (!headers) return fail(format_hresult_error("Anfrageheader fehlen", headers.error().code));
  if (!*headers) return fail(format_hresult_error("Anfrageheader fehlen", webview::kEPointer));
  auto iterator = (*headers)->get_iterator();
  if (!iterator) return fail(format_hresult_error("Anfrageheader fehlen", iterator.error().code));
  if (!*iterator) return fail(format_hresult_error("Anfrageheader fehlen", webview::kEPointer));
  auto more = (*iterator)->has_current_header();
  if (!more) return fail(format_hresult_error("Anfrageheader unlesbar", more.error().code));
  while (*more) {
    auto header = (*iterator)->current_header();
    if (!header) return fail(format_hresult_error("Anfrageheader unlesbar", header.error().code));
    const std::string lowered = ascii_lower(header->name);
    if (!dropped_header(lowered)) {
      if (lowered == "origin" || lowered == "referer") {
        const bool own_opaque_origin = lowered == "origin" && header->value == "null" && own_opaque;
        if (!own_opaque_origin && !strip_app_origin(header->value, instance.tenant_id)) return fail(kForeignRequestOrigin);
      } else if (lowered == "sec-fetch-site" && header->value == "cross-site" && !own_opaque) {
        return fail(kCrossTenantRequest);
      }
      if (has_line_breaking_character(header->name) || has_line_breaking_character(header->value)) {
        return fail(kInvalidRequestHeader);
      }
      out.headers.append(header->name).append(": ").append(header->value).append("\r\n");
    }
    more = (*iterator)->move_next();
    if (!more) return fail(format_hresult_error("Anfrageheader unlesbar", more.error().code));
  }
  out.headers.append("Accept-Encoding: identity\r\n");
  out.headers.append("X-Belvanto-Instance-Token: ").append(instance.instance_token).append("\r\n");

  auto content = request.content();
  if (!content && content.error().code != webview::kEPointer) {
    return fail(format_hresult_error("WebView.Request.Content", content.error().code));
  }
  if (content && *content && (*content)->shared_bytes()) {
    // The request's own bytes, shared: an upload of many megabytes is not held twice. Its room
    // in the budget goes with it.
    out.shared_body = (*content)->shared_bytes();
    out.body_lease = request.body_lease();
    // From here the transport alone holds the bytes, so that they go once the backend has them.
    request.let_go_of_body();
    if (out.shared_body->size() > kMaxTransportBody) return fail(kRequestTooLarge);
  } else if (content && *content) {
    std::vector<char> buffer(kTransportReadPiece);
    // The stream tells its size: the body is made that large once instead of growing.
    out.body.reserve(std::min((*content)->remaining(), kMaxTransportBody));
    for (;;) {
      std::fill(buffer.begin(), buffer.end(), '\0');
      auto read = (*content)->read(buffer.data(), buffer.size());
      if (!read) return fail(format_hresult_error("Anfrageinhalt unlesbar", read.error().code));
      if (*read == 0) break;
      if (out.body.size() + *read > kMaxTransportBody) return fail(kRequestTooLarge);
      out.body.append(buffer.data(), *read);
    }
  }
  return out;
}

HResult on_cookies_received(TransportJob job, HResult outcome, std::optional<std::vector<webview::Cookie>> cookies) {
  const auto code_of_last_error = [] { return webview::hresult_from_win32(platform::last_error()); };
  std::optional<HResult> error;
  if (webview::failed(outcome)) {
    error = outcome;
  } else if (!cookies) {
    error = code_of_last_error();
  } else {
    std::string joined;
    for (const auto& cookie : *cookies) {
      if (has_line_breaking_character(cookie.name) || has_line_breaking_character(cookie.value)) {
        error = code_of_last_error();
        break;
      }
      if (!joined.empty()) joined.append("; ");
      joined.append(cookie.name).append("=").append(cookie.value);
    }
    if (!error && !joined.empty()) job.request.headers.append("Cookie: ").append(joined).append("\r\n");
  }
  const std::uint64_t id = job.request_id;
  if (job.record == nullptr) return kSOk;
  // A failure while the application ends (the backend stopped by the exit road or a failed
  // start), or a lookup aborted because the request's page went, is no failure of the
  // transport: the page still gets the error answer, but the application's record and its log
  // are left alone.
  TransportRecord unrecorded;
  const bool page_went = outcome == webview::kEAbort;
  TransportRecord& record = page_went || (job.app != nullptr && job.app->ending()) ? unrecorded : *job.record;
  if (error) {
    complete_webview_request(record, id, fail(format_hresult_error("WebView.GetCookies.Callback", *error)));
    return kSOk;
  }
  webview::AppHandle* app = job.app;
  if (app == nullptr) {
    complete_webview_request(record, id, fail(kWorkerNotStarted));
    return kSOk;
  }
  auto owned = std::make_shared<TransportJob>(std::move(job));
  // A worker of the application's page-request runner hands the request to the exchange loop,
  // which carries it to its answer; the runner queues what finds every worker busy.
  const bool started = app->page_requests().post([owned](std::stop_token stop) {
    // Queued while the application began to end: the request goes with the page, and its
    // pending entry is let go.
    if (stop.stop_requested()) {
      static_cast<void>(take_pending_request(owned->request_id));
    } else {
      dispatch_transport_response(std::move(*owned));
    }
  });
  if (!started) {
    // An application that is ending lets the request go with the page.
    if (!app->ending()) {
      complete_webview_request(record, id, fail(kWorkerNotStarted));
    } else {
      static_cast<void>(take_pending_request(id));
    }
  }
  return kSOk;
}

}  // namespace belvanto
