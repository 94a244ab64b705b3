// What the shell costs at rest: the tenant window open on the isolated road, nothing happening,
// with 200 and with 2,000 further processes on the machine (sleeping children of this
// benchmark). For each process of the run it prints the share of one core it used and how often
// its threads woke, over the same span of time:
//   - the shell and its process-tree guard, together (aim: at most 0.2 % of a core, whatever the
//     number of processes on the machine);
//   - the browser (every process below the guard but the stand-in backend and what that starts)
//     and the stand-in backend with its helpers, for information.
// Time on a core is the kernel's count of each thread (schedstat, in ns); a wake-up is a switch
// to another task that the thread asked for (voluntary_ctxt_switches) or that it was made to
// take (nonvoluntary_ctxt_switches). The shell runs without the test script channel, which polls.
// At last the shell is killed (SIGKILL), and the benchmark prints how long its guard and the
// processes of the run outlived it (aim: at most 1 s on a machine that is not overloaded).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_idle [seconds]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace belvanto;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcInfo {
  pid_t ppid = 0;
  std::string name;
};

// Every process of the system: its parent and its name.
std::map<pid_t, ProcInfo> all_processes() {
  std::map<pid_t, ProcInfo> out;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    ProcInfo info;
    rest >> state >> info.ppid;
    info.name = stat.substr(open + 1, close - open - 1);
    out[std::stoi(name)] = info;
  }
  return out;
}

// The processes of the run, by role.
struct Roles {
  std::set<pid_t> shell;
  std::set<pid_t> guard;
  std::set<pid_t> browser;
  std::set<pid_t> backend;
};

Roles roles_of(pid_t shell) {
  const auto all = all_processes();
  Roles roles;
  roles.shell.insert(shell);
  // Below the shell: a child's role goes to everything below it.
  std::map<pid_t, std::set<pid_t>*> role_of;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (role_of.count(pid) != 0) continue;
      std::set<pid_t>* role = nullptr;
      // The guard is the shell's child, the browser and the backend are the guard's.
      if (info.ppid == shell && info.name == "belvanto-guard") {
        role = &roles.guard;
      } else if (info.ppid == shell || roles.guard.count(info.ppid) != 0) {
        role = info.name.starts_with("belvanto-backen") ? &roles.backend : &roles.browser;
      } else if (const auto parent = role_of.find(info.ppid); parent != role_of.end()) {
        role = parent->second;
      }
      if (role == nullptr) continue;
      role->insert(pid);
      role_of[pid] = role;
      grew = true;
    }
  }
  return roles;
}

struct Usage {
  double cpu_ns = 0;
  double wakes = 0;
};

// The sum over every thread of the processes.
Usage usage_of(const std::set<pid_t>& pids) {
  Usage sum;
  for (const pid_t pid : pids) {
    std::error_code error;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
      std::istringstream schedstat(read_text(it->path() / "schedstat"));
      double ns = 0;
      if (schedstat >> ns) sum.cpu_ns += ns;
      std::istringstream status(read_text(it->path() / "status"));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
          sum.wakes += std::strtod(line.substr(line.find(':') + 1).c_str(), nullptr);
        }
      }
    }
  }
  return sum;
}

// Sleeping children of this benchmark, each ended with it.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

double load_average() {
  std::istringstream text(read_text("/proc/loadavg"));
  double one = 0;
  text >> one;
  return one;
}

// The text filled with blanks to `width` characters (UTF-8: each character counts once).
std::string padded(const std::string& text, std::size_t width) {
  std::size_t characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return characters >= width ? text : text + std::string(width - characters, ' ');
}

// Running, not ended: a zombie has ended.
bool alive(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// One measurement with `others` further processes; false when the shell did not come up.
bool measure(int others, int seconds) {
  Sleepers sleepers(others);
  test::ShellEnvironment shell;
  const bench::IsolatedRoad road(shell);
  // The test script channel polls its folder: this measurement reads the page's load from the
  // result file alone.
  shell.set("BELVANTO_TEST_SCRIPT_DIR", nullptr);
  // The backend's helpers escape it in every way a process can (they count as the backend's, or
  // as the browser's once their parent has ended): they too must be gone after the kill.
  shell.set("BELVANTO_DOUBLE_MODE", ("bench-open,spawn-helpers:" + (shell.temp() / "helpers.txt").string()).c_str());
  test::Child child = shell.start();
  if (!test::wait_until([&] { return fs::exists(road.result_file()); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "Die Shell hat die Seite des Mandanten nicht geladen.\n%s", child.errors().c_str());
    bench::end_shell(child, shell.temp());
    return false;
  }
  // The page settles (the isolated run's backup request, the browser's own start-up work).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Roles roles = roles_of(static_cast<pid_t>(child.pid()));
  std::set<pid_t> shell_and_guard = roles.shell;
  shell_and_guard.insert(roles.guard.begin(), roles.guard.end());
  const std::vector<std::pair<const char*, const std::set<pid_t>*>> groups = {
      {"Shell", &roles.shell}, {"Wächter", &roles.guard}, {"Shell + Wächter", &shell_and_guard},
      {"Browser", &roles.browser}, {"Backend (Stellvertreter)", &roles.backend}};
  std::vector<Usage> before;
  for (const auto& group : groups) before.push_back(usage_of(*group.second));
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double span_ns = std::chrono::duration<double, std::nano>(Clock::now() - from).count();
  const std::size_t on_machine = all_processes().size();
  std::printf("%d weitere Prozesse (%zu auf der Maschine), %d s in Ruhe, Last %.2f:\n", others, on_machine, seconds,
              load_average());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Usage after = usage_of(*groups[i].second);
    const double share = 100.0 * (after.cpu_ns - before[i].cpu_ns) / span_ns;
    const double wakes = (after.wakes - before[i].wakes) / (span_ns / 1e9);
    std::printf("  %s %2zu Prozess(e)  %7.3f %% eines Kerns  %8.1f Weckungen/s\n", padded(groups[i].first, 26).c_str(),
                groups[i].second->size(), share, wakes);
  }
  // The shell's end as the user's kill -9 makes it: how long its guard and everything of the run
  // still live.
  std::set<pid_t> run = roles_of(static_cast<pid_t>(child.pid())).browser;
  for (const auto* role : {&roles.guard, &roles.backend}) run.insert(role->begin(), role->end());
  const auto killed = Clock::now();
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  const auto ms_since_kill = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - killed).count(); };
  double guard_gone_ms = -1;
  double run_gone_ms = -1;
  while (ms_since_kill() < 15000 && (guard_gone_ms < 0 || run_gone_ms < 0)) {
    if (guard_gone_ms < 0 && std::none_of(roles.guard.begin(), roles.guard.end(), alive)) guard_gone_ms = ms_since_kill();
    if (run_gone_ms < 0 && std::none_of(run.begin(), run.end(), alive)) run_gone_ms = ms_since_kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("  nach kill -9 der Shell: Wächter nach %.0f ms beendet, alle %zu Prozesse des Laufs nach %.0f ms\n",
              guard_gone_ms, run.size(), run_gone_ms);
  std::fflush(stdout);
  const bool ended = bench::end_shell(child, shell.temp());
  if (!ended) std::fprintf(stderr, "Von der Shell blieb etwas übrig.\n");
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds <= 0) {
    std::fprintf(stderr, "Aufruf: belvanto_bench_idle [Sekunden]\n");
    return 2;
  }
  int failed = 0;
  for (const int others : {200, 2000}) failed += measure(others, seconds) ? 0 : 1;
  std::printf("Ziel: Shell + Wächter höchstens 0.2 %% eines Kerns, bei jeder Zahl von Prozessen.\n");
  return failed == 0 ? 0 : 1;
}
