// Work off the UI thread has an owner and a stop: the task owner itself, and the application
// ending while a tenant is still starting (the selector or "main" closed during the handshake)
// or while requests of the page are still on their way to the backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/ready_handshake.h"
#include "instance_control/running_backend.h"
#include "main_road_fixture.h"
#include "records/data_root.h"
#include "transport_fixture.h"
#include "webview/task_owner.h"
#include "window_host/run_events.h"

namespace fs = std::filesystem;

namespace belvanto {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

TEST(TaskOwner, StopsAndJoinsEveryTaskAndStartsNoneAfterwards) {
  webview::TaskOwner owner;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(owner.spawn("waiter", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      ++ended;
    }));
  }
  EXPECT_EQ(owner.running(), 3u);
  owner.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_FALSE(owner.spawn("late", [&](std::stop_token) { ++ended; }));
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskOwner, OneTaskStopsAloneAndAnExceptionEndsOnlyItsTask) {
  webview::TaskOwner owner;
  std::atomic<bool> other_stopped{false};
  auto other = owner.spawn("other", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    other_stopped = true;
  });
  auto one = owner.spawn("one", [](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  });
  auto thrower = owner.spawn("thrower", [](std::stop_token) { throw std::runtime_error("kaputt"); });
  ASSERT_TRUE(other && one && thrower);
  thrower->wait();
  one->request_stop();
  one->wait();
  EXPECT_TRUE(one->done());
  EXPECT_FALSE(other->done());
  EXPECT_FALSE(owner.stop_requested());
  owner.request_stop();
  other->wait();
  EXPECT_TRUE(other_stopped.load());
}

TEST(TaskOwner, ASleepEndsEarlyOnAStop) {
  std::stop_source source;
  EXPECT_TRUE(webview::sleep_unless_stopped(source.get_token(), 1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  EXPECT_FALSE(webview::sleep_unless_stopped(source.get_token(), 10min));
  stopper.join();
}

// A wait that ends at the moment its stop is requested ends, and so does the stop, every time:
// a waiter that is woken by its message, or whose time runs out, while the stop is being
// delivered to it must not wait for that delivery forever.
TEST(TaskOwner, AWaitThatEndsWhileItsStopIsRequestedEndsEveryTime) {
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::stop_source source;
    ReadyLineChannel channel;
    std::thread receiver([&] { (void)channel.receive(1min, source.get_token()); });
    std::stop_source sleep_source;
    std::thread sleeper([&] { (void)webview::sleep_unless_stopped(sleep_source.get_token(), 1ms); });
    if (round % 2 == 0) std::this_thread::yield();
    channel.send(std::string("BELVANTO_READY {}\n"));
    source.request_stop();
    sleep_source.request_stop();
    receiver.join();
    sleeper.join();
  }
}

// A gate the tasks of a runner wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [this] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

TEST(TaskRunner, ManyTasksShareTheBoundedWorkersAndAllRun) {
  webview::TaskRunner runner("bounded", 3);
  Gate gate;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(runner.post([&](std::stop_token) {
      gate.wait();
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++ran;
    }));
  }
  // Three workers hold one task each; the rest wait in the queue, no thread of their own.
  EXPECT_TRUE(wait_until([&] { return runner.queued() == 37u; }, 10s));
  EXPECT_EQ(runner.workers(), 3u);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return ran.load() == 40; }, 10s));
  EXPECT_EQ(runner.workers(), 3u);
  runner.stop_and_join();
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskRunner, ASlowTaskHoldsOneWorkerWhileTheQueueMovesOn) {
  webview::TaskRunner runner("slow", 2);
  Gate slow;
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(runner.post([&](std::stop_token) {
    slow.wait();
    slow_done = true;
  }));
  std::atomic<int> quick{0};
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(runner.post([&](std::stop_token) { ++quick; }));
  EXPECT_TRUE(wait_until([&] { return quick.load() == 25; }, 10s));
  EXPECT_FALSE(slow_done.load());
  slow.open();
  EXPECT_TRUE(wait_until([&] { return slow_done.load(); }, 10s));
}

TEST(TaskRunner, WorkersBeyondThoseKeptEndAfterAWhileWithoutWorkAndStartAgainWhenNeeded) {
  webview::TaskRunner runner("growing", 12, 2, 200ms);
  for (int round = 0; round < 2; ++round) {
    // Twelve tasks that wait at once each hold a worker of their own: none waits behind another.
    Gate gate;
    std::atomic<int> waiting{0};
    std::atomic<int> ran{0};
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(runner.post([&](std::stop_token) {
        ++waiting;
        gate.wait();
        ++ran;
      }));
    }
    EXPECT_TRUE(wait_until([&] { return waiting.load() == 12; }, 10s)) << waiting.load();
    EXPECT_EQ(runner.workers(), 12u);
    gate.open();
    EXPECT_TRUE(wait_until([&] { return ran.load() == 12; }, 10s));
    // Without work the workers beyond the two kept end; the next post joins them.
    EXPECT_TRUE(wait_until([&] { return runner.workers() == 2u; }, 10s)) << runner.workers();
    std::atomic<bool> quick{false};
    ASSERT_TRUE(runner.post([&](std::stop_token) { quick = true; }));
    EXPECT_TRUE(wait_until([&] { return quick.load(); }, 10s));
    EXPECT_EQ(runner.workers(), 2u);
  }
  runner.stop_and_join();
  EXPECT_EQ(runner.workers(), 0u);
}

TEST(TaskRunner, AStopReachesRunningAndQueuedTasksAndNoTaskIsTakenAfterwards) {
  webview::TaskRunner runner("stopping", 1);
  std::atomic<bool> running_saw_stop{false};
  std::atomic<int> queued_saw_stop{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(runner.post([&](std::stop_token stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    running_saw_stop = true;
  }));
  ASSERT_TRUE(runner.post([](std::stop_token) { throw std::runtime_error("kaputt"); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner.post([&](std::stop_token stop) { queued_saw_stop += stop.stop_requested() ? 1 : 0; }));
  }
  ASSERT_TRUE(wait_until([&] { return started.load(); }, 10s));
  runner.stop_and_join();
  EXPECT_TRUE(running_saw_stop.load());
  // The exception ended its own task only: the tasks behind it ran, told of the stop.
  EXPECT_EQ(queued_saw_stop.load(), 3);
  EXPECT_TRUE(runner.stop_requested());
  EXPECT_EQ(runner.queued(), 0u);
  bool late_ran = false;
  EXPECT_FALSE(runner.post([&](std::stop_token) { late_ran = true; }));
  EXPECT_FALSE(late_ran);
}

webview::WindowTemplate window_template(const std::string& label) {
  webview::WindowTemplate tpl;
  tpl.label = label;
  tpl.url = "index.html";
  return tpl;
}

// One start of a tenant whose backend is slow to get ready, ended by a close of `closed`
// through the run-event callback while the handshake still waits.
struct SlowStart {
  ShellState state;
  test::FakeApplication app;
  std::shared_ptr<std::uint32_t> backend_pid = std::make_shared<std::uint32_t>(0);

  SlowStart(StartupDecision decision, const std::vector<std::string>& windows) : state(std::move(decision), {}) {
    app.set_run_callback(run_event_callback(state));
    for (const auto& label : windows) EXPECT_TRUE(app.build_window(window_template(label), {}));
  }

  Status launch(bool multi_tenant) {
    return launch_backend_with(app, state.backend, Tenant{"M1", "Erster Mandant", "#005EA8", std::nullopt}, multi_tenant,
                               0, [this](HandshakeContext context) { run_backend_handshake(std::move(context), app, state); },
                               test::pid_recording_system(backend_pid));
  }

  // Closes the window as its close button does and ends the application as its run does.
  void close(const std::string& label) {
    EXPECT_TRUE(app.raise_run_event(webview::RunEventKind::window_close_requested, label));
    // The dialogue runs off the UI thread; its outcome completes the close there.
    EXPECT_TRUE(wait_until([&] { return app.exit_code().has_value(); }, 10s));
    app.end_tasks();
  }
};

std::string tenant_home() { return *resolve_tenant_root(machine_data_root() / "Belvanto"); }

void expect_quiet_end(SlowStart& start, test::BoxRecorder& boxes) {
  EXPECT_EQ(start.app.exit_code(), std::optional<int>(0));
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_FALSE(fs::exists(fs::path(tenant_home()) / "Logs" / "desktop-startup.log"));
  EXPECT_TRUE(test::backend_record_empty(start.state));
  ASSERT_NE(*start.backend_pid, 0u);
  EXPECT_TRUE(wait_until([&] { return !platform::process_alive(*start.backend_pid); }, 10s));
  EXPECT_FALSE(active_instance(start.state.backend.active).has_value());
}

struct EndDuringHandshake : ::testing::Test {
  test::MainRoadEnvironment env;
  test::BoxRecorder boxes;
  test::ScopedEnv slow{"BELVANTO_DOUBLE_MODE", "late-ready:8000"};
};

TEST_F(EndDuringHandshake, ClosingTheSelectorEndsWithCodeZeroAndNoReportTwentyTimesOver) {
  const auto began = std::chrono::steady_clock::now();
  // Where the time goes when the case outlives its limit: slow runs, or a step that never ends.
  const auto note = [&](int run, const char* step) {
    std::fprintf(stderr, "run %d: %s after %lld ms\n", run, step,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began)
                                            .count()));
  };
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    note(run, "begins");
    {
      SlowStart start(test::selector_decision({Tenant{"M1", "Erster Mandant", "#005EA8", std::nullopt}}),
                      {"selector", "main"});
      const Status launched = start.launch(true);
      ASSERT_TRUE(launched) << launched.error().text;
      note(run, "backend started");
      ASSERT_TRUE(wait_until([&] { return *start.backend_pid != 0; }, 10s));
      // Each run closes at another moment of the wait for the ready line.
      std::this_thread::sleep_for(std::chrono::milliseconds(run * 15));
      start.close("selector");
      note(run, "closed, its tasks ended");
      expect_quiet_end(start, boxes);
      EXPECT_TRUE(start.app.window("main")->commands().empty());
    }
    note(run, "ends");
  }
}

TEST_F(EndDuringHandshake, ClosingMainEndsWithCodeZeroAndNoReport) {
  // Without multi-tenant operation and without a restart asked for, the close ends the process.
  SlowStart start(StartupDecision{}, {"main"});
  ASSERT_TRUE(start.launch(false));
  ASSERT_TRUE(wait_until([&] { return *start.backend_pid != 0; }, 10s));
  std::this_thread::sleep_for(200ms);
  start.close("main");
  expect_quiet_end(start, boxes);
}

// Accepts every connection and holds it without an answer until the backend "goes".
class SilentBackend {
 public:
  SilentBackend() {
    auto listener = platform::tcp_listen_loopback(0);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = platform::tcp_local_port(listener_).value_or(0);
    thread_ = std::thread([this] {
      for (;;) {
        auto connection = platform::tcp_accept(listener_);
        if (stopping_) return;
        if (!connection) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(*connection));
      }
    });
  }
  ~SilentBackend() { go(); }
  std::uint16_t port() const { return port_; }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Ends as a stopped backend does: every connection is dropped.
  void go() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    static_cast<void>(platform::tcp_connect_loopback(port_, 2s));
    thread_.join();
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<platform::Socket> held_;
};

TEST(EndWithRequestsInFlight, TheWorkersAreJoinedBeforeTheApplicationIsGone) {
  SilentBackend backend;
  ASSERT_NE(backend.port(), 0);
  std::vector<std::shared_ptr<test::RequestProbe>> probes;
  {
    test::TransportRig rig(test::test_instance(backend.port()));
    ASSERT_TRUE(rig.attached());
    for (int i = 0; i < 5; ++i) probes.push_back(rig.raise(rig.origin() + "/rechnungen/" + std::to_string(i)));
    // Five workers, each holding its request at the backend.
    ASSERT_TRUE(wait_until([&] { return backend.held() == 5; }, 20s));
    // The exit road: the application is ending, then the backend goes.
    EXPECT_TRUE(rig.app().request_exit(0));
    backend.go();
    rig.app().end_tasks();
    // Joined: every worker has posted its answer by now, so the loop's remaining steps settle
    // every request without waiting.
    rig.app().drain();
    for (const auto& probe : probes) EXPECT_TRUE(probe->wait(0ms));
  }
  for (const auto& probe : probes) EXPECT_TRUE(probe->wait(5s));
}

}  // namespace
}  // namespace belvanto
