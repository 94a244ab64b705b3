#pragma once
// The DevTools protocol over the browser's pipe: commands out with their ids, answers matched
// back to their callers, events handed to one sink. A reader thread owns the incoming side and
// a writer thread the outgoing one; commands may be sent from any thread and only wait for the
// queue, never for the pipe, so a long message never holds its sender and answers are read
// while it is written. Small messages (commands, answers, small bodies) go out before any large
// one that waits: a message cannot be cut on the pipe, but none waits behind a body queued
// before it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/byte_budget.h"
#include "common/result.h"
#include "webview/devtools/body_relay.h"
#include "platform/browser_process.h"
#include "webview/devtools/message_cbor.h"
#include "webview/devtools/spilled_bodies.h"
#include "webview/request_trace.h"

namespace belvanto::webview::devtools {

// On the reader thread, while a message is handed on: what the bodies in it hold of the
// budget, taken out (empty when nothing counts them or the message has none). Whoever keeps a
// body takes this with it; what nobody takes is given back once the message was handled.
ByteLease take_message_body_lease();
// The bodies of that message that went into a scratch file because their room was not free
// (null when none did), taken out: whoever takes them takes their room before reading them back.
std::shared_ptr<SpilledBodies> take_message_spilled_bodies();

class Connection {
 public:
  // Answers run on the reader thread and must not wait for other answers.
  using Reply = std::function<void(Result<json>)>;
  // Events (with their session, "" for the browser session) run on the reader thread.
  using EventSink = std::function<void(const std::string& session, const std::string& method, json& params)>;

  // `relay` is the body relay the browser was started for (its port counted as a public
  // address); without one, or with one that could not open, large bodies go in messages.
  Connection(std::unique_ptr<platform::BrowserProcess> process, EventSink sink,
             std::unique_ptr<BodyRelay> relay = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& method, json params, const std::string& session = {}, Reply reply = {});
  // The same with one more field of params whose value is bytes, a binary field (a body). With
  // `keep`, which holds the bytes, they are written to the pipe from where they are instead of
  // being copied into the message: a body of many megabytes costs no second copy.
  void send_with_bytes(const std::string& method, json params, const std::string& field, std::string_view bytes,
                       const std::string& session = {}, Reply reply = {}, std::shared_ptr<const void> keep = {});
  // Waits for the answer; never on the reader thread.
  Result<json> call(const std::string& method, json params, const std::string& session = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the browser closed its end of the pipe.
  bool closed() const { return closed_; }
  // Browser.close, then waits for the process; kills it when it does not end in time.
  void close_browser();
  void kill_browser();
  unsigned long pid() const { return process_->pid(); }

  // The road of large answer bodies beside the pipe; stopped once the browser is gone.
  BodyRelay& body_relay() { return *relay_; }

  // The bodies that arrive in messages (a paused request's upload) count against the budget
  // from their first byte: the reader waits for room before it reads one. Set once, by the
  // first transport attached; any thread.
  void count_bodies_in(const ByteBudget& budget);
  // That budget, once set.
  std::optional<ByteBudget> counted_bodies() const;

 private:
  struct Outgoing {
    long long id = 0;
    std::string frame;
    // A frame in three pieces: frame, the bytes held by keep, tail.
    std::string_view bytes;
    std::shared_ptr<const void> keep;
    std::string tail;
    BELVANTO_TRACE(TraceRef trace;)  // the request whose answer this is
    std::size_t size() const { return frame.size() + bytes.size() + tail.size(); }
  };
  // Queues the command with this id for the browser.
  void deliver(Outgoing message, Reply reply);
  void read_loop();
  void write_loop();
  void stop_writer();
  void dispatch(json message);
  void fail_pending(const std::string& why);
  void fail_one(long long id, const std::string& why);

  std::unique_ptr<platform::BrowserProcess> process_;
  EventSink sink_;
  mutable std::mutex budget_mutex_;
  std::optional<ByteBudget> body_budget_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Outgoing> small_queue_;
  std::deque<Outgoing> large_queue_;  // messages of at least kLargeMessage bytes
  bool writer_stopping_ = false;
  std::mutex pending_mutex_;
  std::map<long long, Reply> pending_;
  std::atomic<long long> next_id_{1};
  std::atomic<bool> closed_{false};
  std::thread reader_;
  std::thread writer_;
  std::unique_ptr<BodyRelay> relay_;  // never null
};

// From this size on a message waits for the pipe behind every smaller one.
inline constexpr std::size_t kLargeMessage = 1048576;

// The longest message the shell gives the browser: the largest body the transport carries
// (268,435,456 bytes) and room for the rest of the command. Measured in the pipe's binary mode:
// a message of that size is read and answered (the text mode reads none above 100 MiB).
inline constexpr std::size_t kMaxMessageToBrowser = 268'435'456 + 1024 * 1024;
inline constexpr const char* kMessageTooLarge = "Nachricht an den Browser ist zu groß";

}  // namespace belvanto::webview::devtools
