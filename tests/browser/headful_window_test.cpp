// The shell's windows as a user meets them, under a virtual X display (Xvfb) with the
// browser's own window frame: the user's close of "main" (Ctrl+W) is the window's close
// request, so the backup dialogue runs, and a page navigation of the tenant still passes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "backend_supervision/backup_dialogue.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A display number whose socket and lock are free.
int free_display() {
  for (int n = 90 + static_cast<int>(::getpid() % 300);; ++n) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      return n;
    }
  }
}

// Runs a command line and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class Headful : public IsolatedRoad {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    IsolatedRoad::SetUp();
    display = ":" + std::to_string(free_display());
    xvfb.emplace(Child::start("/usr/bin/Xvfb", {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 10s));
    shell.set("DISPLAY", display.c_str());
    shell.set("BELVANTO_BROWSER_ARGS", nullptr);
  }

  void TearDown() override {
    if (xvfb) {
      xvfb->kill();
      xvfb->wait_for(10s);
    }
    IsolatedRoad::TearDown();
  }

  std::string x(const std::string& args) { return run("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null"); }

  // Focuses the shown window with this title and presses the keys there.
  void press_in(const std::string& title, const std::string& keys) {
    const std::string id = x("search --onlyvisible --name '" + title + "' | head -n 1");
    ASSERT_FALSE(id.empty()) << "no window titled " << title;
    x("windowfocus --sync " + id);
    x("key --clearmodifiers " + keys);
  }

  std::string display;
  std::optional<Child> xvfb;
};

TEST_F(Headful, CtrlWInMainRunsTheBackupDialogueAndTheWindowStaysWhenTheUserKeepsIt) {
  shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2");
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.origin === " + json(origin()).dump()))
      << child.errors();
  // A navigation of the page itself is no close.
  shell.eval("main", "location.href = '/'; true");
  ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.pathname === '/'"));
  EXPECT_FALSE(fs::exists(box_log()));

  press_in("Belvanto", "ctrl+w");
  ASSERT_TRUE(wait_until([&] { return json_lines(box_log()).size() >= 2; }, 20s)) << child.errors();
  std::vector<std::string> captions;
  for (const auto& box : json_lines(box_log())) captions.push_back(box["caption"]);
  EXPECT_EQ(captions, (std::vector<std::string>{kBackupCaption, kSkipCaption}));
  // The user kept the window: it is still there and its page answers.
  EXPECT_EQ(shell.eval("main", "location.origin"), origin());
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(10s);
}

}  // namespace
}  // namespace belvanto::test
