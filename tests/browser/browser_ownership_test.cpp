// A browser belongs to the windows of its shell: it ends with the last of them, so that a later
// shell can use its web data folder, and when it keeps ending by itself under a shown window the
// shell reports that and ends with exit code 1.
#include <gtest/gtest.h>

#include <sstream>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "backend_supervision/engine_failure.h"
#include "instance_control/startup_log.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The main processes of the browsers of the test (the engine's, not their helpers).
std::vector<pid_t> browser_pids(const fs::path& folder) {
  std::vector<pid_t> pids;
  for (const auto& line : processes_naming(folder)) {
    if (line.find("--remote-debugging-pipe") == std::string::npos || line.find("--type=") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(line.substr(0, line.find(' ')))));
  }
  return pids;
}

class BrowserOwnership : public IsolatedRoad {};

// A browser that ends by itself is started again under its windows; one that keeps ending (the
// third time within a minute) ends the shell.
TEST_F(BrowserOwnership, ABrowserKilledThreeTimesUnderTheTenantWindowEndsTheShellWithABoxALogLineAndCodeOne) {
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
  Child child = start_to_result();
  std::vector<pid_t> killed;
  std::vector<std::chrono::steady_clock::time_point> killed_at;
  // Three ends within a minute end the shell; on a busy machine a new browser may take long
  // enough to start that the first end falls out of the minute: the shell then starts another.
  // Near the minute's edge (the shell notices an end a moment after the kill) either is right.
  std::optional<int> code;
  for (int round = 1; round <= 10 && !code; ++round) {
    SCOPED_TRACE("end " + std::to_string(round));
    std::vector<pid_t> browsers;
    // The browser started again after the last end, not the one that ended.
    ASSERT_TRUE(wait_until([&] {
      browsers = browser_pids(shell.temp());
      return browsers.size() == 1 && std::ranges::find(killed, browsers.front()) == killed.end();
    }, 60s)) << joined(processes_naming(shell.temp())) << child.errors();
    // Killed once the window stands in it again: a browser that ends while it starts is taken
    // for one that handed over to a browser still closing the folder, and started again.
    ASSERT_TRUE(shell.inspect_until("main", "document.readyState === 'complete'", 60s)) << child.errors();
    ASSERT_EQ(browser_pids(shell.temp()), browsers) << "the browser started while the window came back";
    ASSERT_EQ(::kill(browsers.front(), SIGKILL), 0);
    killed.push_back(browsers.front());
    killed_at.push_back(std::chrono::steady_clock::now());
    const auto third_within = [&](std::chrono::seconds span) {
      return killed_at.size() >= 3 && killed_at.back() - killed_at[killed_at.size() - 3] <= span;
    };
    if (third_within(50s)) {
      code = child.wait_for(30s);
      ASSERT_TRUE(code.has_value()) << "the shell still runs after three ends within a minute\n" << child.errors();
    } else if (!third_within(70s)) {
      ASSERT_FALSE(child.wait_for(2s).has_value()) << "the shell ended at the browser's end " << round;
    } else {
      code = child.wait_for(5s);
    }
  }
  ASSERT_TRUE(code.has_value()) << "the shell still runs without its browser";
  EXPECT_EQ(*code, 1) << child.errors();

  const fs::path log = home / "Logs" / kStartFailureLogName;
  ASSERT_TRUE(fs::exists(log)) << child.errors();
  // A request the transport had in flight may fail with the browser and be logged first: the
  // engine's line is one of the log's lines, and the box tells it.
  const std::string content = read_file(log);
  std::string logged;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Browser fehlgeschlagen (main): ", 0) == 0) logged = line;
  }
  ASSERT_FALSE(logged.empty()) << content;
  const auto boxes = json_lines(box_log());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], kEngineFailureCaption);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find(logged), std::string::npos) << boxes[0].dump();
  // The backend went with the shell: TearDown finds no process of the test.
}

TEST_F(BrowserOwnership, ASecondShellAfterAChoiceShowsTheSelectorAndChoosingTheRunningTenantFocusesIt) {
  leave_isolated_context(shell);
  Child first = shell.start();
  ASSERT_TRUE(select_through_selector(shell, "M1")) << first.errors();
  ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
  // The selector's browser ended with the selector: only the tenant's browser is left.
  EXPECT_TRUE(wait_until([&] { return browser_pids(shell.temp()).size() == 1; }, 10s))
      << joined(processes_naming(shell.temp()));

  // A second start in the same session and the same user folders, as a user opens another
  // tenant; its own script folder keeps the test's requests apart from the first shell's.
  ShellEnvironment other;
  for (const auto& [name, value] : {std::pair{"PROGRAMDATA", shell.program_data()},
                                    std::pair{"XDG_DATA_HOME", shell.temp() / "userdata"},
                                    std::pair{"XDG_RUNTIME_DIR", shell.temp() / "runtime"},
                                    std::pair{"BELVANTO_TEST_EVENT_LOG", shell.temp() / "events.log"}}) {
    other.set(name, value.c_str());
  }
  Child second = other.start();
  ASSERT_TRUE(other.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s))
      << second.errors();
  const auto before = shell.events().size();
  try {
    other.eval("selector", "belvanto.invoke('select_tenant', {id: 'M1'}).then(v => v === null)", 30s);
  } catch (const std::runtime_error&) {
  }
  const auto code = second.wait_for(30s);
  ASSERT_TRUE(code.has_value()) << "the second shell still runs";
  EXPECT_EQ(*code, 0) << second.errors();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto events = shell.events();
        return std::find(events.begin() + static_cast<long>(before), events.end(), "focus main") != events.end();
      },
      10s))
      << joined(shell.events());
  EXPECT_FALSE(first.wait_for(0s).has_value()) << "the first shell ended";
  first.kill();
  first.wait_for(10s);
}

}  // namespace
}  // namespace belvanto::test
