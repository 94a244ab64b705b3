// Named mutexes and auto-reset events of the session, against the real platform layer and
// across real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/named_sync.h"
#include "support/child.h"
#include "support/helpers.h"
#include "support/param_name.h"
#include "support/unique_name.h"

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using platform::WaitOutcome;

// Each report is flushed at once, so the parent that polls the child's output sees it as soon as
// it is written.
void say(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Creates the mutex args[0] and the event args[0] + ".event", reports "held", then reports
// "signalled" for every wait that the event releases, until it is killed.
BELVANTO_TEST_HELPER(hold_named_mutex) {
  // The helper exits with 3 if the mutex fails or already exists, and with 4 if the event fails.
  // In any of these cases the parent never sees "held" and times out.
  auto mutex = platform::create_named_mutex(args.at(0));
  if (!mutex || mutex->already_existed) return 3;
  auto event = platform::create_named_event(args.at(0) + ".event");
  if (!event) return 4;
  say("held");
  // The helper runs for at most 60 seconds in 100 ms waits. The test normally kills it well before
  // then.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (platform::wait_named_event(*event, 100ms) == WaitOutcome::signalled) say("signalled");
  }
  return 0;
}

// A failed query is recorded as a test failure and counts as not existing.
bool exists(const std::string& name) {
  const auto result = platform::named_mutex_exists(name);
  EXPECT_TRUE(result.has_value()) << name;
  return result.value_or(false);
}

// A named mutex exists only while some handle to it is open. The creator sees it too. A second
// create reports already_existed, and closing that second handle leaves the mutex in place. After
// the creator's handle is reset, the name is free, and a new create reports it as new.
TEST(NamedMutex, ExistsExactlyWhileItsCreatorKeepsTheHandle) {
  const std::string name = test::unique_object_name("mutex");
  EXPECT_FALSE(exists(name));
  auto first = platform::create_named_mutex(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->already_existed);
  EXPECT_TRUE(first->handle.valid());
  EXPECT_TRUE(exists(name));  // also for the process that holds it

  {
    auto second = platform::create_named_mutex(name);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->already_existed);
  }
  EXPECT_TRUE(exists(name));

  first->handle.reset();
  EXPECT_FALSE(exists(name));
  auto again = platform::create_named_mutex(name);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->already_existed);
}

// Names that a careless mapping to file names would merge.
struct NamePair {
  // The label names the instance. The fields first and second are suffixes appended to one unique
  // base name.
  const char* label;
  const char* first;
  const char* second;
};

class DistinctNames : public ::testing::TestWithParam<NamePair> {};

// Creating the first name must not make the second exist, and creating the second must report a
// new object.
TEST_P(DistinctNames, NeverShareOneObject) {
  const std::string base = test::unique_object_name("pair");
  const std::string first = base + GetParam().first;
  const std::string second = base + GetParam().second;
  auto held = platform::create_named_mutex(first);
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(held->already_existed);
  EXPECT_FALSE(exists(second));
  auto other = platform::create_named_mutex(second);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->already_existed);
}

// Each pair sets a name against an escaped form of it or against the name with a suffix added.
// This covers a slash, a percent sign, a leading dot, a leading blank, a non-ASCII character, a
// ".lock" suffix, and empty against ".".
INSTANTIATE_TEST_SUITE_P(Pairs, DistinctNames,
                         ::testing::Values(NamePair{"slash", "/x", "%2Fx"}, NamePair{"percent", "%", "%25"},
                                           NamePair{"leading_dot", ".a", "%2Ea"},
                                           NamePair{"leading_blank", " a", "%20a"},
                                           NamePair{"non_ascii", "Ä", "%C3%84"},
                                           NamePair{"lock_suffix", ".focus", ".focus.lock"},
                                           NamePair{"empty_and_dot", "", "."}),
                         test::LabelName());

// A fresh event starts unsignalled. Three signals sent before one wait release only that one wait,
// and the next wait times out. Each signaller opens the event by name and closes it at the end of
// its loop pass.
TEST(NamedEvent, SignalsBetweenTwoWaitsCountAsOne) {
  const std::string name = test::unique_object_name("event");
  auto event = platform::create_named_event(name);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(platform::wait_named_event(*event, 20ms), WaitOutcome::timed_out);

  for (int i = 0; i < 3; ++i) {
    auto signaller = platform::open_named_event(name);
    ASSERT_TRUE(signaller.has_value());
    EXPECT_TRUE(platform::signal_named_event(*signaller).has_value());
  }
  EXPECT_EQ(platform::wait_named_event(*event, 1000ms), WaitOutcome::signalled);
  EXPECT_EQ(platform::wait_named_event(*event, 150ms), WaitOutcome::timed_out);
}

// Opening fails with kErrorFileNotFound before the event is created and again once the creating
// handle is reset. The name exists only while its creator's handle is open.
TEST(NamedEvent, CannotBeOpenedWhileNobodyHasCreatedIt) {
  const std::string name = test::unique_object_name("event");
  const auto missing = platform::open_named_event(name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, platform::kErrorFileNotFound);

  auto event = platform::create_named_event(name);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(platform::open_named_event(name).has_value());
  event->reset();
  const auto gone = platform::open_named_event(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, platform::kErrorFileNotFound);
}

TEST(NamedSyncAcrossProcesses, AnotherProcessSeesTheHolderSignalsItAndInheritsTheNameWhenItIsKilled) {
  const std::string name = test::unique_object_name("holder");
  test::Child holder = test::Child::helper("hold_named_mutex", {name});
  // This waits up to 20 s for "held". On timeout, the child's error output is printed.
  ASSERT_TRUE(test::wait_until([&] { return holder.output().find("held") != std::string::npos; }, 20s))
      << holder.errors();

  // From the parent's side, the child's mutex must be visible and a second create must report it
  // as existing. The child's event must be open to signal.
  EXPECT_TRUE(exists(name));
  {
    auto second = platform::create_named_mutex(name);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->already_existed);
  }
  auto event = platform::open_named_event(name + ".event");
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(platform::signal_named_event(*event).has_value());
  EXPECT_TRUE(test::wait_until([&] { return holder.output().find("signalled") != std::string::npos; }, 20s));

  // The holder dies without closing anything: the name must become free for the next start.
  holder.kill();
  // The test waits for the child to end before it checks the name.
  ASSERT_TRUE(holder.wait_for(20s).has_value());
  // The check is polled for up to 20 s rather than made once.
  EXPECT_TRUE(test::wait_until([&] { return !exists(name); }, 20s));
  auto next = platform::create_named_mutex(name);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->already_existed);
  // A signal to a dead holder's event reaches nobody and does not harm the signaller.
  EXPECT_TRUE(platform::signal_named_event(*event).has_value());
  // Once the last open handle is closed, the event's name can no longer be opened.
  event->reset();
  const auto reopened = platform::open_named_event(name + ".event");
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().code, platform::kErrorFileNotFound);
}

}  // namespace
}  // namespace belvanto
