#include "common/body_stream.h"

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

void BodyStream::arrived(std::string_view so_far) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    changed = on_change_;
    data_ = so_far.data();
    arrived_ = std::min(so_far.size(), length_);
  }
  changed_.notify_all();
  if (changed) changed();
}

void BodyStream::complete(std::string bytes, std::shared_ptr<ByteLease> lease) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    changed = on_change_;
    // A body of another length, or one that is not in the buffer its bytes were read from,
    // is no whole body of this stream.
    if (bytes.size() != length_ || (arrived_ > 0 && bytes.data() != data_)) {
      failed_ = true;
    } else {
      bytes_ = std::move(bytes);
      data_ = bytes_.data();
      arrived_ = length_;
      complete_ = true;
    }
    lease_ = std::move(lease);
  }
  changed_.notify_all();
  if (changed) changed();
}

void BodyStream::fail() {
  std::function<void()> changed;
  {
    std::lock_guard lock(mutex_);
    changed = on_change_;
    failed_ = true;
  }
  changed_.notify_all();
  if (changed) changed();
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
