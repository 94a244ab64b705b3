#include "web_transport/backend_forwarding.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "platform/http_client.h"
#include "webview/app_handle.h"
#include "web_transport/app_origin.h"
#include "web_transport/pending_requests.h"
#include "web_transport/transport_failure.h"
#include "web_transport/webview_response.h"

namespace belvanto {

namespace {

// The Location value as the page receives it, or nothing when it is refused.
std::optional<std::string> judge_location(std::string_view value, std::string_view tenant_id, const std::string& backend_origin) {
  if (value.starts_with(backend_origin)) {
    const std::string_view rest = value.substr(backend_origin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return tenant_app_origin(tenant_id) + std::string(rest);
    }
  }
  if (value.starts_with('/') && !value.starts_with("//")) return std::string(value);
  if (strip_app_origin(value, tenant_id)) return std::string(value);
  if (value.starts_with("https://") || value.starts_with("http://")) return std::string(value);
  return std::nullopt;
}

}  // namespace

Result<std::string> convert_backend_response_head(std::string_view raw_head, std::string_view tenant_id, std::uint16_t port) {
  const std::string backend_origin = "http://127.0.0.1:" + std::to_string(port);
  // The page sees one length or none: a list or a repeat would read as "5, 5" in the browser.
  const auto length = platform::declared_body_length(raw_head);
  if (!length) return fail(kInvalidResponseLength);
  bool length_given = false;
  std::string block;
  bool status_line = true;
  std::size_t start = 0;
  while (start <= raw_head.size()) {
    auto end = raw_head.find('\n', start);
    if (end == std::string_view::npos) end = raw_head.size();
    std::string_view line = raw_head.substr(start, end - start);
    if (end < raw_head.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (status_line) {
      status_line = false;
      continue;
    }
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(kInvalidResponseHeader);
    const std::string_view name = line.substr(0, colon);
    std::string value(trim_unicode_whitespace(line.substr(colon + 1)));
    const std::string lowered = ascii_lower(name);
    if (lowered == "transfer-encoding" || lowered == "connection" || lowered == "keep-alive") continue;
    if (lowered == "content-length") {
      if (length_given) continue;
      length_given = true;
      value = std::to_string(**length);
    }
    if (lowered == "location") {
      auto judged = judge_location(value, tenant_id, backend_origin);
      if (!judged) return fail(kInvalidRedirect);
      value = std::move(*judged);
    }
    block.append(name).append(": ").append(value).append("\r\n");
  }
  return block;
}

namespace {

// One request's exchange with the backend and what it learns on the way: the exchange's
// callbacks write here, on whatever thread the client runs them.
struct BackendExchange {
  BackendExchange(TransportRequest& r, const BackendInstance& i, ByteBudget* budget, HeadHandOn on)
      : request(r), instance(i), hand_on(std::move(on)) {
    exchange.port = instance.port;
    exchange.method = request.method;
    exchange.target = request.path;
    exchange.header_block = request.headers;
    exchange.body = request.body_bytes();
    exchange.user_agent = kTransportUserAgent;
    exchange.max_head_bytes = kMaxResponseHead;
    exchange.max_body_bytes = kMaxTransportBody;
    exchange.read_piece = kTransportReadPiece;
    exchange.body_budget = budget;
    exchange.body_sent = [this] {
      // The backend has the body: the bytes go, and their room with them, before the answer's
      // body takes its own. A backend that answers before it took them all keeps them held
      // until the request ends.
      if (!request.body_lease) return;
      request.shared_body.reset();
      request.body = std::string();
      request.body_lease->give_back(request.body_lease->held());
    };
    exchange.accept_head = [this](const std::string& raw_head) {
      converted = convert_backend_response_head(raw_head, instance.tenant_id, instance.port);
      if (!converted->has_value()) return false;
      if (hand_on) {
        const auto length = platform::declared_body_length(raw_head);
        stream = hand_on(**converted, platform::status_of_head(raw_head).value_or(0), length ? *length : std::nullopt);
      }
      return true;
    };
    // A body handed on with the head goes straight into the stream that carries it to the page.
    exchange.body_stream = [this](std::size_t) { return stream; };
  }
  BackendExchange(const BackendExchange&) = delete;
  BackendExchange& operator=(const BackendExchange&) = delete;

  // The answer as the transport gives it, from what the client gave.
  TransportResult conclude(Result<platform::HttpAnswer> answer) {
    if (!answer) {
      const Error& error = answer.error();
      switch (error.kind) {
        case Error::Kind::head_size: return fail(kInvalidResponseHead);
        case Error::Kind::head_refused:
          return fail(converted && !converted->has_value() ? converted->error().text : std::string(kInvalidResponseHead));
        case Error::Kind::body_size: return fail(kResponseTooLarge);
        case Error::Kind::body_length: return fail(kInvalidResponseLength);
        case Error::Kind::body_room:
          // The shell's own answer, like an upload it has no room for: nothing failed.
          return TransportResponse{kErrorResponseHeaders, kResponseNoRoom, kNoRoomStatus, nullptr, nullptr};
        default: return fail(error.stage + ": " + platform::win32_text(error.code));  // a failed call
      }
    }
    if (!converted || !converted->has_value()) return fail(kInvalidResponseHead);
    return TransportResponse{std::move(**converted), std::move(answer->body), answer->status,
                             std::make_shared<ByteLease>(std::move(answer->body_lease)), stream};
  }

  // The exchange run one at a time, on the calling thread.
  TransportResult run() { return conclude(platform::http_exchange(exchange)); }

  TransportRequest& request;
  const BackendInstance& instance;
  const HeadHandOn hand_on;
  platform::HttpExchange exchange;
  std::optional<Result<std::string>> converted;
  std::shared_ptr<BodyStream> stream;
};

// A page request on its way: the job, and its exchange, which names the job's request.
struct Forwarding {
  explicit Forwarding(TransportJob j) : job(std::move(j)) {}
  TransportJob job;
  std::shared_ptr<BodyStream> handed_on;
  std::optional<BackendExchange> backend;
  // The page dropped the request, or its body's reader gave it up: its exchange is ended, and
  // nobody waits for the answer. Any thread; the exchange's cancel may come after the drop.
  void drop() {
    platform::HttpExchanges::Cancel now;
    {
      std::lock_guard lock(mutex);
      dropped = true;
      now = cancel;
    }
    if (now) now();
  }
  void started(platform::HttpExchanges::Cancel ends) {
    {
      std::lock_guard lock(mutex);
      cancel = ends;
      if (!dropped) return;
    }
    ends();
  }
  std::mutex mutex;
  std::atomic<bool> dropped{false};
  platform::HttpExchanges::Cancel cancel;  // under the mutex
};

// The page's answer once the exchange ended, on the thread that ended it.
void answer_page(Forwarding& f, TransportResult result) {
  TransportJob& job = f.job;
  if (f.dropped && !result) {
    // Ended because the page dropped the request: no failure of the transport, and nobody to
    // answer. A body on its way ends short.
    if (f.handed_on) {
      f.handed_on->fail();
    } else {
      static_cast<void>(take_pending_request(job.request_id));
    }
    return;
  }
  if (f.handed_on) {
    if (result) {
      // A body that arrived short of its length (where the client reports no failure for it)
      // fails here.
      f.handed_on->finish();
      return;
    }
    // The page has the head already: its body ends short, and the page's request fails.
    f.handed_on->fail();
    if (!(job.app != nullptr && job.app->ending())) log_transport_failure(*job.record, result.error().text);
    return;
  }
  // A forwarding that failed while the application ends (the backend stopped by the exit road
  // or a failed start) is no failure of the transport: the page still gets the error answer,
  // but the application's record and its log are left alone.
  if (!result && job.app != nullptr && job.app->ending()) {
    TransportRecord unrecorded;
    complete_webview_request(unrecorded, job.request_id, std::move(result));
    return;
  }
  complete_webview_request(*job.record, job.request_id, std::move(result));
}

}  // namespace

TransportResult send_backend_request_winhttp(TransportRequest& request, const BackendInstance& instance,
                                             ByteBudget* body_budget, const HeadHandOn& hand_on) {
  return BackendExchange(request, instance, body_budget, hand_on).run();
}

void dispatch_transport_response(TransportJob job) {
  // The answer goes to the web view from the thread that ends the exchange: the request never
  // waits for the UI thread, and the body is handed on, never copied on the way. While it waits
  // for the backend, and the answer's body for its turn in the budget of all answers in
  // flight, the request holds no thread.
  // A large body of a declared length goes on with its head and reaches the page as it
  // arrives, where the web view gives it to the page so. Any other is read whole here first, so
  // that a body cut short gets the transport's error answer, as a small one does.
  auto f = std::make_shared<Forwarding>(std::move(job));
  HeadHandOn hand_on;
  if (f->job.takes_stream && f->job.record != nullptr) {
    hand_on = [raw = f.get(), weak = std::weak_ptr<Forwarding>(f)](const std::string& head, std::uint32_t status, std::optional<std::uint64_t> length) -> std::shared_ptr<BodyStream> {
      TransportJob& job = raw->job;
      if (!length || *length < kStreamedBodyFrom || *length > kMaxTransportBody) return nullptr;
      // An answer that never has a body, whatever length it declares, goes whole.
      if (job.request.method == "HEAD" || status < 200 || status == 204 || status == 304) return nullptr;
      if (!job.takes_stream(status, head)) return nullptr;
      // Through a window: while the page does not take the body, the exchange pauses. One run on
      // the calling thread cannot pause, and holds the body whole.
      raw->handed_on = std::make_shared<BodyStream>(static_cast<std::size_t>(*length), job.app != nullptr ? kStreamWindow : 0);
      raw->handed_on->on_abandoned([weak] {
        if (const auto forwarding = weak.lock()) forwarding->drop();
      });
      complete_webview_request(*job.record, job.request_id, TransportResponse{head, {}, status, nullptr, raw->handed_on});
      return raw->handed_on;
    };
  }
  ByteBudget* budget = f->job.record != nullptr ? &f->job.record->body_budget : nullptr;
  f->backend.emplace(f->job.request, f->job.instance, budget, std::move(hand_on));
  webview::AppHandle* app = f->job.app;
  if (app == nullptr) {
    answer_page(*f, f->backend->run());
    return;
  }
  // The exchange is the forwarding's: it lives as long as the exchange runs.
  std::shared_ptr<const platform::HttpExchange> exchange(f, &f->backend->exchange);
  auto cancel = app->backend_exchanges().start(std::move(exchange), [f, app](Result<platform::HttpAnswer> answer) {
    TransportResult result = f->backend->conclude(std::move(answer));
    // A large whole body is handed over on a page-request worker, so that the exchanges
    // under way never wait for its copy into the message to the web view.
    const bool large = result && !f->handed_on && result->body.size() >= kStreamedBodyFrom;
    if (large) {
      auto carried = std::make_shared<TransportResult>(std::move(result));
      if (app->page_requests().post([f, carried](std::stop_token) { answer_page(*f, std::move(*carried)); })) return;
      result = std::move(*carried);
    }
    answer_page(*f, std::move(result));
  });
  f->started(std::move(cancel));
  // What the page drops ends at the backend: the exchange closes its connection, and its room
  // in the budget, held or waited for, goes.
  if (const auto page_request = f->job.page_request.lock()) {
    page_request->on_dropped([weak = std::weak_ptr<Forwarding>(f)] {
      if (const auto forwarding = weak.lock()) forwarding->drop();
    });
  }
}

}  // namespace belvanto
