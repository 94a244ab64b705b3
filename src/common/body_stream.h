#pragma once
// The body of an answer that goes on to its reader while it still arrives. The stream owns the
// buffer its bytes lie in: the writer copies each piece into it as it arrives, and a reader
// reads the bytes it was given for as long as it holds the stream, however the writer ends
// (whole, short, or failed). The buffer is made once and never moves; it goes, with the room it
// holds of a budget, when the last holder lets the stream go.
//
// A stream with a window holds at most that many bytes: a reader that asks for the bytes after
// a place has taken those before it, and their place in the buffer (a ring) takes new ones.
// While the window is full the writer's bytes are not taken; it hears when there is room again.
// Without a window the buffer is as large as the declared length, and every byte stays readable.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/byte_budget.h"
#include "common/once_event.h"

namespace belvanto {

class BodyStream {
 public:
  explicit BodyStream(std::size_t length, std::size_t window = 0)
      : length_(length), window_(window == 0 || window > length ? length : window) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  // A body that is complete already: its bytes, which `keep` owns.
  static std::shared_ptr<BodyStream> whole(std::string_view bytes, std::shared_ptr<const void> keep);

  std::size_t length() const { return length_; }
  // The most bytes held at once (the length, for a stream without a window).
  std::size_t window() const { return window_; }

  // The writer: the room the body takes in a budget, held as long as the stream.
  void hold(ByteLease lease);
  // The writer: the next bytes of the body, copied into the stream's buffer; refused, and
  // nothing taken, when they would pass the length; full, and nothing taken, while the window
  // has no room for them all: `room` (see on_room) runs once it has.
  enum class Put { taken, refused, full };
  Put put(std::string_view bytes);
  bool append(std::string_view bytes) { return put(bytes) == Put::taken; }
  // The writer: what runs, on the reader's thread and outside the stream's lock, when a full
  // window has room again for the bytes put last. It must not block.
  void on_room(std::function<void()> room);
  // The writer: what runs once when the reader gives the body up before its end (see abandon),
  // on the reader's thread, outside the stream's lock; at once when it has already. It must not
  // block.
  void on_abandoned(std::function<void()> abandoned);
  // The reader: it wants no more of the body. Nothing once every byte arrived, or it failed.
  // The writer's bytes are refused from then on (after its on_abandoned ran), so that it stops
  // at its next piece; a writer waiting for room hears at once (on_room).
  void abandon();
  // The writer: no more bytes come. The body is whole when all of its length arrived;
  // otherwise it failed.
  void finish();
  // The writer: no more bytes come; the body is not whole.
  void fail();

  struct Piece {
    std::string_view bytes;  // after `from`, as far as they have arrived (empty when none came)
    bool failed = false;
    bool ended = false;  // every byte of the body is in this piece or before it
  };
  // The reader: waits up to `wait` for bytes after `from`, the end or a failure. The bytes stay
  // readable while the reader holds the stream; in a stream with a window, until the reader asks
  // for bytes after a later place (the piece ends where the ring wraps), and `from` never goes
  // back.
  Piece wait_beyond(std::size_t from, std::chrono::milliseconds wait);
  // The reader that waits for more than this stream (a loop over many sockets): `changed` runs
  // after every change the writer makes, on the writer's thread, outside the stream's lock, and
  // must not block. A reader looks at the stream after setting it, so no change is missed.
  void on_change(std::function<void()> changed);

 private:
  // Tells the readers of a change made under the lock.
  void changed(std::function<void()> on_change);

  const std::size_t length_;
  const std::size_t window_;
  std::unique_ptr<char[]> buffer_;  // the writer's, made at its first append
  std::size_t written_ = 0;         // the writer's own count
  std::size_t consumed_ = 0;        // under the lock: the bytes the reader has taken
  std::size_t waiting_for_ = 0;     // under the lock: the bytes of a put that found the window full
  std::function<void()> on_room_;
  OnceEvent abandoned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> on_change_;
  const char* data_ = nullptr;  // the buffer, or the bytes `keep_` owns
  std::size_t arrived_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  bool given_up_ = false;  // the reader abandoned the body
  ByteLease lease_;
  std::shared_ptr<const void> keep_;
};

}  // namespace belvanto
