#include "common/byte_budget.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace belvanto {

struct ByteBudget::State {
  State(std::size_t bytes, std::size_t kept) : capacity(bytes), reserve(std::min(kept, bytes)) {}

  // The most that may be held together once a holding reaches `total`: a large one leaves the
  // reserve to the small ones.
  std::size_t limit_for(std::size_t total) const { return total <= kSmallTake ? capacity : capacity - reserve; }

  struct Growing {
    std::size_t held = 0;
    std::size_t claim = 0;
  };

  // Whether `extra` more bytes for the growing lease `id` leave an order in which every
  // growing lease can reach its claim: each in turn from what is free, giving its bytes back
  // when done. The bytes of leases of a known size are counted as taken for good, although
  // they come back on their own.
  bool growth_is_safe(std::size_t extra, std::uint64_t id) const {
    const std::size_t limit = limit_for(growing.at(id).held + extra);
    if (held + extra > limit) return false;
    std::size_t free = limit - held - extra;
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

  bool fits(std::size_t bytes) const { return held + bytes <= limit_for(bytes) || held == 0; }
  // A small take that fits now goes past the takes that wait.
  bool small_fits(std::size_t bytes) const { return bytes <= kSmallTake && held + bytes <= capacity; }

  // The next ticket is served; withdrawn ones are passed over.
  void serve_next() {
    ++serving;
    while (withdrawn.erase(serving) != 0) ++serving;
  }

  // A wait without blocking that may go now: its callback, run outside the lock.
  struct Due {
    std::function<void(ByteLease)> take_later;
    ByteLease lease;
    std::function<void()> grow_later;
  };

  // Under the lock: every wait without blocking whose turn came and whose bytes are free, its
  // bytes held now. `self` is this state, for the leases made.
  std::vector<Due> take_due(const std::shared_ptr<State>& self) {
    std::vector<Due> due;
    for (bool moved = true; moved;) {
      moved = false;
      if (!later_takes.empty() && later_takes.front().ticket == serving && fits(later_takes.front().bytes)) {
        LaterTake next = std::move(later_takes.front());
        later_takes.pop_front();
        --waiting;
        serve_next();
        add(next.bytes);
        ByteLease lease;
        lease.state_ = self;
        lease.held_ = next.bytes;
        due.push_back(Due{std::move(next.later), std::move(lease), {}});
        moved = true;
      }
      for (auto it = later_growths.begin(); it != later_growths.end();) {
        if (!growth_is_safe(it->bytes, it->id)) {
          ++it;
          continue;
        }
        growing.at(it->id).held += it->bytes;
        add(it->bytes);
        --waiting;
        due.push_back(Due{{}, ByteLease(), std::move(it->later)});
        it = later_growths.erase(it);
        moved = true;
      }
    }
    return due;
  }

  struct LaterTake {
    std::uint64_t ticket = 0;
    std::size_t bytes = 0;
    std::function<void(ByteLease)> later;
  };
  struct LaterGrowth {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    std::function<void()> later;
  };

  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  const std::size_t reserve;
  std::size_t held = 0;
  std::size_t peak = 0;
  std::size_t waiting = 0;
  std::map<std::uint64_t, Growing> growing;
  std::uint64_t next_id = 1;
  std::uint64_t next_ticket = 0;  // takes are served in the order they came
  std::uint64_t serving = 0;
  std::deque<LaterTake> later_takes;       // in the order of their tickets
  std::set<std::uint64_t> withdrawn;       // tickets after `serving` that left the queue
  std::list<LaterGrowth> later_growths;  // in the order asked for
};

namespace {

// The waits whose room came and that this thread serves now; set while it serves them. A wait
// served lets room go again (its holder went meanwhile, or takes and gives back at once): the
// waits due from that join the list here instead of being served inside it.
thread_local std::deque<ByteBudget::State::Due>* serving_here = nullptr;

// After a change: the waits without blocking that may go now go, outside the lock, one after
// the other, and the waiters that block look again.
void after_change(ByteBudget::State& s, std::vector<ByteBudget::State::Due> due) {
  s.changed.notify_all();
  if (due.empty()) return;
  if (serving_here != nullptr) {
    for (auto& next : due) serving_here->push_back(std::move(next));
    return;
  }
  std::deque<ByteBudget::State::Due> queue(std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
  due.clear();
  serving_here = &queue;
  while (!queue.empty()) {
    ByteBudget::State::Due next = std::move(queue.front());
    queue.pop_front();
    if (next.take_later) {
      next.take_later(std::move(next.lease));
    } else if (next.grow_later) {
      next.grow_later();
    }
  }
  serving_here = nullptr;
}

}  // namespace

ByteBudget::ByteBudget(std::size_t capacity, std::size_t reserve) : state_(std::make_shared<State>(capacity, reserve)) {}

ByteLease ByteBudget::take(std::size_t bytes) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.small_fits(bytes)) {
    // Small and free now: the large takes that wait do not lose their turn by it.
    s.add(bytes);
  } else {
    const std::uint64_t ticket = s.next_ticket++;
    ++s.waiting;
    s.changed.wait(lock, [&] { return s.serving == ticket && s.fits(bytes); });
    --s.waiting;
    s.serve_next();
    s.add(bytes);
  }
  // The next take may fit as well.
  auto due = s.take_due(state_);
  lock.unlock();
  after_change(s, std::move(due));
  ByteLease lease;
  lease.state_ = state_;
  lease.held_ = bytes;
  return lease;
}

ByteLease ByteBudget::take_or_later(std::size_t bytes, std::function<void(ByteLease)> later, std::uint64_t* wait) {
  State& s = *state_;
  if (wait != nullptr) *wait = 0;
  {
    std::lock_guard lock(s.mutex);
    const bool now = s.small_fits(bytes) || (s.serving == s.next_ticket && s.fits(bytes));
    if (!now) {
      ++s.waiting;
      const std::uint64_t ticket = s.next_ticket++;
      s.later_takes.push_back(State::LaterTake{ticket, bytes, std::move(later)});
      // Tickets are counted from 0; a wait's number from 1.
      if (wait != nullptr) *wait = ticket + 1;
      return {};
    }
    s.add(bytes);
  }
  ByteLease lease;
  lease.state_ = state_;
  lease.held_ = bytes;
  return lease;
}

bool ByteBudget::withdraw(std::uint64_t wait) {
  if (wait == 0) return false;
  const std::uint64_t ticket = wait - 1;
  State& s = *state_;
  std::function<void(ByteLease)> dropped;  // destroyed outside the lock
  std::vector<State::Due> due;
  {
    std::lock_guard lock(s.mutex);
    const auto it = std::find_if(s.later_takes.begin(), s.later_takes.end(), [&](const State::LaterTake& t) { return t.ticket == ticket; });
    if (it == s.later_takes.end()) return false;
    dropped = std::move(it->later);
    s.later_takes.erase(it);
    --s.waiting;
    if (ticket == s.serving) {
      s.serve_next();
    } else {
      s.withdrawn.insert(ticket);
    }
    // The takes behind it may fit now.
    due = s.take_due(state_);
  }
  after_change(s, std::move(due));
  return true;
}

ByteLease ByteBudget::try_take(std::size_t bytes) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    const bool turn = bytes <= kSmallTake || s.serving == s.next_ticket;
    if (!turn || s.held + bytes > s.limit_for(bytes)) return {};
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

std::size_t ByteBudget::reserve() const { return state_->reserve; }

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

std::size_t ByteLease::held() const {
  if (!state_ || id_ == 0) return held_;
  std::lock_guard lock(state_->mutex);
  return state_->growing.at(id_).held;
}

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
  return true;
}

ByteLease::Growth ByteLease::grow_or_later(std::size_t bytes, std::function<void()> later) {
  if (!state_ || id_ == 0) return Growth::refused;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto& mine = s.growing.at(id_);
  if (bytes > mine.claim - mine.held) return Growth::refused;
  if (s.growth_is_safe(bytes, id_)) {
    mine.held += bytes;
    s.add(bytes);
    return Growth::grown;
  }
  ++s.waiting;
  s.later_growths.push_back(ByteBudget::State::LaterGrowth{id_, bytes, std::move(later)});
  return Growth::later;
}

bool ByteLease::try_grow(std::size_t bytes) {
  if (!state_ || id_ == 0) return false;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  auto& mine = s.growing.at(id_);
  if (s.held + bytes > s.limit_for(mine.held + bytes)) return false;
  mine.held += bytes;
  // What it holds now is what it claims: it never waits for more.
  mine.claim = std::max(mine.claim, mine.held);
  s.add(bytes);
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
  std::vector<ByteBudget::State::Due> due;
  {
    std::lock_guard lock(s.mutex);
    std::size_t& mine = id_ != 0 ? s.growing.at(id_).held : held_;
    bytes = std::min(bytes, mine);
    mine -= bytes;
    s.held -= bytes;
    due = s.take_due(state_);
  }
  after_change(s, std::move(due));
}

void ByteLease::release() {
  if (!state_) return;
  // The state may go with the last lease: it stays until the waits that may go now ran.
  const std::shared_ptr<ByteBudget::State> state = std::move(state_);
  auto& s = *state;
  std::vector<ByteBudget::State::Due> due;
  std::vector<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(s.mutex);
    if (id_ != 0) {
      s.held -= s.growing.at(id_).held;
      s.growing.erase(id_);
      for (auto it = s.later_growths.begin(); it != s.later_growths.end();) {
        if (it->id != id_) {
          ++it;
          continue;
        }
        --s.waiting;
        dropped.push_back(std::move(it->later));
        it = s.later_growths.erase(it);
      }
    } else {
      s.held -= held_;
    }
    due = s.take_due(state);
  }
  held_ = 0;
  id_ = 0;
  after_change(s, std::move(due));
}

}  // namespace belvanto
