// Exchanges side by side over WinHTTP's asynchronous mode. No thread waits for an answer or for
// a body's room: WinHTTP reports each step of an exchange on a thread of its own, and one pool
// work of ours opens the exchanges started and goes on with those whose room has come, so that
// nothing of an exchange runs within start or on the thread that freed the room.
//
// An exchange is worked on under its own mutex, by one thread at a time. A WinHTTP call may
// report its completion within itself, on the calling thread: that report is kept and handled
// by the caller once the call returned, so that nothing nests. An exchange that is over closes
// its handles outside its mutex and ends (done runs) once its request has reported its closing
// (the last report WinHTTP makes for it) and no thread works on it any more.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/win32/wide.h"
#include "platform/win32/winhttp_steps.h"

namespace belvanto::platform {

// Named, not anonymous: the loop's records hold its types.
namespace winhttp_async {

enum class Step { open, sent, head, available, read, failed, resumed, cancel };

struct Event {
  Step step = Step::open;
  DWORD bytes = 0;      // available, read
  DWORD_PTR call = 0;   // failed: the API_* the asynchronous result names
  DWORD error = 0;      // failed
};

struct Running;

}  // namespace winhttp_async

struct HttpExchanges::Loop : std::enable_shared_from_this<Loop> {
  ~Loop() {
    if (work != nullptr) {
      WaitForThreadpoolWorkCallbacks(work, FALSE);
      CloseThreadpoolWork(work);
    }
  }
  // From any thread: the room of exchange `id` has come. Only the loop holds its exchanges, so
  // that none outlives stop.
  void resume(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto found = running.find(id);
    if (stopping || found == running.end()) return;
    resumed.push_back(found->second);
    SubmitThreadpoolWork(work);
  }

  // From any thread: exchange `id` ends now. Its request closes in the pool work, never on the
  // caller's thread: under Wine a close waits for a read under way.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto found = running.find(id);
    if (stopping || found == running.end()) return;
    cancelled.push_back(found->second);
    SubmitThreadpoolWork(work);
  }

  std::mutex mutex;
  std::condition_variable ended;  // an exchange left `running`
  // Every exchange from its start until its done returned.
  std::map<std::uint64_t, std::shared_ptr<winhttp_async::Running>> running;
  std::deque<std::shared_ptr<winhttp_async::Running>> starting;
  std::vector<std::shared_ptr<winhttp_async::Running>> resumed;
  std::vector<std::shared_ptr<winhttp_async::Running>> cancelled;
  std::uint64_t next_id = 1;
  bool stopping = false;
  PTP_WORK work = nullptr;  // opens the exchanges started, goes on with those resumed
};

namespace winhttp_async {

struct Running {
  Running(HttpExchanges::Loop& owner, std::uint64_t key, std::shared_ptr<const HttpExchange> e, HttpExchanges::Done d)
      : loop(owner), id(key), exchange(std::move(e)), done(std::move(d)) {}

  HttpExchanges::Loop& loop;
  const std::uint64_t id;
  const std::shared_ptr<const HttpExchange> exchange;

  // What may still report on the exchange: the request until it reported its closing, and each
  // thread that works on it. The last to go ends the exchange.
  std::atomic<int> holds{0};

  std::mutex mutex;  // everything below, and every call on the handles
  HttpExchanges::Done done;
  winhttp::Handles handles;
  std::wstring headers;
  std::optional<Result<HttpAnswer>> result;  // set once: the exchange is over, its handles close
  bool ended = false;                        // done has run or runs
  HttpAnswer answer;                         // status and raw head, once taken
  winhttp::Head head;                        // its declared length and whether a body follows
  std::optional<AnswerBody> body;
  std::vector<char> piece;
  DWORD kept = 0;       // bytes in the piece that the body has not taken yet
  bool paused = false;  // the kept bytes wait for their room; no read is under way
};

// The exchange whose WinHTTP call this thread is in, and what that call completed within itself.
struct WithinCall {
  Running* running = nullptr;
  std::vector<Event> events;
};
thread_local WithinCall within_call;

std::unexpected<Error> cancelled() {
  return fail_at("HttpExchanges", Error(Error::Kind::win32, kWinHttpOperationCancelled));
}

const char* call_named(DWORD_PTR call) {
  switch (call) {
    case API_RECEIVE_RESPONSE: return "WinHttpReceiveResponse";
    case API_QUERY_DATA_AVAILABLE: return "WinHttpQueryDataAvailable";
    case API_READ_DATA: return "WinHttpReadData";
    case API_WRITE_DATA: return "WinHttpWriteData";
    case API_SEND_REQUEST: return "WinHttpSendRequest";
    default: return "WinHTTP";
  }
}

// Runs done once the exchange is over and nothing reports on it any more.
void end(Running& r) {
  HttpExchanges::Done done;
  std::optional<Result<HttpAnswer>> result;
  {
    std::lock_guard lock(r.mutex);
    if (!r.result || r.ended) return;
    r.ended = true;
    done = std::move(r.done);
    result = std::move(r.result);
    // The room of a body that did not arrive goes before the caller hears of the end.
    r.body.reset();
    r.piece = {};
  }
  done(std::move(*result));
  HttpExchanges::Loop& loop = r.loop;
  std::lock_guard lock(loop.mutex);
  loop.running.erase(r.id);  // may destroy the exchange: nothing of it is touched after this
  if (loop.running.empty()) loop.ended.notify_all();
}

void let_go(Running& r) {
  if (r.holds.fetch_sub(1) == 1) end(r);
}

// One WinHTTP call of the exchange; false when it failed (the last error is the call's). What
// it completed within itself goes to `next`.
template <class Call>
bool call(Running& r, std::deque<Event>& next, Call&& make_call) {
  WithinCall outer = std::exchange(within_call, WithinCall{&r, {}});
  const BOOL made = make_call();
  const DWORD error = GetLastError();
  WithinCall mine = std::exchange(within_call, std::move(outer));
  if (!made) {
    SetLastError(error);
    return false;
  }
  next.insert(next.end(), mine.events.begin(), mine.events.end());
  return true;
}

void conclude(Running& r, Result<HttpAnswer> result) {
  if (r.result) return;
  r.result = std::move(result);
  r.paused = false;
}

// Asks for the next bytes of the body. A read takes only what has arrived: WinHTTP may read
// synchronously, on the calling thread, and then waits until the whole piece is there.
void read_on(Running& r, std::deque<Event>& next) {
  const bool made = call(r, next, [&] { return WinHttpQueryDataAvailable(r.handles.request.get(), nullptr); });
  if (!made) conclude(r, winhttp::call_failed("WinHttpQueryDataAvailable"));
}

void read_arrived(Running& r, DWORD available, std::deque<Event>& next) {
  const DWORD size = std::min(available, static_cast<DWORD>(r.piece.size()));
  const bool made = call(r, next, [&] { return WinHttpReadData(r.handles.request.get(), r.piece.data(), size, nullptr); });
  if (!made) conclude(r, winhttp::call_failed("WinHttpReadData"));
}

void body_complete(Running& r) {
  if (auto whole = winhttp::whole_body(r.head, r.body->size()); !whole) {
    conclude(r, fail(std::move(whole).error()));
    return;
  }
  r.answer.body = r.body->take_bytes();
  r.answer.body_lease = r.body->take_lease();
  conclude(r, std::move(r.answer));
}

void open(Running& r, std::deque<Event>& next);
void take_head(Running& r, std::deque<Event>& next);

// The bytes kept in the piece go to the body, or wait for their room.
void offer_kept(Running& r, std::deque<Event>& next) {
  switch (r.body->offer(std::string_view(r.piece.data(), r.kept))) {
    case AnswerBody::Offered::taken:
      r.kept = 0;
      read_on(r, next);
      return;
    case AnswerBody::Offered::refused: conclude(r, fail(Error(Error::Kind::body_size, 0))); return;
    case AnswerBody::Offered::no_room: conclude(r, fail(Error(Error::Kind::body_room, 0))); return;
    case AnswerBody::Offered::later: r.paused = true; return;
  }
}

void step(Running& r, const Event& event, std::deque<Event>& next) {
  switch (event.step) {
    case Step::open: open(r, next); return;
    case Step::sent: {
      const bool made = call(r, next, [&] { return WinHttpReceiveResponse(r.handles.request.get(), nullptr); });
      if (!made) conclude(r, winhttp::call_failed("WinHttpReceiveResponse"));
      return;
    }
    case Step::head: take_head(r, next); return;
    case Step::available:
      if (!r.body) return;
      if (event.bytes == 0) {
        body_complete(r);
        return;
      }
      read_arrived(r, event.bytes, next);
      return;
    case Step::read:
      if (!r.body) return;
      if (event.bytes == 0) {
        body_complete(r);
        return;
      }
      r.kept = event.bytes;
      offer_kept(r, next);
      return;
    case Step::resumed:
      if (!r.paused) return;
      r.paused = false;
      offer_kept(r, next);
      return;
    case Step::failed:
      conclude(r, fail_at(call_named(event.call), Error(Error::Kind::win32, static_cast<std::int64_t>(event.error))));
      return;
    case Step::cancel: conclude(r, cancelled()); return;
  }
}

// Works on the exchange: the event and what follows from it at once. The handles of an
// exchange that is over come out into `closing`, to be closed outside its mutex: no other
// thread calls on them any more, and their reports may come within the closing.
void drive(Running& r, Event event, winhttp::Handles& closing) {
  std::lock_guard lock(r.mutex);
  std::deque<Event> events{event};
  while (!events.empty() && !r.result) {
    const Event next = events.front();
    events.pop_front();
    step(r, next, events);
  }
  if (r.result) closing = std::move(r.handles);
}

// A thread's work on the exchange, holding it while it works.
void work_on(Running& r, Event event) {
  r.holds.fetch_add(1);
  {
    winhttp::Handles closing;
    drive(r, event, closing);
  }
  let_go(r);
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  auto* r = reinterpret_cast<Running*>(context);
  if (r == nullptr) return;
  Event event;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: event.step = Step::sent; break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: event.step = Step::head; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      event.step = Step::available;
      event.bytes = *static_cast<const DWORD*>(information);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      event.step = Step::read;
      event.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* failed = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
      event.step = Step::failed;
      event.call = failed->dwResult;
      event.error = failed->dwError;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: let_go(*r); return;
    default: return;
  }
  // Within a call of our own: its caller goes on with it.
  if (within_call.running == r) {
    within_call.events.push_back(event);
    return;
  }
  work_on(*r, event);
}

void open(Running& r, std::deque<Event>& next) {
  const HttpExchange& exchange = *r.exchange;
  const winhttp::Notifications notifications{&on_status, reinterpret_cast<DWORD_PTR>(&r)};
  const Status opened = winhttp::open_request(exchange, r.handles, &notifications);
  if (r.handles.request) r.holds.fetch_add(1);
  if (!opened) {
    conclude(r, fail(opened.error()));
    return;
  }
  r.headers = widen(exchange.header_block);
  const auto body_length = static_cast<DWORD>(exchange.body.size());
  void* body = exchange.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(exchange.body.data());
  const bool made = call(r, next, [&] {
    return WinHttpSendRequest(r.handles.request.get(), r.headers.c_str(), static_cast<DWORD>(r.headers.size()), body,
                              body_length, body_length, reinterpret_cast<DWORD_PTR>(&r));
  });
  if (!made) conclude(r, winhttp::call_failed("WinHttpSendRequest"));
}

void take_head(Running& r, std::deque<Event>& next) {
  const HttpExchange& exchange = *r.exchange;
  auto head = winhttp::take_head(exchange, r.handles.request.get());
  if (!head) {
    conclude(r, fail(std::move(head).error()));
    return;
  }
  r.answer = std::move(head->answer);
  r.head.declared = head->declared;
  r.head.has_body = head->has_body;
  r.body.emplace(exchange.body_budget, exchange.max_body_bytes);
  // The room arrives on the thread that freed it; the exchange goes on in the pool work.
  r.body->wait_without_blocking([loop = r.loop.weak_from_this(), id = r.id] {
    if (const auto owner = loop.lock()) owner->resume(id);
  });
  if (head->has_body) r.body->expect(head->declared, exchange.body_stream);
  r.piece.assign(exchange.read_piece, '\0');
  read_on(r, next);
}

void CALLBACK pump(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
  auto& loop = *static_cast<HttpExchanges::Loop*>(context);
  std::deque<std::shared_ptr<Running>> starts;
  std::vector<std::shared_ptr<Running>> resumes;
  std::vector<std::shared_ptr<Running>> cancels;
  {
    std::lock_guard lock(loop.mutex);
    starts.swap(loop.starting);
    resumes.swap(loop.resumed);
    cancels.swap(loop.cancelled);
  }
  for (const auto& r : starts) work_on(*r, Event{Step::open});
  for (const auto& r : resumes) work_on(*r, Event{Step::resumed});
  // The request's handle closes here, which ends its connection; done runs once WinHTTP has
  // reported the closing.
  for (const auto& r : cancels) work_on(*r, Event{Step::cancel});
}

}  // namespace winhttp_async

using winhttp_async::Running;

HttpExchanges::HttpExchanges() : loop_(std::make_shared<Loop>()) {
  loop_->work = CreateThreadpoolWork(&winhttp_async::pump, loop_.get(), nullptr);
}

HttpExchanges::~HttpExchanges() { stop(); }

HttpExchanges::Cancel HttpExchanges::start(std::shared_ptr<const HttpExchange> exchange, Done done) {
  {
    std::lock_guard lock(loop_->mutex);
    if (!loop_->stopping && loop_->work != nullptr) {
      const std::uint64_t id = loop_->next_id++;
      auto running = std::make_shared<Running>(*loop_, id, std::move(exchange), std::move(done));
      loop_->running.emplace(id, running);
      loop_->starting.push_back(std::move(running));
      SubmitThreadpoolWork(loop_->work);
      return [loop = std::weak_ptr<Loop>(loop_), id] {
        if (const auto alive = loop.lock()) alive->cancel(id);
      };
    }
  }
  done(winhttp_async::cancelled());
  return [] {};
}

void HttpExchanges::stop() {
  Loop& loop = *loop_;
  std::vector<std::shared_ptr<Running>> under_way;
  {
    std::lock_guard lock(loop.mutex);
    loop.stopping = true;
    for (const auto& [id, running] : loop.running) under_way.push_back(running);
  }
  // Every exchange is over before the first request closes: under Wine a close waits for a
  // read or an answer under way.
  std::deque<winhttp::Handles> closing(under_way.size());
  for (std::size_t i = 0; i < under_way.size(); ++i) {
    under_way[i]->holds.fetch_add(1);
    winhttp_async::drive(*under_way[i], winhttp_async::Event{winhttp_async::Step::cancel}, closing[i]);
  }
  closing.clear();
  for (const auto& running : under_way) winhttp_async::let_go(*running);
  under_way.clear();
  {
    std::unique_lock lock(loop.mutex);
    loop.ended.wait(lock, [&] { return loop.running.empty(); });
  }
  if (loop.work != nullptr) WaitForThreadpoolWorkCallbacks(loop.work, FALSE);
}

}  // namespace belvanto::platform
