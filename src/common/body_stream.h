#pragma once
// The body of an answer that goes on to its reader while it still arrives. The writer takes the
// bytes into one buffer of the declared length, which never moves, and tells how far they
// reach; the reader takes what has arrived and waits for more. Once the body is complete the
// stream keeps its buffer, and what it holds of a budget, until the last holder lets it go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/byte_budget.h"

namespace belvanto {

class BodyStream {
 public:
  explicit BodyStream(std::size_t length) : length_(length) {}
  // A body that is complete already: its bytes, kept alive by `keep`.
  static std::shared_ptr<BodyStream> whole(std::string_view bytes, std::shared_ptr<const void> keep);

  std::size_t length() const { return length_; }

  // The writer: the body as far as it has arrived, in its buffer (the same from the first call on).
  void arrived(std::string_view so_far);
  // The writer: the body is complete in `bytes`, the buffer the arrived bytes lay in (moved
  // here, never copied); with the room it holds.
  void complete(std::string bytes, std::shared_ptr<ByteLease> lease);
  // The writer: no more bytes come; the body is not whole.
  void fail();

  struct Piece {
    std::string_view bytes;  // after `from`, as far as they have arrived (empty when none came)
    bool failed = false;
    bool ended = false;  // every byte of the body is in this piece or before it
  };
  // The reader: waits up to `wait` for bytes after `from`, the end or a failure.
  Piece wait_beyond(std::size_t from, std::chrono::milliseconds wait);
  // The reader that waits for more than this stream (a loop over many sockets): `changed` runs
  // after every change the writer makes, on the writer's thread, outside the stream's lock, and
  // must not block. A reader looks at the stream after setting it, so no change is missed.
  void on_change(std::function<void()> changed);

 private:
  const std::size_t length_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> on_change_;
  const char* data_ = nullptr;
  std::size_t arrived_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  std::string bytes_;
  std::shared_ptr<ByteLease> lease_;
  std::shared_ptr<const void> keep_;
};

}  // namespace belvanto
