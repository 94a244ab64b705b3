#pragma once
// One plain HTTP/1.1 exchange with a server on 127.0.0.1, for the request transport: WinHTTP
// on Windows, libcurl on Linux. Each call opens its own session and connection and closes
// them before it returns; no proxy, no TLS, no cookies kept, no redirects followed, no
// authentication answered, nothing reused. The response head is handed over raw (status line
// and header lines as the server sent them), so that the caller can rewrite it.
//
// An answer must have one length: Content-Length fields that name different lengths end the
// exchange. On Linux the request asks the server to close the connection after its answer and
// the body is read to that end, so that a body longer than its Content-Length ends the
// exchange too; WinHTTP stops reading at the Content-Length and never shows what follows.
//
// A failed call is an error of kind win32 whose stage names the system call that failed and
// whose code is the thread's last error after the WinHTTP call on Windows; on Linux the stage
// is the libcurl call and the code the one WinHTTP gives for the same condition (12029
// connection refused, 12002 time-out, 12030 connection broken, 12152 malformed answer, 8 out
// of memory). An answer stopped on what the server sent is an error of kind head_size,
// head_refused, body_size or body_length.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/body_stream.h"
#include "common/byte_budget.h"
#include "platform/error.h"

namespace belvanto::platform {

inline constexpr Win32Code kWinHttpTimeout = 12002;
inline constexpr Win32Code kWinHttpInternalError = 12004;
inline constexpr Win32Code kWinHttpInvalidUrl = 12005;
inline constexpr Win32Code kWinHttpNameNotResolved = 12007;
inline constexpr Win32Code kWinHttpCannotConnect = 12029;
inline constexpr Win32Code kWinHttpConnectionError = 12030;
inline constexpr Win32Code kWinHttpInvalidServerResponse = 12152;
inline constexpr Win32Code kWinHttpHeaderSizeOverflow = 12182;

struct HttpTimeouts {
  std::chrono::milliseconds resolve{5000};
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds send{120000};
  // Per wait for data (Linux: the time the answer may stall without a byte arriving).
  std::chrono::milliseconds receive{120000};
};

struct HttpExchange {
  std::uint16_t port = 0;
  std::string method;        // used unchanged as the verb
  std::string target;        // path and query, sent unchanged
  std::string header_block;  // "Name: value" lines, each ended by CR LF, sent in this order
  std::string_view body;     // sent as it is, with its length as the content length
  std::string user_agent;
  HttpTimeouts timeouts;
  // Size in bytes up to which a raw head is taken. The size is measured as WinHTTP reports it
  // before it hands the head out: the head as UTF-16 including its terminating NUL.
  std::size_t max_head_bytes = 1048576;
  // Largest body taken; read in pieces of read_piece bytes (the Linux client reads larger ones).
  std::size_t max_body_bytes = 268435456;
  std::size_t read_piece = 65536;
  // When set, the memory of the answer's body is held against it before it is taken (see
  // AnswerBody); the answer carries the lease on.
  ByteBudget* body_budget = nullptr;
  // Called once the client needs the request's body no more (every byte of it was sent), before
  // accept_head; not called when the server answered before it took the whole body.
  std::function<void()> body_sent;
  // Called once with the raw head (as UTF-8; what cannot be decoded becomes U+FFFD) after it
  // passed the size check and before the body is read; false ends the exchange.
  std::function<bool(const std::string& raw_head)> accept_head;
  // Called once after accept_head when a body of declared length (at most max_body_bytes)
  // follows. A stream it returns takes that body: the client writes each piece into the
  // stream's own buffer as it arrives and hands the stream the body's room in the budget; the
  // answer's body is then empty. Ending the stream (finish or fail) is the caller's.
  std::function<std::shared_ptr<BodyStream>(std::size_t length)> body_stream;
};

struct HttpAnswer {
  std::uint32_t status = 0;
  std::string raw_head;  // the final answer's status line and header lines, CR LF ended
  std::string body;
  ByteLease body_lease;  // what the body holds of the exchange's budget; let go with the body
};

// The body of an answer as it arrives, held once. A declared length makes it that large at
// once; otherwise it doubles from 64 KiB up to the largest body. With a budget, the memory is
// held against it before it is taken: a declared length whole (waiting for its turn), a
// growing body step by step, the old and the new buffer together while the bytes move over.
// A body of declared length may go into a stream instead, which then owns its bytes and room.
class AnswerBody {
 public:
  AnswerBody(ByteBudget* budget, std::size_t max_bytes) : budget_(budget), max_bytes_(max_bytes) {}
  // Once the head is known and a body follows: the length it declares, if any, and where the
  // exchange wants such a body to go (see HttpExchange::body_stream).
  void expect(std::optional<std::uint64_t> declared,
              const std::function<std::shared_ptr<BodyStream>(std::size_t)>& stream_for = {});
  // Appends the bytes; false when the body would pass the largest body or its declared length.
  bool append(std::string_view bytes) { return offer(bytes) == Offered::taken; }

  // For an exchange that must not wait: where the room is not free, expect asks for it and
  // returns, and offer takes no bytes for now (later). `resume` runs once for each such wait,
  // on the thread that freed the room (it must not block); offer the same bytes again then.
  // Set before expect.
  void wait_without_blocking(std::function<void()> resume);
  enum class Offered { taken, refused, later };
  Offered offer(std::string_view bytes);
  std::size_t size() const { return stream_ ? streamed_ : bytes_.size(); }
  std::string take_bytes() { return std::move(bytes_); }
  ByteLease take_lease() { return std::move(lease_); }

  // The most a body of unknown length holds at once on its way to max_bytes: the largest
  // body and the buffer before it, while the bytes move over.
  static std::size_t growth_claim(std::size_t max_bytes);

 private:
  void move_to(std::size_t room);
  // What a wait without blocking got from the thread that freed the room.
  struct Arrival;
  bool room_arrived();
  // The room of the declared length is held: into the stream, or the buffer made that large.
  void hold_length();
  ByteBudget* budget_;
  std::shared_ptr<Arrival> arrival_;  // set when the body waits without blocking
  bool waits_for_length_ = false;     // the room of the declared length is asked for, not held
  std::size_t growing_to_ = 0;        // the room a growth waits for (0: none)
  std::size_t max_bytes_;
  std::string bytes_;
  std::size_t room_ = 0;  // what the buffer holds without moving (its capacity, as held)
  bool declared_ = false;
  std::size_t declared_length_ = 0;
  ByteLease lease_;
  std::shared_ptr<BodyStream> stream_;
  std::size_t streamed_ = 0;
};

// Exchanges under way side by side, none holding a thread while it waits: on Linux one thread
// of their own drives them all (libcurl's multi interface); on Windows WinHTTP's asynchronous
// mode drives them. A body that waits for its room in the budget pauses its receipt, holding
// no thread, until the room is free.
class HttpExchanges {
 public:
  using Done = std::function<void(Result<HttpAnswer>)>;
  HttpExchanges();
  ~HttpExchanges();  // stop()
  HttpExchanges(const HttpExchanges&) = delete;
  HttpExchanges& operator=(const HttpExchanges&) = delete;

  // Starts the exchange. `done` runs once, with what http_exchange gives for the same exchange,
  // on a thread of the exchanges' and never within start. The exchange's callbacks (body_sent,
  // accept_head, body_stream) run on such a thread too and must not block. The bytes the
  // exchange's body names stay the caller's and must stay valid until done ran.
  void start(std::shared_ptr<const HttpExchange> exchange, Done done);
  // Ends every exchange under way, each done with an error of kind win32 (stage
  // "HttpExchanges", code 12017, the operation cancelled), and returns once every done ran and
  // nothing of the exchanges runs any more. A start after it gets the same error, with done
  // run within start. Never from a done or a callback.
  void stop();

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
};

inline constexpr Win32Code kWinHttpOperationCancelled = 12017;

// Errors: kind win32 for a failed call (stage: the call); head_size when the raw head is empty
// or larger than max_head_bytes; head_refused when accept_head answered false; body_size when
// the body is larger than max_body_bytes; body_length when the Content-Length fields differ or
// are no number, or the body is longer.
Result<HttpAnswer> http_exchange(const HttpExchange& exchange);

// The status a raw head's status line names ("HTTP/1.1 200 OK"); nothing when it names none.
std::optional<std::uint32_t> status_of_head(std::string_view raw_head);

// The body length that a raw head's Content-Length fields declare, nothing without such a
// field. Every field, and every element of a comma-separated one, must be the same decimal
// number (equal repeats count as one); otherwise an error of kind body_length.
Result<std::optional<std::uint64_t>> declared_body_length(std::string_view raw_head);

// The size WinHTTP reports for a raw head held as UTF-8: its UTF-16 length in bytes plus the
// terminating NUL.
std::size_t winhttp_head_size(std::string_view utf8_head);

}  // namespace belvanto::platform
