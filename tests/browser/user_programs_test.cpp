// The programs the shell hands an address to are the user's, not the shell's: the browser that
// xdg-open starts outlives the shell, whether the shell closes, starts anew, crashes or is
// killed. And whatever was handed over when its parent ended (the user's browser to the shell, a
// backend's helper that left its session to the shell's guard) is reaped as soon as it ends.
//
// The user's browser is a stand-in put first on the PATH as xdg-open: like a real browser it
// starts a session of its own and lets its launcher end, so that the shell, the subreaper of
// its descendants, adopts it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "main_road_support.h"
#include "platform/process.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat that follow the name.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // in clock ticks after boot: a reused number has another
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat out;
  std::istringstream rest(text.substr(close + 2));
  if (!(rest >> out.state >> out.parent >> out.group >> out.session)) return std::nullopt;
  // Fifteen fields on lies the start time.
  std::string skipped;
  for (int i = 0; i < 15; ++i) rest >> skipped;
  if (!(rest >> out.start)) return std::nullopt;
  return out;
}

std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> out;
  for (const pid_t child : children_of(pid)) {
    const auto stat = proc_stat(child);
    if (stat && stat->state == 'Z') out.push_back(child);
  }
  return out;
}

std::string listed(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t pid : pids) out += std::to_string(pid) + " ";
  return out;
}

// The shell's process-tree guard: its child of that name.
std::optional<pid_t> guard_of(pid_t shell) {
  for (const pid_t child : children_of(shell)) {
    if (read_file(fs::path("/proc") / std::to_string(child) / "comm").starts_with("belvanto-guard")) return child;
  }
  return std::nullopt;
}

bool alive(pid_t pid) { return platform::process_alive(static_cast<std::uint32_t>(pid)); }

// An outside address that the tenant page's navigation hands to the default browser.
constexpr const char* kOutsideAddress = "https://hilfe.example.test/anleitung?teil=1";

// xdg-open of the stand-in browser in a folder of the test, put first on the PATH of the shell.
class UserBrowser {
 public:
  explicit UserBrowser(ShellEnvironment& shell) : folder_(shell.temp() / "user-bin") {
    fs::create_directories(folder_);
    const fs::path opener = folder_ / "xdg-open";
    // setsid -f: the browser forks off, leads a session of its own, and the opener ends at once.
    write_file(opener, "#!/bin/sh\n"
                       "exec setsid -f /bin/sh -c 'printf \"%s\" \"$1\" > \"$0.address\"; echo $$ > \"$0.part\"; "
                       "mv \"$0.part\" \"$0\"; exec sleep 3600' '" +
                           pid_file().string() + "' \"$1\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    shell.set("PATH", (folder_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str());
    // The address goes to the desktop for real, not into the test hooks' log.
    shell.set("BELVANTO_TEST_OPEN_URL_LOG", nullptr);
  }
  // Ends the browser unless it has ended already: a number that another process has taken
  // since is not the browser's.
  ~UserBrowser() {
    if (!pid_) return;
    const auto now = proc_stat(*pid_);
    if (now && now->start == start_) ::kill(*pid_, SIGKILL);
  }

  fs::path pid_file() const { return folder_ / "browser.pid"; }
  // The browser's pid once it has started and written it down.
  std::optional<pid_t> wait_started() {
    if (!wait_until([&] { return fs::exists(pid_file()); }, 30s)) return std::nullopt;
    pid_ = static_cast<pid_t>(std::stol(read_file(pid_file())));
    const auto stat = proc_stat(*pid_);
    start_ = stat ? stat->start : 0;
    return pid_;
  }
  std::string address() const {
    fs::path file = pid_file();
    file += ".address";
    return read_file(file);
  }

 private:
  fs::path folder_;
  std::optional<pid_t> pid_;
  unsigned long long start_ = 0;
};

// The user's browser opened from the tenant page, adopted by the shell.
pid_t open_outside_link(ShellEnvironment& shell, UserBrowser& browser, Child& child) {
  shell.eval("main", "location.href = " + json(kOutsideAddress).dump() + "; true");
  const auto pid = browser.wait_started();
  EXPECT_TRUE(pid.has_value()) << child.errors();
  if (!pid) return 0;
  EXPECT_EQ(browser.address(), kOutsideAddress);
  const pid_t shell_pid = static_cast<pid_t>(child.pid());
  // Its launcher ended: the shell, the subreaper, took it over.
  EXPECT_TRUE(wait_until([&] { return proc_stat(*pid) && proc_stat(*pid)->parent == shell_pid; }, 10s));
  EXPECT_NE(::getsid(*pid), ::getsid(shell_pid));
  return *pid;
}

enum class Road { close, relaunch, crash, kill };

struct RoadCase {
  const char* name;
  Road road;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class UserProgramsOutliveTheShell : public IsolatedRoad, public testing::WithParamInterface<RoadCase> {
 protected:
  // The isolated run ends for good when its window closes; the relaunch is multi-tenant
  // operation's, which comes back with the selector.
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().road == Road::relaunch) leave_isolated_context(shell);
    // The crashed shell leaves no core file behind.
    const rlimit no_core{0, 0};
    if (GetParam().road == Road::crash) {
      ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    }
  }
  void TearDown() override {
    // A relaunched shell ends with everything it started.
    for (int round = 0; round < 50 && !processes_naming(shell.temp()).empty(); ++round) {
      for (const auto& line : processes_naming(shell.temp())) {
        ::kill(static_cast<pid_t>(std::stol(line.substr(0, line.find(' ')))), SIGKILL);
      }
      std::this_thread::sleep_for(100ms);
    }
    IsolatedRoad::TearDown();
  }
};

TEST_P(UserProgramsOutliveTheShell, OnEveryRoad) {
  UserBrowser browser(shell);
  Child child = GetParam().road == Road::relaunch ? shell.start() : start_to_result();
  if (GetParam().road == Road::relaunch) {
    ASSERT_TRUE(select_through_selector(shell, "M1")) << child.errors();
  } else {
    ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.origin === " +
                                             json(origin()).dump()));
  }
  const pid_t shell_pid = static_cast<pid_t>(child.pid());
  const auto guard = guard_of(shell_pid);
  ASSERT_TRUE(guard.has_value());
  const pid_t user_browser = open_outside_link(shell, browser, child);
  ASSERT_NE(user_browser, 0);

  switch (GetParam().road) {
    case Road::close:
      ASSERT_TRUE(request_close(shell, "main"));
      EXPECT_EQ(child.wait_for(30s), 0) << child.errors();
      break;
    case Road::relaunch:
      shell.eval("main", "document.getElementById('neustart').click(); true");
      EXPECT_EQ(child.wait_for(30s), 0) << child.errors();
      // The new shell shows the selector.
      EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
      break;
    case Road::crash:
      ::kill(shell_pid, SIGSEGV);
      EXPECT_TRUE(child.wait_for(30s).has_value());
      break;
    case Road::kill:
      ::kill(shell_pid, SIGKILL);
      EXPECT_TRUE(child.wait_for(30s).has_value());
      break;
  }
  // The old shell's guard has done its work and ended; the user's browser lives on.
  EXPECT_TRUE(wait_until([&] { return !alive(*guard); }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(user_browser));
}

INSTANTIATE_TEST_SUITE_P(Roads, UserProgramsOutliveTheShell,
                         testing::Values(RoadCase{"Close", Road::close}, RoadCase{"Relaunch", Road::relaunch},
                                         RoadCase{"Crash", Road::crash}, RoadCase{"Kill", Road::kill}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the shell adopted and that then ends: the user's browser the user closes, or a backend's
// helper that left its session.
enum class Adopted { user_browser, backend_helper };

struct AdoptedCase {
  const char* name;
  Adopted kind;
};

void PrintTo(const AdoptedCase& c, std::ostream* os) { *os << c.name; }

class AdoptedChildren : public IsolatedRoad, public testing::WithParamInterface<AdoptedCase> {};

TEST_P(AdoptedChildren, AreReapedAsTheyEnd) {
  std::optional<UserBrowser> browser;
  const fs::path helper_file = shell.temp() / "helper.pid";
  if (GetParam().kind == Adopted::user_browser) browser.emplace(shell);
  if (GetParam().kind == Adopted::backend_helper) {
    shell.set("BELVANTO_DOUBLE_MODE", ("spawn-session-helper:" + helper_file.string()).c_str());
  }
  Child child = start_to_result();
  const pid_t shell_pid = static_cast<pid_t>(child.pid());
  pid_t adopted = 0;
  if (browser) {
    adopted = open_outside_link(shell, *browser, child);
  } else {
    ASSERT_TRUE(fs::exists(helper_file));
    adopted = static_cast<pid_t>(std::stol(read_file(helper_file)));
  }
  ASSERT_NE(adopted, 0);
  // The user's browser is the shell's to reap, a backend's helper the guard's.
  const auto guard = guard_of(shell_pid);
  ASSERT_TRUE(guard.has_value());
  const pid_t adopter = browser ? shell_pid : *guard;
  ASSERT_TRUE(wait_until([&] { return proc_stat(adopted) && proc_stat(adopted)->parent == adopter; }, 10s));
  // Its launcher (xdg-open, the backend's first helper) has ended too and is gone.
  EXPECT_TRUE(wait_until([&] { return zombie_children(adopter).empty(); }, 10s)) << listed(zombie_children(adopter));

  ::kill(adopted, SIGKILL);
  // Reaped while the shell runs on: no zombie stays under it.
  EXPECT_TRUE(wait_until([&] { return !proc_stat(adopted).has_value(); }, 10s))
      << "state " << (proc_stat(adopted) ? proc_stat(adopted)->state : '-');
  EXPECT_TRUE(wait_until([&] { return zombie_children(adopter).empty(); }, 10s)) << listed(zombie_children(adopter));
  EXPECT_TRUE(child.running());
  child.kill();
  child.wait_for(30s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdoptedChildren,
                         testing::Values(AdoptedCase{"UserBrowser", Adopted::user_browser},
                                         AdoptedCase{"BackendHelper", Adopted::backend_helper}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the shell hands addresses to the desktop: each click on an outside or a mail address,
// in the page, as a new window or as a form sent there, starts the user's program once, never
// a second copy from the browser itself, and all of them outlive the shell.
class OneStartPerClick : public IsolatedRoad {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    fs::create_directories(folder());
    // Each start writes its pid and its address; then it leaves the shell's session as a real
    // program does and lives on.
    write_file(folder() / "xdg-open",
               "#!/bin/sh\n"
               "exec setsid -f /bin/sh -c 'echo \"$$ $1\" >> \"$0\"; exec sleep 3600' '" +
                   starts_file().string() + "' \"$1\"\n");
    fs::permissions(folder() / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    shell.set("PATH", (folder().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str());
    shell.set("BELVANTO_TEST_OPEN_URL_LOG", nullptr);
  }
  void TearDown() override {
    for (const auto& start : starts()) ::kill(start.pid, SIGKILL);
    IsolatedRoad::TearDown();
  }

  struct Start {
    pid_t pid = 0;
    std::string address;
  };
  fs::path folder() const { return shell.temp() / "user-bin"; }
  fs::path starts_file() const { return folder() / "starts.log"; }
  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::istringstream lines(read_file(starts_file()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Start start;
      fields >> start.pid;
      std::getline(fields >> std::ws, start.address);
      out.push_back(start);
    }
    return out;
  }
};

// A form to a mail address with one field, put into the page and sent by `send`.
std::string form_to_mail(const std::string& method, const std::string& send) {
  return "(() => { const f = document.createElement('form'); f.method = '" + method +
         "'; f.action = 'mailto:formular@example.test'; const i = document.createElement('input'); i.name = 'betreff';"
         " i.value = 'R42'; f.append(i); const b = document.createElement('button'); f.append(b); document.body.append(f); " +
         send + "; })()";
}

TEST_F(OneStartPerClick, InThePageAsANewWindowAndFromForms) {
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "document.readyState === 'complete' && location.origin === " + json(origin()).dump()));
  const std::vector<std::pair<std::string, std::string>> clicks = {
      {"location.href = 'mailto:buero@example.test?subject=Rechnung%2042'", "mailto:buero@example.test?subject=Rechnung%2042"},
      {"location.href = 'https://hilfe.example.test/eins'", "https://hilfe.example.test/eins"},
      {"window.open('mailto:post@example.test')", "mailto:post@example.test"},
      {"window.open('https://hilfe.example.test/zwei')", "https://hilfe.example.test/zwei"},
      {"(() => { const a = document.createElement('a'); a.href = 'mailto:link@example.test'; document.body.append(a);"
       " a.click(); })()",
       "mailto:link@example.test"},
      {"(() => { const a = document.createElement('a'); a.href = 'https://hilfe.example.test/drei'; a.target = '_blank';"
       " document.body.append(a); a.click(); })()",
       "https://hilfe.example.test/drei"},
      {form_to_mail("get", "b.click()"), "mailto:formular@example.test?betreff=R42"},
      {form_to_mail("post", "b.click()"), "mailto:formular@example.test?body=betreff%3DR42"},
      {form_to_mail("get", "f.submit()"), "mailto:formular@example.test?betreff=R42"},
  };
  std::vector<std::string> expected;
  for (const auto& [script, address] : clicks) {
    shell.eval("main", script + "; 0");
    expected.push_back(address);
    ASSERT_TRUE(wait_until([&] { return starts().size() >= expected.size(); }, 20s)) << "no start for " << address;
    // A second copy, if any, would come from the browser within moments.
    std::this_thread::sleep_for(2s);
    std::vector<std::string> addresses;
    for (const auto& start : starts()) addresses.push_back(start.address);
    ASSERT_EQ(addresses, expected);
  }
  EXPECT_EQ(shell.inspect("main", "location.origin"), origin());

  ASSERT_TRUE(request_close(shell, "main"));
  EXPECT_EQ(child.wait_for(30s), 0) << child.errors();
  // Of what the test started, only the user's programs are left, once the shell's are gone.
  const auto shells_left = [&] {
    std::vector<std::string> left;
    for (const auto& line : processes_naming(shell.temp())) {
      const pid_t pid = static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
      const auto all = starts();
      if (std::none_of(all.begin(), all.end(), [&](const Start& start) { return start.pid == pid; })) left.push_back(line);
    }
    return left;
  };
  EXPECT_TRUE(wait_until([&] { return shells_left().empty(); }, 15s)) << joined(shells_left());
  for (const auto& start : starts()) EXPECT_TRUE(alive(start.pid)) << start.address;
}

}  // namespace
}  // namespace belvanto::test
