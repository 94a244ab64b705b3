// Shared values under their own mutex and the damage left by a holder that failed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/guarded.h"

namespace belvanto {
namespace {

TEST(Guarded, AHolderLeavingByAnExceptionDamagesTheValueForEveryLaterAccess) {
  Guarded<int> value(1);
  ASSERT_EQ(*value.with([](int& v) { return v + 1; }), 2);
  EXPECT_THROW(value.with([](int& v) {
    v = 5;
    throw std::runtime_error("fatal");
  }),
               std::runtime_error);
  EXPECT_TRUE(value.damaged());
  const auto after = value.with([](int& v) { return v; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Error::Kind::lock_damaged);
}

TEST(Guarded, ABodyThatReturnsAResultGivesItFlatAndTheDamageApartByItsKind) {
  Guarded<int> value(4);
  const auto halve = [](int& v) -> Result<int> {
    if (v % 2 != 0) return fail_win32(87, "ungerade");
    return v / 2;
  };
  const Result<int> half = value.with(halve);
  EXPECT_EQ(half, 2);
  (void)value.with([](int& v) { v = 3; });
  const Result<int> odd = value.with(halve);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), fail_win32(87, "ungerade").error());
  const Status checked = value.with([](int& v) -> Status {
    if (v != 3) return fail("nicht drei");
    return ok();
  });
  EXPECT_TRUE(checked.has_value());

  EXPECT_THROW(value.with([](int&) -> Result<int> { throw std::runtime_error("fatal"); }), std::runtime_error);
  const Result<int> damaged = value.with(halve);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, Error::Kind::lock_damaged);
}

TEST(Guarded, ConcurrentHoldersSeeEachOthersWrites) {
  Guarded<int> value(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&value] {
      for (int i = 0; i < 1000; ++i) (void)value.with([](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*value.with([](int& v) { return v; }), 4000);
}

}  // namespace
}  // namespace belvanto
