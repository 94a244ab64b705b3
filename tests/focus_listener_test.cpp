// Focus listeners: a signal from another process brings the window back; signals during a
// handling merge; a signal for a missing window is spent; stopping the selector's listener
// frees the selector for a new process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "instance_control/focus_listener.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "platform/fs.h"
#include "platform/named_sync.h"
#include "support/child.h"
#include "support/fake_app.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/param_name.h"
#include "support/unique_name.h"

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

constexpr const char* kFocusSingleInstance = "BELVANTO_SINGLE_INSTANCE_ID";

// A tenant process: timing log under args[1], tenant args[0] held, its window "main"
// minimised and its listener running; reports every change of the window until killed.
BELVANTO_TEST_HELPER(tenant_window) {
  set_log_root(args.at(1));
  auto* app = new test::FakeApp();  // lives as long as the never-stopped listener
  const auto window = app->add_window("main");
  window->set_minimised(true);
  auto lock = acquire_tenant_instance_lock(args.at(0));
  if (!lock || !lock->has_value()) return 3;
  if (!start_tenant_focus_listener(*app, args.at(0))) return 4;
  std::puts("bereit");
  std::fflush(stdout);
  int reported = -1;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    const int restores = window->restores();
    const int foregrounds = window->foregrounds();
    if (restores * 1000 + foregrounds != reported) {
      reported = restores * 1000 + foregrounds;
      std::printf("restores=%d foregrounds=%d minimised=%d\n", restores, foregrounds, window->is_minimised() ? 1 : 0);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The helpers "acquire_named" and "acquire_tenant" live with the instance lock tests.
std::string signal_from_another_process(const std::string& mutex_name) {
  const auto result = test::run_process(platform::executable_path(), {"--helper", "acquire_named", mutex_name});
  return test::first_line(result.out);
}

// The application of the in-process cases: its window look-ups can be held at a gate, and the
// user minimises the window again after each look-up, so every handling restores once.
class GatedApp : public test::FakeApp {
 public:
  std::shared_ptr<webview::NativeWindow> native_window(const std::string& label) override {
    {
      std::unique_lock lock(gate_mutex_);
      ++lookups_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [this] { return open_; });
    }
    auto window = FakeApp::native_window(label);
    if (auto fake = std::dynamic_pointer_cast<test::FakeWindow>(window)) fake->set_minimised(true);
    std::lock_guard lock(gate_mutex_);
    ++answers_;
    return window;
  }

  void close_gate() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }
  // Look-ups begun (held at the gate or not) and look-ups the UI thread has answered.
  int lookups() {
    std::lock_guard lock(gate_mutex_);
    return lookups_;
  }
  int answers() {
    std::lock_guard lock(gate_mutex_);
    return answers_;
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int lookups_ = 0;
  int answers_ = 0;
};

// Ends a listener of the test (also when the test fails early) before its application goes.
struct StopOnExit {
  GatedApp& app;
  FocusListener& listener;
  ~StopOnExit() {
    app.open_gate();
    listener.stop();
  }
};

// Long enough for several wait slices of the listener: time for a wrong extra handling.
void let_the_listener_run() { std::this_thread::sleep_for(400ms); }

TEST(FocusListener, ASecondProcessForAHeldTenantGivesWayAndTheFirstRestoresAndRaisesMain) {
  ScopedEnv clear(kFocusSingleInstance, nullptr);
  test::TempDir home;
  const std::string tenant = "M" + test::unique_digits();
  test::Child holder = test::Child::helper("tenant_window", {tenant, platform::path_to_utf8(home.path())});
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string out = holder.output();
        return out.find("bereit") != std::string::npos &&
               out.find("restores=0 foregrounds=0 minimised=1") != std::string::npos;
      },
      20s))
      << holder.output() << holder.errors();

  const auto second = test::run_process(platform::executable_path(), {"--helper", "acquire_tenant", tenant});
  EXPECT_EQ(test::first_line(second.out), "none");
  EXPECT_TRUE(test::wait_until(
      [&] { return holder.output().find("restores=1 foregrounds=1 minimised=0") != std::string::npos; }, 20s))
      << holder.output();

  // A restored window is only raised again.
  EXPECT_EQ(test::first_line(test::run_process(platform::executable_path(), {"--helper", "acquire_tenant", tenant}).out),
            "none");
  EXPECT_TRUE(test::wait_until(
      [&] { return holder.output().find("restores=1 foregrounds=2 minimised=0") != std::string::npos; }, 20s))
      << holder.output();

  const std::string log = test::read_file(home.path() / "Logs" / "startup-timing.log");
  const auto begin = log.find(" focus:createevent-begin\n");
  const auto created = log.find(" focus:createevent-ende\n");
  const auto spawn = log.find(" focus:thread-spawn-begin\n");
  const auto spawned = log.find(" focus:thread-spawn-ende\n");
  ASSERT_NE(spawned, std::string::npos) << log;
  EXPECT_LT(begin, created);
  EXPECT_LT(created, spawn);
  EXPECT_LT(spawn, spawned);
}

TEST(FocusListener, ThreeSignalsDuringOneHandlingLeadToOneMoreRestore) {
  GatedApp app;
  const auto window = app.add_window("main");
  window->set_minimised(true);
  const std::string name = test::unique_object_name("merge");
  auto lock = acquire_instance_lock(name);
  ASSERT_TRUE(lock && lock->has_value());
  auto listener = start_focus_listener(app, name, "main");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  const StopOnExit stop{app, *listener};

  app.close_gate();
  EXPECT_EQ(signal_from_another_process(name), "none");
  ASSERT_TRUE(test::wait_until([&] { return app.lookups() == 1; }, 20s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signal_from_another_process(name), "none");
  app.open_gate();

  // A window is restored, then brought to the foreground: both are waited for.
  EXPECT_TRUE(test::wait_until([&] { return window->restores() == 2 && window->foregrounds() == 2; }, 20s));
  let_the_listener_run();
  EXPECT_EQ(app.lookups(), 2);
  EXPECT_EQ(window->restores(), 2);
  EXPECT_EQ(window->foregrounds(), 2);
}

TEST(FocusListener, ASignalWhileTheWindowIsGoneIsSpent) {
  GatedApp app;
  const std::string name = test::unique_object_name("gone");
  auto lock = acquire_instance_lock(name);
  ASSERT_TRUE(lock && lock->has_value());
  auto listener = start_focus_listener(app, name, "selector");
  ASSERT_TRUE(listener.has_value());
  const StopOnExit stop{app, *listener};

  EXPECT_EQ(signal_from_another_process(name), "none");
  ASSERT_TRUE(test::wait_until([&] { return app.answers() == 1; }, 20s));
  const auto window = app.add_window("selector");
  window->set_minimised(true);
  let_the_listener_run();
  EXPECT_EQ(app.lookups(), 1);
  EXPECT_EQ(window->restores(), 0);
  EXPECT_EQ(window->foregrounds(), 0);

  EXPECT_EQ(signal_from_another_process(name), "none");
  EXPECT_TRUE(test::wait_until([&] { return window->foregrounds() == 1; }, 20s));
  EXPECT_EQ(window->restores(), 1);
}

#ifndef _WIN32
// The ids of this process's threads.
std::set<std::string> own_threads() {
  std::set<std::string> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// How often the thread went to sleep of its own accord (each wait that did not return at once).
long long sleeps_of(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(line.find(':') + 1));
  }
  return -1;
}

// At rest the listener sleeps until another process signals or its stop comes: no clock wakes
// it (a listener that looked at its stop flag every 100 ms went to sleep ten times a second).
TEST(FocusListener, AtRestSleepsUntilASignalOrItsStop) {
  GatedApp app;
  const auto window = app.add_window("main");
  window->set_minimised(true);
  const std::string name = test::unique_object_name("rest");
  auto lock = acquire_instance_lock(name);
  ASSERT_TRUE(lock && lock->has_value());
  const auto before = own_threads();
  auto listener = start_focus_listener(app, name, "main");
  ASSERT_TRUE(listener.has_value());
  const StopOnExit stop{app, *listener};
  std::vector<std::string> started;
  for (const auto& thread : own_threads()) {
    if (before.count(thread) == 0) started.push_back(thread);
  }
  ASSERT_EQ(started.size(), 1u);
  const std::string thread = started.front();

  let_the_listener_run();
  const long long at_rest = sleeps_of(thread);
  ASSERT_GE(at_rest, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_LE(sleeps_of(thread) - at_rest, 1);

  // Still awake for the signal, and for its stop.
  EXPECT_EQ(signal_from_another_process(name), "none");
  EXPECT_TRUE(test::wait_until([&] { return window->foregrounds() == 1; }, 20s));
  listener->stop();
  EXPECT_TRUE(test::wait_until([&] { return own_threads().count(thread) == 0 || sleeps_of(thread) < 0; }, 20s));
}
#endif

TEST(FocusListener, AnEventThatCannotBeCreatedStartsNoThread) {
  GatedApp app;
#ifdef _WIN32
  // Both names are taken by objects of the other kind.
  const std::string name = test::unique_object_name("taken");
  const auto mutex_in_the_way = platform::create_named_mutex(name + ".focus");
  const auto event_in_the_way = platform::create_named_event(name);
  ASSERT_TRUE(mutex_in_the_way.has_value() && event_in_the_way.has_value());
#else
  // Longer than a file name may be.
  const std::string name = test::unique_object_name(std::string(400, 'x'));
#endif
  const auto listener = start_focus_listener(app, name, "main");
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().text, kFocusEventNotCreated);
  const auto lock = acquire_instance_lock(name);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text, kInstanceLockNotCreated);
}

TEST(TenantFocusListener, UsesTheTenantLockName) {
  // The tenant's listener runs until its application ends, which stops and joins it.
  auto app = std::make_unique<test::FakeApp>();
  {
    ScopedEnv clear(kFocusSingleInstance, nullptr);
    EXPECT_EQ(start_tenant_focus_listener(*app, "M0"), Status(fail(kInvalidTenantId)));
  }
  const std::string single = test::unique_object_name("single");
  ScopedEnv env(kFocusSingleInstance, single.c_str());
  EXPECT_FALSE(platform::open_named_event(single + ".focus").has_value());
  ASSERT_EQ(start_tenant_focus_listener(*app, "M0"), ok());
  EXPECT_TRUE(platform::open_named_event(single + ".focus").has_value());
}

TEST(StopSelectorFocus, EndsTheListenerAndFreesTheSelectorWhileTheTenantStaysHeld) {
  ScopedEnv clear(kFocusSingleInstance, nullptr);
  SelectorInstance instance;
  SelectorFocus focus;
  GatedApp app;
  const auto selector_window = app.add_window("selector");
  const std::string selector = test::unique_object_name("selector");
  auto selector_lock = acquire_instance_lock(selector);
  ASSERT_TRUE(selector_lock && selector_lock->has_value());
  auto listener = start_focus_listener(app, selector, "selector");
  ASSERT_TRUE(listener.has_value());
  (void)instance.lock.with([&](std::optional<InstanceLock>& held) { held = std::move(**selector_lock); });
  (void)focus.listener.with([&](std::optional<FocusListener>& held) { held = std::move(*listener); });
  const std::string tenant = "M" + test::unique_digits();
  auto tenant_lock = acquire_tenant_instance_lock(tenant);
  ASSERT_TRUE(tenant_lock && tenant_lock->has_value());

  EXPECT_EQ(signal_from_another_process(selector), "none");
  EXPECT_TRUE(test::wait_until([&] { return selector_window->foregrounds() == 1; }, 20s));

  // The handshake thread's call; never the UI thread.
  std::thread handshake([&] { stop_selector_focus(focus, instance); });
  handshake.join();
  EXPECT_FALSE(focus.listener.with([](auto& held) { return held.has_value(); }).value());
  EXPECT_FALSE(instance.lock.with([](auto& held) { return held.has_value(); }).value());

  EXPECT_EQ(signal_from_another_process(selector), "held");
  EXPECT_EQ(test::first_line(test::run_process(platform::executable_path(), {"--helper", "acquire_tenant", tenant}).out),
            "none");
  EXPECT_EQ(tenant_instance_running(tenant), Result<bool>(true));
  let_the_listener_run();
  EXPECT_EQ(selector_window->foregrounds(), 1);

  // A second call finds nothing left to do.
  stop_selector_focus(focus, instance);
}

TEST(StopSelectorFocus, WithNothingHeldDoesNothing) {
  SelectorInstance instance;
  SelectorFocus focus;
  stop_selector_focus(focus, instance);
  stop_selector_focus(focus, instance);
  EXPECT_FALSE(focus.listener.damaged());
  EXPECT_FALSE(instance.lock.damaged());
}

struct BrokenStateCase {
  const char* what;
  bool damage_focus;
  bool damage_instance;
  const char* text;
};

class StopSelectorFocusFailure : public ::testing::TestWithParam<BrokenStateCase> {};

TEST_P(StopSelectorFocusFailure, IsAFatalErrorWithItsText) {
  const BrokenStateCase& c = GetParam();
  SelectorInstance instance;
  SelectorFocus focus;
  const auto damage = [](auto& guarded) {
    try {
      (void)guarded.with([](auto&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }
  };
  if (c.damage_focus) damage(focus.listener);
  if (c.damage_instance) damage(instance.lock);
  try {
    stop_selector_focus(focus, instance);
    ADD_FAILURE() << c.what << ": no fatal error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.text) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSelectorFocusFailure,
    ::testing::Values(BrokenStateCase{"focus damaged", true, false, "selector focus lock poisoned"},
                      BrokenStateCase{"instance damaged", false, true, "selector instance lock poisoned"}),
    [](const auto& info) { return test::param_name(info.param.what); });

}  // namespace
}  // namespace belvanto
