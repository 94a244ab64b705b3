#include "webview/devtools/connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

namespace belvanto::webview::devtools {

namespace {

// How long a browser that closed its pipe may take to end before it is killed (it ends about
// 170 ms after Browser.close).
constexpr std::chrono::seconds kEndAfterPipeClosed{5};

}  // namespace

Connection::Connection(std::unique_ptr<platform::BrowserProcess> process, EventSink sink,
                       std::unique_ptr<BodyRelay> relay)
    : process_(std::move(process)), sink_(std::move(sink)),
      relay_(relay ? std::move(relay) : std::make_unique<BodyRelay>()) {
  writer_ = std::thread([this] { write_loop(); });
  reader_ = std::thread([this] { read_loop(); });
}

// The engine keeps every connection until its reader has ended, so this never runs on the
// reader thread.
Connection::~Connection() {
  kill_browser();
  relay_->stop();
  stop_writer();
  if (reader_.joinable()) reader_.join();
}

void Connection::stop_writer() {
  {
    std::lock_guard lock(queue_mutex_);
    writer_stopping_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void Connection::send(const std::string& method, json params, const std::string& session, Reply reply) {
  Outgoing message;
  message.id = next_id_++;
  message.frame = cbor_command_frame(message.id, method, params, session);
  deliver(std::move(message), std::move(reply));
}

void Connection::send_with_bytes(const std::string& method, json params, const std::string& field, std::string_view bytes,
                                 const std::string& session, Reply reply, std::shared_ptr<const void> keep) {
  if (kCborEnvelopeHead + bytes.size() > kMaxMessageToBrowser) {
    if (reply) reply(fail(kMessageTooLarge));
    return;
  }
  Outgoing message;
  message.id = next_id_++;
  if (!keep) {
    message.frame = cbor_command_frame(message.id, method, params, session, field, bytes);
  } else {
    auto around = cbor_command_frame_around(message.id, method, params, session, field, bytes);
    message.frame = std::move(around.head);
    message.bytes = bytes;
    message.keep = std::move(keep);
    message.tail = std::move(around.tail);
  }
  deliver(std::move(message), std::move(reply));
}

void Connection::deliver(Outgoing message, Reply reply) {
  const long long id = message.id;
  if (closed_) {
    if (reply) reply(fail("Browser ist beendet"));
    return;
  }
  if (message.size() > kMaxMessageToBrowser) {
    if (reply) reply(fail(kMessageTooLarge));
    return;
  }
  if (reply) {
    std::lock_guard lock(pending_mutex_);
    pending_[id] = std::move(reply);
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (!writer_stopping_) {
      BELVANTO_TRACE(message.trace = answer_trace();)
      (message.size() >= kLargeMessage ? large_queue_ : small_queue_).push_back(std::move(message));
      queue_changed_.notify_one();
      return;
    }
  }
  fail_one(id, "Browser ist nicht erreichbar");
}

void Connection::write_loop() {
  BELVANTO_TRACE(name_trace_thread("pipe writer");)
  for (;;) {
    Outgoing next;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return writer_stopping_ || !small_queue_.empty() || !large_queue_.empty(); });
      auto& queue = !small_queue_.empty() ? small_queue_ : large_queue_;
      if (queue.empty()) return;
      next = std::move(queue.front());
      queue.pop_front();
    }
    // The pieces one after the other: only this thread writes to the pipe.
    const bool wrote = !closed_ && process_->write_all(next.frame) && (next.bytes.empty() || process_->write_all(next.bytes)) &&
                       (next.tail.empty() || process_->write_all(next.tail));
    if (wrote) {
      BELVANTO_TRACE(finish_trace(next.trace);)
      continue;
    }
    fail_one(next.id, "Browser ist nicht erreichbar");
  }
}

void Connection::fail_one(long long id, const std::string& why) {
  Reply lost;
  {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      lost = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (lost) lost(fail(why));
}

Result<json> Connection::call(const std::string& method, json params, const std::string& session,
                              std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::promise<Result<json>>>();
  auto future = answer->get_future();
  send(method, std::move(params), session, [answer](Result<json> result) { answer->set_value(std::move(result)); });
  if (future.wait_for(timeout) != std::future_status::ready) return fail("Browser antwortet nicht auf " + method);
  return future.get();
}

namespace {

// The browser's end of the pipe as a message source: small reads go through a buffer, long runs
// (a body) straight into their destination.
class PipeSource : public CborSource {
 public:
  using BudgetOf = std::function<std::optional<ByteBudget>()>;
  PipeSource(platform::BrowserProcess& process, BudgetOf budget)
      : process_(process), budget_(std::move(budget)), buffer_(1 << 16, '\0') {}

  // A body counts from its first byte in memory. The reader never waits for its room: a body
  // whose room is not free now goes into a scratch file, and whoever takes the message on
  // takes its room later. Only where no scratch file can be had does the reader wait; nothing
  // that frees room waits for it (answers go out through the writer, an upload's cookies are
  // those of its own request), so the wait ends.
  Binary before_binary(std::size_t size, json& standing_in) override {
    if (size == 0) return Binary::read_it;
    auto budget = budget_();
    if (!budget) return Binary::read_it;
    if (auto room = budget->try_take(size)) {
      static_cast<void>(lease_.join(std::move(room)));
      return Binary::read_it;
    }
    if (!spilled_) spilled_ = SpilledBodies::open();
    if (spilled_) {
      const auto outcome = spilled_->append(size, [this](char* out, std::size_t step) { return take(out, step); }, standing_in);
      if (outcome != SpilledBodies::Outcome::refused) return outcome == SpilledBodies::Outcome::taken ? Binary::taken : Binary::ended;
      if (spilled_->size() == 0) spilled_.reset();
    }
    // No scratch file, or none with room: the bytes wait in memory for the message's whole room,
    // holding none of it meanwhile, so that the wait ends whatever else waits.
    const std::size_t held = lease_.held();
    lease_ = ByteLease();
    static_cast<void>(lease_.join(budget->take(held + size)));
    return Binary::read_it;
  }
  ByteLease take_lease() { return std::move(lease_); }
  std::shared_ptr<SpilledBodies> take_spilled() { return std::move(spilled_); }

  std::optional<unsigned char> peek() override {
    if (at_ == end_ && !fill()) return std::nullopt;
    return static_cast<unsigned char>(buffer_[at_]);
  }

  // Reads past what is buffered, then reads the rest into the buffer and drops it there: a
  // long run (the lossy text form of a body) is never copied.
  bool skip(std::size_t size) override {
    const std::size_t buffered = std::min(size, end_ - at_);
    at_ += buffered;
    size -= buffered;
    while (size > 0) {
      if (!fill()) return false;
      at_ = std::min(size, end_);
      size -= at_;
    }
    return true;
  }

  bool take(char* out, std::size_t size) override {
    while (size > 0) {
      if (at_ == end_) {
        if (out != nullptr && size >= buffer_.size()) {
          auto got = process_.read_some(out, size);
          if (!got || *got == 0) return false;
          out += *got;
          size -= *got;
          continue;
        }
        if (!fill()) return false;
      }
      const std::size_t step = std::min(size, end_ - at_);
      if (out != nullptr) {
        std::memcpy(out, buffer_.data() + at_, step);
        out += step;
      }
      at_ += step;
      size -= step;
    }
    return true;
  }

 private:
  bool fill() {
    auto got = process_.read_some(buffer_.data(), buffer_.size());
    if (!got || *got == 0) return false;
    at_ = 0;
    end_ = *got;
    return true;
  }

  platform::BrowserProcess& process_;
  BudgetOf budget_;
  ByteLease lease_;  // of the message being read
  std::shared_ptr<SpilledBodies> spilled_;  // its bodies whose room was not free
  std::string buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// The lease of the message that the reader hands on, which the reader owns. Only a pointer is
// thread-local: the Windows build's runtime runs the destructors of thread-local objects at a
// thread's end on memory that is gone (a lease's lock then throws).
thread_local ByteLease* message_body_lease = nullptr;
thread_local std::shared_ptr<SpilledBodies>* message_spilled_bodies = nullptr;

bool is_paused_request(const json& message) {
  const auto method = message.find("method");
  return method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "Fetch.requestPaused";
}

}  // namespace

ByteLease take_message_body_lease() {
  return message_body_lease != nullptr ? std::move(*message_body_lease) : ByteLease();
}

std::shared_ptr<SpilledBodies> take_message_spilled_bodies() {
  return message_spilled_bodies != nullptr ? std::move(*message_spilled_bodies) : nullptr;
}

void Connection::count_bodies_in(const ByteBudget& budget) {
  std::lock_guard lock(budget_mutex_);
  if (!body_budget_) body_budget_ = budget;
}

std::optional<ByteBudget> Connection::counted_bodies() const {
  std::lock_guard lock(budget_mutex_);
  return body_budget_;
}

void Connection::read_loop() {
  // Each message is read straight from the pipe into its values: a body goes into its own
  // buffer once, and no copy of the whole message is held beside it.
  BELVANTO_TRACE(name_trace_thread("pipe reader");)
  PipeSource source(*process_, [this]() -> std::optional<ByteBudget> {
    std::lock_guard lock(budget_mutex_);
    return body_budget_;
  });
  for (;;) {
    auto message = read_cbor_message(source);
    if (!message) break;
    // What no request takes along is given back once the message was handled.
    ByteLease lease = source.take_lease();
    std::shared_ptr<SpilledBodies> spilled = source.take_spilled();
    // Only a paused request's handler takes spilled bytes on; any other message gets them back
    // here, outside the budget (no such message carries a body).
    if (spilled && !message->is_discarded() && !is_paused_request(*message)) {
      static_cast<void>(spilled->restore(*message));
      spilled.reset();
    }
    message_body_lease = &lease;
    message_spilled_bodies = &spilled;
    // One message that cannot be handled (a field of an unexpected type) is dropped; the
    // connection goes on with the next.
    try {
      dispatch(std::move(*message));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "DevTools-Nachricht verworfen: %s\n", error.what());
    }
    message_body_lease = nullptr;
    message_spilled_bodies = nullptr;
  }
  closed_ = true;
  fail_pending("Browser ist beendet");
  json none = json::object();
  try {
    sink_("", "Connection.closed", none);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "DevTools-Nachricht verworfen: %s\n", error.what());
  }
  // The browser closed its end of the pipe: it is ending. Its end is taken here, whenever it
  // comes (a browser the shell let go, one that handed over to another, one that was killed),
  // so that no ended browser is left for the rest of the session; one that lives on without its
  // pipe is of no use any more and is ended. What the shell adopted meanwhile (a backend's
  // helper may be among it) stays until the shell ends.
  using Leftovers = platform::BrowserProcess::Leftovers;
  if (!process_->wait_exit(kEndAfterPipeClosed, Leftovers::own)) {
    process_->kill();
    process_->wait_exit(kEndAfterPipeClosed, Leftovers::own);
  }
}

void Connection::dispatch(json message) {
  if (message.is_discarded() || !message.is_object()) {
    std::fprintf(stderr, "DevTools-Nachricht unlesbar\n");
    return;
  }
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    Reply reply;
    {
      std::lock_guard lock(pending_mutex_);
      if (auto it = pending_.find(id->get<long long>()); it != pending_.end()) {
        reply = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!reply) return;
    if (auto error = message.find("error"); error != message.end()) {
      reply(fail(error->value("message", std::string("Protokollfehler"))));
    } else {
      reply(message.contains("result") ? std::move(message["result"]) : json::object());
    }
    return;
  }
  const std::string method = message.value("method", std::string());
  const std::string session = message.value("sessionId", std::string());
  json params = message.contains("params") ? std::move(message["params"]) : json::object();
  sink_(session, method, params);
}

void Connection::fail_pending(const std::string& why) {
  std::map<long long, Reply> lost;
  {
    std::lock_guard lock(pending_mutex_);
    lost.swap(pending_);
  }
  for (auto& [id, reply] : lost) reply(fail(why));
}

void Connection::close_browser() {
  if (!closed_) (void)call("Browser.close", json::object(), {}, std::chrono::seconds(3));
  if (!process_->wait_exit(std::chrono::seconds(5))) kill_browser();
  relay_->stop();
  stop_writer();
  // After this no answer or event reaches the application any more.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void Connection::kill_browser() {
  process_->kill();
  process_->wait_exit(std::chrono::seconds(5));
}

}  // namespace belvanto::webview::devtools
