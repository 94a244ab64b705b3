// The byte budget with real threads: what does not fit waits for its turn and gets it once
// bytes come back, growing leases never wait for each other in a circle, and the bytes held
// together never pass the capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "common/byte_budget.h"
#include "support/wait.h"

namespace belvanto::test {
namespace {

using namespace std::chrono_literals;

TEST(ByteBudget, ATryTakesBytesOnlyWhenTheyAreFreeAndNoTakeWaitsBeforeIt) {
  constexpr std::size_t kMiB = 1048576;
  ByteBudget budget(8 * kMiB);
  auto first = budget.try_take(3 * kMiB);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.held(), 3 * kMiB);
  // Not free: nothing, at once, and nothing held for it.
  EXPECT_FALSE(budget.try_take(6 * kMiB));
  EXPECT_EQ(budget.held(), 3 * kMiB);

  ByteLease waiter;
  std::thread taker([&] { waiter = budget.take(6 * kMiB); });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }, 10s));
  // A large try that would fit does not go past the take that waits; a small one does.
  EXPECT_FALSE(budget.try_take(2 * kMiB));
  auto small = budget.try_take(ByteBudget::kSmallTake);
  EXPECT_TRUE(small);
  EXPECT_EQ(budget.held(), 3 * kMiB + ByteBudget::kSmallTake);
  small = ByteLease();
  first = ByteLease();
  taker.join();
  EXPECT_EQ(budget.held(), 6 * kMiB);
  waiter = ByteLease();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, ATakeThatDoesNotFitWaitsLargerTakesQueueBehindItAndASmallOneGoesPast) {
  constexpr std::size_t kMiB = 1048576;
  ByteBudget budget(4 * kMiB);
  auto first = budget.take(3 * kMiB + 1);
  EXPECT_EQ(budget.held(), 3 * kMiB + 1);

  std::atomic<int> taken{0};
  ByteLease large, medium;
  std::thread large_taker([&] {
    large = budget.take(2 * kMiB);
    ++taken;
  });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }, 10s));
  // The take of 1 MiB and a byte would fit once 2 bytes came back, but the take of 2 MiB came
  // first.
  std::thread medium_taker([&] {
    medium = budget.take(kMiB + 1);
    ++taken;
  });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 2; }, 10s));
  EXPECT_EQ(taken.load(), 0);
  EXPECT_EQ(budget.held(), 3 * kMiB + 1);

  // A small take that fits is served at once, past both: a small answer never waits behind
  // large ones.
  {
    auto small = budget.take(ByteBudget::kSmallTake / 2);
    EXPECT_EQ(small.held(), ByteBudget::kSmallTake / 2);
    EXPECT_EQ(budget.waiting(), 2u);
  }
  // One that does not fit waits like any other.
  std::thread small_taker([&] {
    auto small = budget.take(ByteBudget::kSmallTake);
    ++taken;
  });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 3; }, 10s));
  EXPECT_EQ(taken.load(), 0);

  first = ByteLease();  // the 3 MiB and a byte come back
  large_taker.join();
  medium_taker.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(large.held(), 2 * kMiB);
  EXPECT_EQ(medium.held(), kMiB + 1);
  EXPECT_EQ(budget.held(), 3 * kMiB + 1);
  large = ByteLease();
  small_taker.join();
  EXPECT_EQ(taken.load(), 3);
  // Never the first beside 2 MiB, nor 2 MiB and the medium take beside the last small one.
  EXPECT_EQ(budget.peak(), 3 * kMiB + 1 + ByteBudget::kSmallTake / 2);
}

TEST(ByteBudget, GrowingLeasesNeverHoldWhatTheyNeedFromEachOther) {
  // Two leases that may each grow to 70 of 100: if both held 40, each would wait for the
  // other's 30 for ever. The second may only grow as far as leaves the first its claim.
  ByteBudget budget(100);
  auto a = budget.open(70);
  auto b = budget.open(70);
  ASSERT_TRUE(a.grow(40));
  ASSERT_TRUE(b.grow(30));
  std::thread b_grows([&] { EXPECT_TRUE(b.grow(10)); });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }, 10s));
  EXPECT_EQ(b.held(), 30u);
  // The first reaches its claim at once, and b's growth follows when a is let go.
  EXPECT_TRUE(a.grow(30));
  EXPECT_EQ(budget.held(), 100u);
  a = ByteLease();
  b_grows.join();
  EXPECT_EQ(b.held(), 40u);
  EXPECT_EQ(budget.held(), 40u);
  EXPECT_LE(budget.peak(), 100u);
}

TEST(ByteBudget, LeasesRefuseToPassTheirClaimAndGiveBytesBack) {
  ByteBudget budget(100);
  auto known = budget.take(20);
  EXPECT_FALSE(known.grow(1));  // a lease of a known size never grows
  auto open = budget.open(30);
  EXPECT_TRUE(open.grow(30));
  EXPECT_FALSE(open.grow(1));  // past the claim: refused at once, no wait
  EXPECT_EQ(budget.waiting(), 0u);
  open.give_back(25);
  EXPECT_EQ(open.held(), 5u);
  EXPECT_EQ(budget.held(), 25u);
  open.give_back(99);  // at most what it holds
  EXPECT_EQ(open.held(), 0u);
  EXPECT_EQ(budget.held(), 20u);
  // A moved lease gives its bytes back once.
  ByteLease moved = std::move(known);
  moved = ByteLease();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, ALeaseMayOutliveItsBudget) {
  ByteLease lease;
  {
    ByteBudget budget(10);
    lease = budget.take(10);
  }
  EXPECT_EQ(lease.held(), 10u);
  lease = ByteLease();
  EXPECT_FALSE(static_cast<bool>(lease));
}

TEST(ByteBudget, ManyHoldersOfBothKindsAllFinishWithinTheCapacity) {
  constexpr std::size_t kCapacity = 1000;
  ByteBudget budget(kCapacity);
  std::atomic<std::size_t> over{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> holders;
  for (unsigned seed = 0; seed < 8; ++seed) {
    holders.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int round = 0; round < 200; ++round) {
        ByteLease lease;
        if (random() % 2 == 0) {
          lease = budget.take(1 + random() % 400);
        } else {
          lease = budget.open(600);
          for (std::size_t step = 1 + random() % 60; lease.held() + step <= 600 && random() % 10 != 0;) {
            EXPECT_TRUE(lease.grow(step));
          }
        }
        if (budget.held() > kCapacity) ++over;
        std::this_thread::yield();
      }
      ++finished;
    });
  }
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(over.load(), 0u);
  EXPECT_LE(budget.peak(), kCapacity);
  EXPECT_EQ(budget.held(), 0u);
}

// Waits that must not block: the lease comes at once or later, on the thread that freed the
// bytes, in the same turn order as the blocking takes, and a holder gone meanwhile loses
// nothing of the budget.
TEST(ByteBudget, AWaitWithoutBlockingKeepsItsTurnAmongBlockingTakesAndGetsItsBytesFromTheFreeingThread) {
  constexpr std::size_t M = 1048576;  // takes of more than 1 MiB keep their turn
  ByteBudget budget(100 * M);
  auto first = budget.take_or_later(60 * M, [](ByteLease) { ADD_FAILURE() << "free at once, never later"; });
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.held(), 60 * M);

  // Two waits without blocking and one blocking take between them, in this order.
  std::mutex mutex;
  std::vector<std::string> order;
  ByteLease a_lease, c_lease;
  std::thread::id a_thread;
  EXPECT_FALSE(budget.take_or_later(50 * M, [&](ByteLease lease) {
    std::lock_guard lock(mutex);
    order.push_back("a");
    a_lease = std::move(lease);
    a_thread = std::this_thread::get_id();
  }));
  ByteLease b_lease;
  std::thread b([&] {
    b_lease = budget.take(40 * M);
    std::lock_guard lock(mutex);
    order.push_back("b");
  });
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 2; }, 10s));
  EXPECT_FALSE(budget.take_or_later(30 * M, [&](ByteLease lease) {
    std::lock_guard lock(mutex);
    order.push_back("c");
    c_lease = std::move(lease);
  }));
  // A small take that fits still goes past them all, at once.
  EXPECT_TRUE(budget.take_or_later(ByteBudget::kSmallTake, [](ByteLease) { ADD_FAILURE(); }));
  EXPECT_EQ(budget.waiting(), 3u);

  // Freeing the first 60 serves a (50) and b (40) but not c (30 more would pass 100).
  std::thread freeing([&] { first = ByteLease(); });
  const auto freeing_id = freeing.get_id();
  freeing.join();
  b.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(a_thread, freeing_id);
    EXPECT_EQ(std::count(order.begin(), order.end(), "c"), 0);
  }
  EXPECT_EQ(a_lease.held(), 50 * M);
  EXPECT_EQ(budget.held(), 90 * M);
  b_lease = ByteLease();
  EXPECT_EQ(c_lease.held(), 30 * M);
  EXPECT_EQ(budget.waiting(), 0u);
  // A lease handed to a holder that went is let go with it.
  EXPECT_FALSE(budget.take_or_later(30 * M, [](ByteLease) {}));
  a_lease = ByteLease();
  EXPECT_EQ(budget.held(), 30 * M);
  c_lease = ByteLease();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_LE(budget.peak(), 100 * M);
}

TEST(ByteBudget, AGrowthThatMustNotBlockComesLaterOrIsDroppedWithItsLease) {
  ByteBudget budget(100);
  auto a = budget.open(70);
  auto b = budget.open(70);
  ASSERT_TRUE(a.grow(40));
  EXPECT_EQ(b.grow_or_later(30, [] { ADD_FAILURE(); }), ByteLease::Growth::grown);
  // 10 more for b would leave a unable to reach its claim: later.
  std::atomic<int> grown{0};
  EXPECT_EQ(b.grow_or_later(10, [&] { ++grown; }), ByteLease::Growth::later);
  EXPECT_EQ(b.held(), 30u);
  EXPECT_EQ(b.grow_or_later(41, [] { ADD_FAILURE(); }), ByteLease::Growth::refused);  // past the claim
  a = ByteLease();
  EXPECT_EQ(grown.load(), 1);
  EXPECT_EQ(b.held(), 40u);
  EXPECT_EQ(budget.held(), 40u);

  // A lease let go while its growth waits drops the growth, and its bytes come back.
  auto c = budget.open(70);
  ASSERT_TRUE(c.grow(30));  // b holds 40 and needs 30, c holds 30 and needs 40, 30 are free
  // Any growth of c now would leave neither able to reach its claim: later.
  EXPECT_EQ(c.grow_or_later(10, [] { ADD_FAILURE() << "dropped with its lease"; }), ByteLease::Growth::later);
  c = ByteLease();
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 40u);
  b = ByteLease();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AFreedLeaseServesAQueueOfManyWaitsOneAfterTheOtherNotOneInsideTheOther) {
  // Each wait lets its room go at once when its turn comes, which frees the room of the next:
  // served one inside the other, so many waits would overflow the freeing thread's stack.
  constexpr std::size_t kWaits = 200000;
  ByteBudget budget(2 * ByteBudget::kSmallTake);
  auto first = budget.take(2 * ByteBudget::kSmallTake);
  std::size_t served = 0;
  for (std::size_t i = 0; i < kWaits; ++i) {
    ASSERT_FALSE(budget.take_or_later(2 * ByteBudget::kSmallTake, [&](ByteLease lease) {
      EXPECT_EQ(lease.held(), 2 * ByteBudget::kSmallTake);
      ++served;
    }));
  }
  EXPECT_EQ(budget.waiting(), kWaits);
  first = ByteLease();
  EXPECT_EQ(served, kWaits);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AWithdrawnWaitNeverRunsAndTheTakesBehindItMoveUp) {
  constexpr std::size_t M = 1048576;
  ByteBudget budget(100 * M);
  auto first = budget.take(90 * M);
  // Three waits in a row; the first and the middle one are withdrawn.
  std::uint64_t waits[3] = {};
  int ran[3] = {};
  ByteLease got[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(budget.take_or_later(20 * M, [&, i](ByteLease lease) {
      ++ran[i];
      got[i] = std::move(lease);
    }, &waits[i]));
    EXPECT_NE(waits[i], 0u);
  }
  EXPECT_EQ(budget.waiting(), 3u);
  EXPECT_TRUE(budget.withdraw(waits[1]));
  EXPECT_FALSE(budget.withdraw(waits[1]));  // once
  EXPECT_TRUE(budget.withdraw(waits[0]));
  EXPECT_EQ(budget.waiting(), 1u);
  // The last one's turn has come: nothing waits before it any more.
  first = ByteLease();
  EXPECT_EQ(ran[0], 0);
  EXPECT_EQ(ran[1], 0);
  EXPECT_EQ(ran[2], 1);
  EXPECT_EQ(got[2].held(), 20 * M);
  EXPECT_FALSE(budget.withdraw(waits[2]));  // served already
  // A blocking take after them is not stuck behind the withdrawn tickets.
  auto next = budget.take(50 * M);
  EXPECT_EQ(budget.held(), 70 * M);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(ByteBudget, TheReserveKeepsRoomForSmallHoldingsThatLargeOnesCannotTake) {
  constexpr std::size_t M = 1048576;
  ByteBudget budget(100 * M, 10 * M);
  // Large takes and growths stop short of the reserve.
  auto large = budget.take(85 * M);
  EXPECT_FALSE(budget.try_take(6 * M));
  auto growing = budget.open(50 * M);
  EXPECT_TRUE(growing.try_grow(ByteBudget::kSmallTake));  // its first MiB is a small holding
  EXPECT_FALSE(growing.try_grow(5 * M));                  // beyond it, a large one
  EXPECT_TRUE(growing.try_grow(4 * M));
  EXPECT_EQ(budget.held(), 90 * M);
  // Small ones fill the reserve, without waiting, past a large take that waits.
  bool large_came = false;
  ByteLease waited;
  EXPECT_FALSE(budget.take_or_later(20 * M, [&](ByteLease lease) {
    large_came = true;
    waited = std::move(lease);
  }));
  std::vector<ByteLease> small;
  for (int i = 0; i < 10; ++i) {
    small.push_back(budget.take_or_later(ByteBudget::kSmallTake, [](ByteLease) { ADD_FAILURE() << "never later"; }));
    EXPECT_TRUE(small.back());
  }
  auto opened = budget.open(50 * M);
  EXPECT_FALSE(opened.try_grow(1));  // full
  EXPECT_EQ(budget.held(), 100 * M);
  large = ByteLease();
  EXPECT_TRUE(large_came);
  EXPECT_LE(budget.peak(), 100 * M);
}

}  // namespace
}  // namespace belvanto::test
