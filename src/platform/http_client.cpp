#include "platform/http_client.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace belvanto::platform {

namespace {

bool is_content_length(std::string_view name) { return ascii_lower(name) == "content-length"; }

std::string_view trimmed_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<std::optional<std::uint64_t>> declared_body_length(std::string_view raw_head) {
  const auto refused = fail(Error(Error::Kind::body_length, 0));
  std::optional<std::uint64_t> length;
  bool status_line = true;
  std::size_t start = 0;
  while (start < raw_head.size()) {
    auto end = raw_head.find('\n', start);
    if (end == std::string_view::npos) end = raw_head.size();
    std::string_view line = raw_head.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (status_line) {
      status_line = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_content_length(line.substr(0, colon))) continue;
    std::string_view values = line.substr(colon + 1);
    for (;;) {
      const auto comma = values.find(',');
      const auto value = parse_unsigned_decimal(trimmed_blanks(values.substr(0, comma)), UINT64_MAX, false);
      if (!value || (length && *length != *value)) return refused;
      length = value;
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }
  return length;
}

namespace {

constexpr std::size_t kFirstRoom = 65536;

std::size_t next_room(std::size_t room, std::size_t needed, std::size_t max_bytes) {
  std::size_t next = std::max(kFirstRoom, room * 2);
  while (next < needed && next < max_bytes) next *= 2;
  return std::min(next, max_bytes);
}

}  // namespace

std::optional<std::uint32_t> status_of_head(std::string_view raw_head) {
  // "HTTP/1.1 200 OK"
  const auto blank = raw_head.find(' ');
  if (blank == std::string_view::npos || raw_head.size() < blank + 4) return std::nullopt;
  const auto code = parse_unsigned_decimal(raw_head.substr(blank + 1, 3), 999, false);
  if (!code) return std::nullopt;
  return static_cast<std::uint32_t>(*code);
}

struct AnswerBody::Arrival {
  std::mutex mutex;
  bool grown = false;  // the first step waited for is held
  std::function<void()> resume;

  // On the thread that freed the room: notes that it came and resumes the body, unless the body
  // went meanwhile.
  static void come(const std::weak_ptr<Arrival>& arrival) {
    const auto waiting = arrival.lock();
    if (!waiting) return;
    std::function<void()> resume;
    {
      std::lock_guard lock(waiting->mutex);
      waiting->grown = true;
      resume = waiting->resume;
    }
    resume();
  }
};

void AnswerBody::wait_without_blocking(std::function<void()> resume) {
  arrival_ = std::make_shared<Arrival>();
  arrival_->resume = std::move(resume);
}

void AnswerBody::expect(std::optional<std::uint64_t> declared,
                        const std::function<std::shared_ptr<BodyStream>(std::size_t)>& stream_for) {
  first_ = std::min(kSmallHolding, max_bytes_);
  if (declared && *declared <= max_bytes_) {
    const auto length = static_cast<std::size_t>(*declared);
    declared_ = true;
    declared_length_ = length;
    if (stream_for) stream_ = stream_for(length);
    if (stream_ && stream_->length() != length) stream_.reset();
    first_ = stream_ ? stream_->window() : std::min(length, kSmallHolding);
  }
  if (budget_ != nullptr) first_ = std::min(first_, budget_->capacity());
  if (budget_ != nullptr && first_ > 0) {
    lease_ = budget_->open(first_);
    if (arrival_) {
      // The room comes to the arrival when it is free; a body gone by then drops the wait with
      // its lease.
      const auto grown = lease_.grow_or_later(first_, [arrival = std::weak_ptr<Arrival>(arrival_)] { Arrival::come(arrival); });
      if (grown == ByteLease::Growth::later) {
        waits_for_first_ = true;
        return;
      }
    } else {
      static_cast<void>(lease_.grow(first_));
    }
  }
  start_holding();
}

void AnswerBody::start_holding() {
  if (stream_) {
    // A full window is waited for like room: the reader's progress resumes the body.
    if (arrival_) stream_->on_room(arrival_->resume);
    // The stream owns the bytes from their first one on, and their room with them.
    stream_->hold(std::move(lease_));
    return;
  }
  // A body of unknown length has its first step's buffer at once: it moves only beyond it.
  move_to(declared_ ? declared_length_ : first_);
}

bool AnswerBody::room_arrived() {
  {
    std::lock_guard lock(arrival_->mutex);
    if (!arrival_->grown) return false;
    arrival_->grown = false;
  }
  waits_for_first_ = false;
  start_holding();
  return true;
}

void AnswerBody::move_to(std::size_t room) {
  // A fresh string reserves exactly what it is asked for; the old buffer goes once the bytes
  // are over.
  std::string larger;
  larger.reserve(room);
  larger.append(bytes_);
  bytes_.swap(larger);
  std::string().swap(larger);
  room_ = room;
}

bool AnswerBody::count_up_to(std::size_t count) {
  if (!lease_) return true;
  const std::size_t held = lease_.held();
  return count <= held || lease_.try_grow(count - held);
}

AnswerBody::Offered AnswerBody::offer(std::string_view bytes) {
  if (waits_for_first_ && !room_arrived()) return Offered::later;
  if (stream_) {
    switch (stream_->put(bytes)) {
      case BodyStream::Put::taken: streamed_ += bytes.size(); return Offered::taken;
      case BodyStream::Put::refused: return Offered::refused;
      case BodyStream::Put::full: return arrival_ ? Offered::later : Offered::refused;
    }
  }
  const std::size_t needed = bytes_.size() + bytes.size();
  if (needed > max_bytes_) return Offered::refused;
  if (declared_) {
    // A declared length is never passed: the callers stop at it. Its buffer is made; its room
    // is counted as the bytes fill it, a step at a time.
    if (needed > declared_length_) return Offered::refused;
    constexpr std::size_t kStep = 4 * kSmallHolding;
    if (lease_ && needed > lease_.held() && !count_up_to(std::min(declared_length_, needed + kStep))) return Offered::no_room;
    bytes_.append(bytes);
    return Offered::taken;
  }
  if (needed > room_) {
    const std::size_t room = next_room(room_, needed, max_bytes_);
    // The old and the new buffer while the bytes move over, then the new one alone.
    if (!count_up_to(room_ + room)) return Offered::no_room;
    move_to(room);
    if (lease_) {
      const std::size_t keep = std::max(room, first_);
      const std::size_t held = lease_.held();
      if (held > keep) lease_.give_back(held - keep);
    }
  }
  bytes_.append(bytes);
  return Offered::taken;
}

std::size_t winhttp_head_size(std::string_view utf8_head) {
  // Every lead byte (and every stray byte, which becomes U+FFFD) starts one UTF-16 unit;
  // four-byte sequences need a surrogate pair.
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8_head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8_head[i]);
    if ((byte & 0xC0u) == 0x80u) continue;
    units += byte >= 0xF0u ? 2 : 1;
  }
  return (units + 1) * 2;
}

}  // namespace belvanto::platform
