#pragma once
// A bound on the bytes that many holders keep in memory together: each holder takes a lease
// and gives its bytes back by letting the lease go. A lease of a known size is taken whole,
// in the order asked for, and waits while the bytes are not free (a small one, which fits,
// goes past those that wait: a small answer never waits behind large ones); once held, it never waits
// again, so its bytes always come back. A lease of an unknown size grows as its holder needs
// more, up to the claim it named when it opened; it waits while the growth would leave the
// growing leases unable to reach their claims one after the other with the bytes that are
// free, so that growing holders never wait for each other in a circle. Leases may outlive the
// budget object: they share its state.
//
// A budget may keep a reserve for small holdings: a lease that holds more than kSmallTake never
// takes the last `reserve` bytes, so that the holdings of at most kSmallTake (the first MiB of
// each answer) never wait for room held by large ones. Waits that stop being wanted are
// withdrawn, and the waits whose room has come are served one after the other from one loop on
// the thread that freed the room, never one inside the other.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/transport_limits.h"

namespace belvanto {

class ByteLease;

class ByteBudget {
 public:
  static constexpr std::size_t kSmallTake = kSmallHolding;

  explicit ByteBudget(std::size_t capacity, std::size_t reserve = 0);

  // A lease that holds `bytes` from the start and never grows; waits for its turn while they
  // are not free. A size larger than the capacity waits until nothing else is held. A size of
  // at most kSmallTake is taken at once when it fits, whatever waits before it.
  ByteLease take(std::size_t bytes);
  // The same lease when the bytes are free now and no take waits for its turn; otherwise an
  // empty lease, at once: for a holder that must never wait.
  ByteLease try_take(std::size_t bytes);
  // The same lease, never waiting: at once when take would not wait; otherwise an empty lease,
  // and `later` runs once with the lease when its turn came and the bytes are held, on the
  // thread that freed them, outside the budget's lock. `later` must not block; a holder that
  // went meanwhile lets the lease go.
  // `wait`, when given, is set to the wait's number (0: none waits), for withdraw.
  ByteLease take_or_later(std::size_t bytes, std::function<void(ByteLease)> later, std::uint64_t* wait = nullptr);
  // The wait of take_or_later is no longer wanted: it leaves the queue, the takes behind it move
  // up, and its `later` never runs (false when it ran or runs already).
  bool withdraw(std::uint64_t wait);
  // A lease that holds nothing yet and grows up to `claim` bytes (at most the capacity).
  ByteLease open(std::size_t claim);

  std::size_t capacity() const;
  std::size_t reserve() const;
  std::size_t held() const;
#ifdef BELVANTO_TEST_HOOKS
  // The most bytes held together since the budget was made.
  std::size_t peak() const;
  // How many takes and growths wait now.
  std::size_t waiting() const;
#endif

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ByteLease {
 public:
  ByteLease() = default;
  ByteLease(ByteLease&& other) noexcept;
  ByteLease& operator=(ByteLease&& other) noexcept;
  ByteLease(const ByteLease&) = delete;
  ByteLease& operator=(const ByteLease&) = delete;
  ~ByteLease();

  // Holds `bytes` more, waiting until that is safe. False, at once, when the lease would pass
  // its claim (or is a lease of a known size).
  bool grow(std::size_t bytes);
  // The same growth, never waiting: grown at once when it is safe now; otherwise later, and
  // `later` runs once when the lease holds the bytes, on the thread that freed them, outside
  // the budget's lock (it must not block). A lease let go meanwhile drops the growth unrun.
  enum class Growth { grown, refused, later };
  Growth grow_or_later(std::size_t bytes, std::function<void()> later);
  // The same growth, never waiting and without a later: held at once when the bytes are free now,
  // also past the lease's claim (the claims are not looked at: a holder that never waits keeps
  // nobody waiting for good); false otherwise.
  bool try_grow(std::size_t bytes);
  // Gives back `bytes` of what the lease holds (at most all of it).
  void give_back(std::size_t bytes);
  // Takes over what the other lease holds, both of a known size: one holder's leases as one.
  // An empty lease takes the other as it is; a lease that grows, or one of another budget, is
  // left alone (false).
  bool join(ByteLease&& other);
  std::size_t held() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class ByteBudget;
  void release();
  std::shared_ptr<ByteBudget::State> state_;
  std::size_t held_ = 0;   // a lease of a known size; a growing one's count is the budget's
  std::uint64_t id_ = 0;  // 0 for a lease of a known size, which never grows
};

}  // namespace belvanto
