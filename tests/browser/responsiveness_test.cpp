// The UI thread never waits on the backend: while a backup of the stand-in backend takes 20 s
// (the start's backup of the isolated run, or the one the exit dialogue asked for), the other
// windows' scripts still answer, each before the backup could have ended. And no request waits
// behind slow ones: while a page has twelve answers in flight that the backend holds open, or
// twelve downloads that wait for the transport's budget, a small request of that page and one of
// its popup are answered promptly. Built shell, stand-in backend and a real headless browser as
// processes.
#include <gtest/gtest.h>

#include <csignal>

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

struct BusyCase {
  const char* name;
  const char* path;  // of the twelve slow requests, each with "&n=<number>" added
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

  shell.eval("main", "window.slow = Array.from({length: " + std::to_string(kSlow) + "}, (_, n) => fetch('" + c.path +
                         "&n=' + n).then(a => a.arrayBuffer()).then(b => b.byteLength, () => -1)); 0");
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
      const json small = shell.eval(window,
                                    "(async () => { const start = performance.now(); const answer = await fetch('/sitzung?r=" +
                                        std::to_string(round) +
                                        "'); await answer.text(); return {status: answer.status, ms: performance.now() - start}; })()",
                                    30s);
      EXPECT_EQ(small["status"], 200) << small.dump();
      EXPECT_LE(small["ms"].get<double>(), kSmallRequestBoundMs) << small.dump();
    }
  }
  // The shell ends hard with its requests in flight; TearDown sees that nothing outlives it.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
  child.wait_for(10s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyTransport,
    testing::Values(BusyCase{"TwelveAnswersHeldOpen", "/langsam?ms=30000"},
                    // 3 GB together, six times the budget: at most two are held at once.
                    BusyCase{"TwelveDownloadsBeyondTheBudget", "/bench/body?bytes=250000000"}),
    [](const testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test
