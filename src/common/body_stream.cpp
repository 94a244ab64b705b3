#include "common/body_stream.h"

#include <cstring>
#include <utility>

namespace belvanto {

std::shared_ptr<BodyStream> BodyStream::whole(std::string_view bytes, std::shared_ptr<const void> keep) {
  auto stream = std::make_shared<BodyStream>(bytes.size());
  stream->data_ = bytes.data();
  stream->arrived_ = bytes.size();
  stream->complete_ = true;
  stream->keep_ = std::move(keep);
  return stream;
}

void BodyStream::changed(std::function<void()> on_change) {
  changed_.notify_all();
  if (on_change) on_change();
}

void BodyStream::hold(ByteLease lease) {
  std::lock_guard lock(mutex_);
  lease_ = std::move(lease);
}

void BodyStream::on_abandoned(std::function<void()> abandoned) { abandoned_.on(std::move(abandoned)); }

void BodyStream::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (complete_ || failed_ || arrived_ == length_) return;
  }
  abandoned_.fire();
  std::function<void()> room;
  {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    // A writer that waits for room hears now, and its bytes are refused.
    if (waiting_for_ != 0) {
      waiting_for_ = 0;
      room = on_room_;
    }
  }
  if (room) room();
}

void BodyStream::on_room(std::function<void()> room) {
  std::lock_guard lock(mutex_);
  on_room_ = std::move(room);
}

BodyStream::Put BodyStream::put(std::string_view bytes) {
  // A piece larger than the window would never fit: the client's pieces are far smaller.
  if (bytes.size() > length_ - written_ || bytes.size() > window_) return Put::refused;
  if (bytes.empty()) return Put::taken;
  {
    std::lock_guard lock(mutex_);
    if (given_up_) return Put::refused;
    if (written_ - consumed_ + bytes.size() > window_) {
      waiting_for_ = bytes.size();
      return Put::full;
    }
    if (!buffer_) {
      // Every byte is written before a reader is told of it: the buffer needs no zeros first.
      buffer_ = std::make_unique_for_overwrite<char[]>(window_);
      data_ = buffer_.get();
    }
  }
  // Beyond what the readers were told of, and what they have taken: nobody reads there now.
  const std::size_t at = written_ % window_;
  const std::size_t first = std::min(bytes.size(), window_ - at);
  std::memcpy(buffer_.get() + at, bytes.data(), first);
  std::memcpy(buffer_.get(), bytes.data() + first, bytes.size() - first);
  written_ += bytes.size();
  std::function<void()> on_change;
  {
    std::lock_guard lock(mutex_);
    on_change = on_change_;
    arrived_ = written_;
  }
  changed(std::move(on_change));
  return Put::taken;
}

void BodyStream::finish() {
  std::function<void()> on_change;
  {
    std::lock_guard lock(mutex_);
    if (complete_ || failed_) return;
    on_change = on_change_;
    if (arrived_ == length_) {
      complete_ = true;
    } else {
      failed_ = true;
    }
  }
  changed(std::move(on_change));
}

void BodyStream::fail() {
  std::function<void()> on_change;
  {
    std::lock_guard lock(mutex_);
    if (complete_ || failed_) return;
    on_change = on_change_;
    failed_ = true;
  }
  changed(std::move(on_change));
}

void BodyStream::on_change(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(changed);
}

BodyStream::Piece BodyStream::wait_beyond(std::size_t from, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::function<void()> room;
  if (window_ < length_ && from > consumed_) {
    // The bytes before `from` are taken: their place is free for the writer.
    consumed_ = std::min(from, arrived_);
    if (waiting_for_ != 0 && arrived_ - consumed_ + waiting_for_ <= window_) {
      waiting_for_ = 0;
      room = on_room_;
    }
  }
  if (room) {
    lock.unlock();
    room();
    lock.lock();
  }
  changed_.wait_for(lock, wait, [&] { return arrived_ > from || complete_ || failed_; });
  Piece piece;
  if (failed_) {
    piece.failed = true;
    return piece;
  }
  if (arrived_ > from) {
    const std::size_t at = from % window_;
    piece.bytes = std::string_view(data_ + at, std::min(arrived_ - from, window_ - at));
  }
  piece.ended = complete_ && from + piece.bytes.size() == length_;
  return piece;
}

}  // namespace belvanto
