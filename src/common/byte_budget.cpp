#include "common/byte_budget.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace belvanto {

struct ByteBudget::State {
  explicit State(std::size_t bytes) : capacity(bytes) {}

  struct Growing {
    std::size_t held = 0;
    std::size_t claim = 0;
  };

  // Whether `extra` more bytes for the growing lease `id` leave an order in which every
  // growing lease can reach its claim: each in turn from what is free, giving its bytes back
  // when done. The bytes of leases of a known size are counted as taken for good, although
  // they come back on their own.
  bool growth_is_safe(std::size_t extra, std::uint64_t id) const {
    if (held + extra > capacity) return false;
    std::size_t free = capacity - held - extra;
    std::vector<std::pair<std::size_t, std::size_t>> needs;  // still needed, held
    needs.reserve(growing.size());
    for (const auto& [key, lease] : growing) {
      const std::size_t holds = lease.held + (key == id ? extra : 0);
      needs.emplace_back(lease.claim > holds ? lease.claim - holds : 0, holds);
    }
    std::sort(needs.begin(), needs.end());
    for (const auto& [need, holds] : needs) {
      if (need > free) return false;
      free += holds;
    }
    return true;
  }

  void add(std::size_t bytes) {
    held += bytes;
    peak = std::max(peak, held);
  }

  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  std::size_t held = 0;
  std::size_t peak = 0;
  std::size_t waiting = 0;
  std::map<std::uint64_t, Growing> growing;
  std::uint64_t next_id = 1;
  std::uint64_t next_ticket = 0;  // takes are served in the order they came
  std::uint64_t serving = 0;
};

ByteBudget::ByteBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

ByteLease ByteBudget::take(std::size_t bytes) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (bytes <= kSmallTake && s.held + bytes <= s.capacity) {
    // Small and free now: the large takes that wait do not lose their turn by it.
    s.add(bytes);
  } else {
    const std::uint64_t ticket = s.next_ticket++;
    ++s.waiting;
    s.changed.wait(lock, [&] { return s.serving == ticket && (s.held + bytes <= s.capacity || s.held == 0); });
    --s.waiting;
    ++s.serving;
    s.add(bytes);
  }
  // The next take may fit as well.
  s.changed.notify_all();
  ByteLease lease;
  lease.state_ = state_;
  lease.held_ = bytes;
  return lease;
}

ByteLease ByteBudget::try_take(std::size_t bytes) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    const bool turn = bytes <= kSmallTake || s.serving == s.next_ticket;
    if (!turn || s.held + bytes > s.capacity) return {};
    s.add(bytes);
  }
  ByteLease lease;
  lease.state_ = state_;
  lease.held_ = bytes;
  return lease;
}

ByteLease ByteBudget::open(std::size_t claim) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  ByteLease lease;
  lease.state_ = state_;
  lease.id_ = s.next_id++;
  s.growing[lease.id_] = {0, std::min(claim, s.capacity)};
  return lease;
}

std::size_t ByteBudget::capacity() const { return state_->capacity; }

std::size_t ByteBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

#ifdef BELVANTO_TEST_HOOKS
std::size_t ByteBudget::peak() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}
#endif

ByteLease::ByteLease(ByteLease&& other) noexcept
    : state_(std::move(other.state_)), held_(std::exchange(other.held_, 0)), id_(std::exchange(other.id_, 0)) {}

ByteLease& ByteLease::operator=(ByteLease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    held_ = std::exchange(other.held_, 0);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ByteLease::~ByteLease() { release(); }

bool ByteLease::grow(std::size_t bytes) {
  if (!state_ || id_ == 0) return false;
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  auto& mine = s.growing.at(id_);
  if (bytes > mine.claim - mine.held) return false;
  ++s.waiting;
  s.changed.wait(lock, [&] { return s.growth_is_safe(bytes, id_); });
  --s.waiting;
  mine.held += bytes;
  s.add(bytes);
  held_ += bytes;
  return true;
}

bool ByteLease::join(ByteLease&& other) {
  if (!other.state_) return true;
  if (!state_) {
    *this = std::move(other);
    return true;
  }
  if (state_ != other.state_ || id_ != 0 || other.id_ != 0) return false;
  held_ += std::exchange(other.held_, 0);
  other.state_.reset();
  return true;
}

void ByteLease::give_back(std::size_t bytes) {
  if (!state_) return;
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    s.held -= bytes;
    if (id_ != 0) s.growing.at(id_).held -= bytes;
  }
  s.changed.notify_all();
}

void ByteLease::release() {
  if (!state_) return;
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.held -= held_;
    if (id_ != 0) s.growing.erase(id_);
  }
  s.changed.notify_all();
  state_.reset();
  held_ = 0;
  id_ = 0;
}

}  // namespace belvanto
