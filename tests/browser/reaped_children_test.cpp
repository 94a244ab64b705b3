// Every process the shell started is reaped once it ends: the selector's browser after the
// choice, and whatever a popup or a download of the tenant window started, never lingers as an
// ended child of the shell for the rest of its session.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <sstream>
#include <thread>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// How long after an action every child that ended by then must be reaped.
constexpr auto kReapedWithin = 10s;

// The state letter and the name of a process from its stat line; no state when it is gone.
std::pair<char, std::string> state_and_name(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || stat.size() < close + 3) return {0, {}};
  return {stat[close + 2], stat.substr(open + 1, close - open - 1)};
}

// The shell's children that ended and were not reaped, each as "<pid> <name>".
std::vector<std::string> unreaped_children(pid_t shell) {
  std::vector<std::string> found;
  for (const pid_t child : children_of(shell)) {
    const auto [state, name] = state_and_name(child);
    if (state == 'Z') found.push_back(std::to_string(child) + " " + name);
  }
  return found;
}

// The main process of the selector's browser (its web data folder is the shell's default one,
// not a tenant's).
std::optional<pid_t> selector_browser(const fs::path& temp) {
  for (const auto& line : processes_naming(temp)) {
    if (line.find("--remote-debugging-pipe") == std::string::npos || line.find("--type=") != std::string::npos ||
        line.find("/tenants/") != std::string::npos) {
      continue;
    }
    return static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
  }
  return std::nullopt;
}

class ReapedChildren : public ChosenTenant {};

TEST_F(ReapedChildren, NoEndedChildOfTheShellStaysAfterAChoicePopupsAndDownloads) {
  fs::create_directories(hinted());
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "accept");
  // The backend leaves a helper in a session of its own, handed to the shell: it is the
  // backend's, and no browser's end takes it away.
  const fs::path helper_file = shell.temp() / "helper.pid";
  shell.set("BELVANTO_DOUBLE_MODE", ("spawn-session-helper:" + helper_file.string()).c_str());
  Child child = shell.start();
  const pid_t pid = static_cast<pid_t>(child.pid());
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"))
      << child.errors();
  const auto selector = selector_browser(shell.temp());
  ASSERT_TRUE(selector.has_value()) << joined(processes_naming(shell.temp()));

  {
    SCOPED_TRACE("after the choice");
    const auto chosen = std::chrono::steady_clock::now();
    ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
    // The selector's browser ended with its window and is gone from the system's table.
    EXPECT_TRUE(wait_until([&] { return state_and_name(*selector).first == 0; }, kReapedWithin))
        << "the selector's browser " << *selector << " is in state " << state_and_name(*selector).first;
    std::this_thread::sleep_until(chosen + kReapedWithin);
    EXPECT_EQ(unreaped_children(pid), std::vector<std::string>{});
    ASSERT_TRUE(fs::exists(helper_file));
    const pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_file)));
    EXPECT_EQ(state_and_name(helper).first, 'S') << "the backend's helper " << helper;
  }
  {
    SCOPED_TRACE("after popups");
    open("/popup");
    const auto opened = std::chrono::steady_clock::now();
    for (const char* button : {"oeffnen", "leer"}) {
      shell.eval("main", std::string("document.getElementById('") + button + "').click(); 0");
    }
    ASSERT_TRUE(wait_until([&] { return shell.window("local-popup-2").has_value(); }, 20s)) << child.errors();
    for (const char* label : {"local-popup-1", "local-popup-2"}) {
      ASSERT_TRUE(request_close(shell, label));
      EXPECT_TRUE(wait_until([&] { return !shell.window(label).has_value(); }, 10s)) << label;
    }
    std::this_thread::sleep_until(opened + kReapedWithin);
    EXPECT_EQ(unreaped_children(pid), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("after downloads");
    open("/rechnungen");
    const auto started = std::chrono::steady_clock::now();
    // One refused (not of the tenant's origin), one saved.
    shell.eval("main", "(() => { const a = document.createElement('a'); a.href = 'data:application/pdf;base64,JVBERi0xLjQK';"
                       " a.download = 'Daten.pdf'; document.body.append(a); a.click(); a.remove(); })(); 0");
    shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
    ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s)) << child.errors();
    std::this_thread::sleep_until(started + kReapedWithin);
    EXPECT_EQ(unreaped_children(pid), std::vector<std::string>{});
  }
  EXPECT_TRUE(child.running());
  // Closing the tenant window ends this shell, and a new one shows the selector.
  ASSERT_TRUE(request_close(shell, "main"));
  ASSERT_TRUE(child.wait_for(30s).has_value()) << child.errors();
  ASSERT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length > 0"));
  EXPECT_TRUE(request_close(shell, "selector"));
}

}  // namespace
}  // namespace belvanto::test
