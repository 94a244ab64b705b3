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

bool BodyStream::append(std::string_view bytes) {
  if (bytes.size() > length_ - written_) return false;
  if (bytes.empty()) return true;
  if (!buffer_) {
    // Every byte is written before a reader is told of it: the buffer needs no zeros first.
    buffer_ = std::make_unique_for_overwrite<char[]>(length_);
    std::lock_guard lock(mutex_);
    data_ = buffer_.get();
  }
  // Beyond what the readers were told of: nobody reads there yet.
  std::memcpy(buffer_.get() + written_, bytes.data(), bytes.size());
  written_ += bytes.size();
  std::function<void()> on_change;
  {
    std::lock_guard lock(mutex_);
    on_change = on_change_;
    arrived_ = written_;
  }
  changed(std::move(on_change));
  return true;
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
  changed_.wait_for(lock, wait, [&] { return arrived_ > from || complete_ || failed_; });
  Piece piece;
  if (failed_) {
    piece.failed = true;
    return piece;
  }
  if (arrived_ > from) piece.bytes = std::string_view(data_ + from, arrived_ - from);
  piece.ended = complete_ && from + piece.bytes.size() == length_;
  return piece;
}

}  // namespace belvanto
