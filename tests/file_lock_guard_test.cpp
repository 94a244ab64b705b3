// The byte-range lock files: shared and exclusive holders across processes and handles.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/ordinary_user.h"
#include "tenant_management/file_lock_guard.h"

namespace fs = std::filesystem;

// args: lock file, "shared"/"exclusive", release file. Holds the lock until the release file
// appears, printing "held" once it has it.
BELVANTO_TEST_HELPER(hold_lock) {
  auto guard = belvanto::acquire_installation_lock(belvanto::platform::path_from_utf8(args.at(0)),
                                                   args.at(1) == "exclusive");
  if (!guard) return 3;
  std::puts("held");
  std::fflush(stdout);
  const auto release = belvanto::platform::path_from_utf8(args.at(2));
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

namespace belvanto {
namespace {

struct LockFixture : ::testing::Test {
  test::TempDir temp;
  fs::path lock = temp / "pd" / "Norvane" / "MultiMandant" / "coordination.lock";
  fs::path release = temp / "release";
  test::ScopedEnv programdata{"PROGRAMDATA", platform::path_to_utf8(temp / "pd").c_str()};

  LockFixture() { test::write_file(lock, std::string(1, '\0')); }

  test::Child holder(const char* mode) {
    auto child = test::Child::helper("hold_lock", {platform::path_to_utf8(lock), mode, platform::path_to_utf8(release)});
    EXPECT_TRUE(test::wait_until([&] { return child.output().find("held") != std::string::npos; },
                                 std::chrono::seconds(30)));
    return child;
  }

  // Whether an exclusive lock could be taken at once from a fresh handle.
  bool free_for_exclusive() {
    auto file = platform::open_lock_file(lock, true);
    if (!file) return false;
    const auto got = platform::try_lock_first_byte(*file, true);
    if (got && *got) platform::unlock_first_byte(*file);
    return got && *got;
  }
};

TEST_F(LockFixture, SharedHoldersInTwoProcessesHoldAtOnceAndReleaseOnDrop) {
  auto other = holder("shared");
  {
    auto mine = open_coordination_lock();
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(mine->has_value());
    EXPECT_FALSE(free_for_exclusive());
  }
  test::write_file(release, "");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(free_for_exclusive());
}

TEST_F(LockFixture, ASharedRequestWaitsForTheExclusiveHolder) {
  auto other = holder("exclusive");
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto guard = open_coordination_lock();
    acquired = guard.has_value() && guard->has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(acquired.load());
  test::write_file(release, "");
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), 0);
}

TEST_F(LockFixture, MissingOrUnusableLockFiles) {
  // No file: no lock and no error for the launch; for the creation steps an error.
  fs::remove(lock);
  const auto none = open_coordination_lock();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  for (const bool exclusive : {false, true}) {
    const auto missing = acquire_installation_lock(lock, exclusive);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "Installationssperre fehlt oder ist nicht lesbar");
  }
  fs::create_directories(lock);
  const auto folder = open_coordination_lock();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, "Installationssperre fehlt oder ist nicht lesbar");
}

#ifndef _WIN32
// args: lock file, release file. As the ordinary user, holds "writers.lock" until the
// release file appears, printing "held" once it has it, or the error text.
BELVANTO_TEST_HELPER(hold_writers_lock_as_ordinary_user) {
  if (!test::become_ordinary_user()) return 126;
  auto guard = try_writers_lock(platform::path_from_utf8(args.at(0)));
  if (!guard) {
    std::fputs(guard.error().text.c_str(), stdout);
    return 3;
  }
  std::puts("held");
  std::fflush(stdout);
  const auto release = platform::path_from_utf8(args.at(1));
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

// The lock file belongs to root and only root may write it, as the prepare step leaves it: an
// ordinary user's shell still holds it, and while it does no other shell gets it.
TEST(WritersLock, AnOrdinaryUserHoldsItAndKeepsOthersOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root, where it can drop to an ordinary user";
  test::TempDir temp;
  const auto writers = temp / "writers.lock";
  const auto release = temp / "release";
  test::write_file(writers, std::string(1, '\0'));
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(writers, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto holder = test::Child::helper("hold_writers_lock_as_ordinary_user",
                                    {platform::path_to_utf8(writers), platform::path_to_utf8(release)});
  ASSERT_TRUE(test::wait_until([&] { return !holder.output().empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(holder.output().substr(0, 4), "held") << holder.output();
  {
    const auto second = try_writers_lock(writers);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text, kLockWaitExceeded);
  }
  test::write_file(release, "");
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(try_writers_lock(writers).has_value());
}
#endif

}  // namespace
}  // namespace belvanto
