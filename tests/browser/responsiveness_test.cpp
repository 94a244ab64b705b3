// The UI thread never waits on the backend: while a backup of the stand-in backend takes 20 s
// (the start's backup of the isolated run, or the one the exit dialogue asked for), the other
// windows' scripts still answer, each before the backup could have ended. And no request waits
// behind slow ones: while a page has twelve answers in flight that the backend holds open, or
// twelve downloads that wait for the transport's budget, a small request of that page and one of
// its popup are answered promptly; and so they are, and a popup opened meanwhile shows its first
// page promptly, while one large download or twelve flow to the page as it reads them. Built
// shell, stand-in backend and a real headless browser as processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "body_flow.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// How long the stand-in backend takes for the backup.
constexpr auto kBackupTakes = 20s;
constexpr const char* kBackupRequest = "/internal/desktop/backup-before-exit";

struct SlowBackupCase {
  const char* name;
  bool exit_dialogue;  // else: the isolated run's backup after its first page
  const char* window;  // whose scripts are asked meanwhile
};

class SlowBackup : public IsolatedRoad, public testing::WithParamInterface<SlowBackupCase> {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().exit_dialogue) leave_isolated_context(shell);
    shell.set("BELVANTO_DOUBLE_MODE",
              ("backup-slow:" + std::to_string(std::chrono::milliseconds(kBackupTakes).count())).c_str());
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  }
};

TEST_P(SlowBackup, TheOtherWindowsScriptsStillAnswer) {
  const SlowBackupCase& c = GetParam();
  Child child = shell.start();
  if (c.exit_dialogue) {
    ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
    shell.eval("main", "location.href = '/popup'; 0");
    ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
    shell.eval("main", "document.getElementById('oeffnen').click(); 0");
    ASSERT_TRUE(shell.eval_until(c.window, "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();
    ASSERT_TRUE(request_close(shell, "main"));
  }
  // The backup runs: the backend has been asked and takes its 20 s. It was asked after the last
  // look that did not find the request in its log, and answers no earlier than 20 s after that.
  auto not_yet_asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto looked = std::chrono::steady_clock::now();
        if (has_request(request_log(), "POST", kBackupRequest)) return true;
        not_yet_asked = looked;
        return false;
      },
      40s))
      << child.errors() << ended_early(child);
  const auto backup_ends_earliest = not_yet_asked + kBackupTakes;
  // A shell whose UI thread waited for the backend would answer only after the backup; how fast
  // it answers otherwise depends on the machine and is no part of the check.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json answer;
    ASSERT_NO_THROW(answer = shell.eval(c.window, "6 * " + std::to_string(round), 10s));
    EXPECT_EQ(answer, 6 * round);
    EXPECT_LT(std::chrono::steady_clock::now(), backup_ends_earliest) << "the answer came no earlier than the backup's end";
    std::this_thread::sleep_for(300ms);
  }
  // Still within the backup: nothing has ended, no box beyond the question has come.
  EXPECT_TRUE(child.running());
  const auto boxes = json_lines(box_log());
  EXPECT_EQ(boxes.size(), c.exit_dialogue ? 1u : 0u);
  // The shell ends hard in the middle of the backup; TearDown sees that nothing outlives it.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowBackup,
                         testing::Values(SlowBackupCase{"StartBackupOfTheIsolatedRun", false, "main"},
                                         SlowBackupCase{"ExitDialogue", true, "local-popup-1"}),
                         [](const testing::TestParamInfo<SlowBackupCase>& info) { return std::string(info.param.name); });

// A generous bound for a small request beside slow ones: alone it takes a few milliseconds; a
// request that waits behind the slow ones takes their whole time (30 s, or that of the downloads
// before it). How long it takes is the benchmark's matter.
constexpr double kSmallRequestBoundMs = 2000;
// Beside bodies that flow, the browser, the page and the backend are busy moving them: on two
// cores beside the other tests of a full run a small request took 10 s. A request that waited
// behind the bodies' hand-over on the pipe waited for every body queued before it: 24 to 73 s
// beside twelve downloads, a popup's first page 54 s. The bound is a watch for that; how long a
// request takes beside flowing bodies is the benchmark's matter.
constexpr double kBesideFlowBoundMs = 30000;
constexpr auto kBesideFlowBound = std::chrono::milliseconds(static_cast<long long>(kBesideFlowBoundMs));
// Beside twelve downloads read at full speed from their first byte, the page's own script stands
// still for seconds while it takes their pieces, and the browser's connections are theirs: on the
// browser's direct road, without the shell, its small request took 16 to 25 s on a quiet
// machine, and through the shell 34 s once in a full run on a loaded machine. The bound watches
// for a request that does not come at all.
constexpr double kBesideFullSpeedStartBoundMs = 60000;

// How long the test waits for one small request: beyond every bound, so that a slow one is
// reported with its time.
constexpr auto kSmallRequestWatch = std::chrono::milliseconds(static_cast<long long>(2 * kBesideFullSpeedStartBoundMs));

// One small request of the window's page: its status and its time in ms.
json small_request(ShellEnvironment& shell, const std::string& window, int round) {
  return shell.eval(window,
                    "(async () => { const start = performance.now(); const answer = await fetch('/sitzung?r=" +
                        std::to_string(round) +
                        "'); await answer.text(); return {status: answer.status, ms: performance.now() - start}; })()",
                    kSmallRequestWatch);
}

struct BusyCase {
  const char* name;
  const char* path;  // of the twelve slow requests, each with "&n=<number>" added
  double bound_ms;   // for each small request beside them
};

class BusyTransport : public IsolatedRoad, public testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTransport, ASmallRequestOfThePageAndOfItsPopupIsAnsweredPromptly) {
  const BusyCase& c = GetParam();
  constexpr int kSlow = 12;
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === '" + origin() + "' && document.readyState === 'complete'"))
      << child.errors() << ended_early(child);
  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  const std::string popup = "local-popup-1";
  ASSERT_TRUE(shell.eval_until(popup, "document.getElementById('popup-inhalt') !== null", 30s)) << child.errors();

  // Each body read at full speed and let go piece by piece: the page holds none of it.
  shell.eval("main", "window.slow = Array.from({length: " + std::to_string(kSlow) + "}, (_, n) => fetch('" + c.path +
                         "&n=' + n).then(async (a) => { const r = a.body.getReader(); let bytes = 0;"
                         " for (;;) { const {done, value} = await r.read(); if (done) return bytes; bytes += value.byteLength; } },"
                         " () => -1)); 0");
  // Every slow request has reached the backend: each waits on a worker of its own, for its
  // answer or for room in the budget.
  const std::string slow_path = std::string(c.path).substr(0, std::string(c.path).find('?') + 1);
  const auto slow_requests = [&] {
    const auto all = requests(request_log());
    return std::count_if(all.begin(), all.end(),
                         [&](const json& r) { return r["path"].get<std::string>().starts_with(slow_path); });
  };
  ASSERT_TRUE(wait_until([&] { return slow_requests() == kSlow; }, 60s))
      << slow_requests() << " of " << kSlow << " slow requests reached the backend\n"
      << child.errors() << ended_early(child);

  for (const std::string window : {"main", popup.c_str()}) {
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(window + ", round " + std::to_string(round));
      const json small = small_request(shell, window, round);
      EXPECT_EQ(small["status"], 200) << small.dump();
      EXPECT_LE(small["ms"].get<double>(), c.bound_ms) << small.dump();
    }
  }
  // The shell ends hard with its requests in flight; TearDown sees that nothing outlives it.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyTransport,
    testing::Values(BusyCase{"TwelveAnswersHeldOpen", "/langsam?ms=30000", kSmallRequestBoundMs},
                    // 3 GB together, six times the budget, each read at full speed: a watch for
                    // a hang. How long a small request takes beside them on each road is
                    // belvanto_bench_beside_downloads' matter.
                    BusyCase{"TwelveDownloadsBeyondTheBudget", "/bench/body?bytes=250000000", kBesideFullSpeedStartBoundMs}),
    [](const testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });


struct FlowCase {
  const char* name;
  int downloads;
  long long bytes;
  long long rate;  // bytes per millisecond the page reads at most; 0: as fast as it can
};

class BodiesFlowing : public IsolatedRoad, public testing::WithParamInterface<FlowCase> {};

// While the bodies flow to the page (the backend has answered and the page reads them), a small
// request of the page and one of its popup are answered promptly, and a popup opened meanwhile
// shows its first page promptly.
TEST_P(BodiesFlowing, ASmallRequestAndAPopupAreAnsweredPromptly) {
  const FlowCase& c = GetParam();
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === '" + origin() + "' && document.readyState === 'complete'"))
      << child.errors() << ended_early(child);
  shell.eval("main", "location.href = '/popup'; 0");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'"));

  shell.eval("main", "window.flowHold = true; 0");
  shell.eval("main", std::string(kBodiesFlow) + "(" + std::to_string(c.downloads) + ", " + std::to_string(c.bytes) + ", " +
                         std::to_string(c.rate) + ")");
  ASSERT_TRUE(shell.eval_until("main", "window.flow.first > 0 || window.flow.done > 0", 120s)) << child.errors();
  ASSERT_EQ(shell.eval("main", "window.flow.done"), 0) << "the bodies ended before they were seen flowing";

  // A popup opened now: its first page reaches the backend, and its content the window.
  const auto popup_asked = [&] {
    const auto all = requests(request_log());
    return std::any_of(all.begin(), all.end(), [](const json& r) { return r["path"] == "/popup-inhalt"; });
  };
  ASSERT_FALSE(popup_asked());
  const auto clicked = std::chrono::steady_clock::now();
  shell.eval("main", "document.getElementById('oeffnen').click(); 0");
  ASSERT_TRUE(wait_until(popup_asked, 60s)) << child.errors();
  const auto at_backend = std::chrono::steady_clock::now() - clicked;
  const std::string popup = "local-popup-1";
  ASSERT_TRUE(shell.eval_until(popup, "document.getElementById('popup-inhalt') !== null", 60s)) << child.errors();
  const auto shown = std::chrono::steady_clock::now() - clicked;
  EXPECT_LE(at_backend, kBesideFlowBound) << std::chrono::duration_cast<std::chrono::milliseconds>(at_backend).count() << " ms";
  EXPECT_LE(shown, kBesideFlowBound) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";

  // The popup's small requests, beside the bodies.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("popup, round " + std::to_string(round));
    const json small = small_request(shell, popup, round);
    EXPECT_EQ(small["status"], 200) << small.dump();
    EXPECT_LE(small["ms"].get<double>(), kBesideFlowBoundMs) << small.dump();
  }
  // All of that happened while the bodies were still under way (held short of their ends where
  // the checks took longer than the bodies).
  ASSERT_EQ(shell.eval("main", "window.flow.done"), 0) << "the bodies ended before the popup was checked: " << shell.eval("main", "JSON.stringify({failed: window.flow.failed, got: window.flow.got})").dump()
      << "\nthe transport's log: " << transport_log();

  shell.eval("main", "window.flowHold = false; 0");
  ASSERT_TRUE(shell.eval_until("main", "window.flow.done > 0", 300s)) << child.errors();
  const json flow = shell.eval("main", "window.flow");
  EXPECT_EQ(flow["failed"], "");
  EXPECT_EQ(flow["got"], json(std::vector<long long>(static_cast<std::size_t>(c.downloads), c.bytes)))
      << "the transport's log: " << transport_log();
  // The page's own small requests, from its first download request to its last body byte: each
  // answered promptly, and several of them while the bytes flowed.
  const double first = flow["first"].get<double>();
  const double done = flow["done"].get<double>();
  int beside_flow = 0;
  for (const auto& small : flow["small"]) {
    EXPECT_EQ(small["status"], 200) << small.dump();
    EXPECT_LE(small["ms"].get<double>(), kBesideFlowBoundMs) << small.dump();
    if (small["at"].get<double>() >= first && small["at"].get<double>() + small["ms"].get<double>() <= done) ++beside_flow;
  }
  EXPECT_GE(beside_flow, 3) << flow["small"].dump();
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodiesFlowing,
    testing::Values(
        // 250 MB read at 10 MB/s: 25 seconds of flow, beyond the checks even on a busy machine.
        FlowCase{"OneLargeDownload", 1, 250'000'000, 10'000},
        // 2.4 GB, more than four times the budget, each read at 25 MB/s: the bodies wait for
        // room, and the answers that have it flow, for the better part of a minute.
        FlowCase{"TwelveLargeDownloads", 12, 200'000'000, 25'000}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
