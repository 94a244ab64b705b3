// The UI thread never waits on the backend: while a backup of the stand-in backend takes 20 s
// (the start's backup of the isolated run, or the one the exit dialogue asked for), the other
// windows' scripts still answer, each before the backup could have ended. Built shell, stand-in
// backend and a real headless browser as processes.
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

}  // namespace
}  // namespace belvanto::test
