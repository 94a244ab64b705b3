// Kill and concurrency campaigns against the built shell in a headless browser.
//
//   belvanto_campaign kills [N]       N runs (default 100): the shell is killed with SIGKILL (alone
//                                     or with its whole process group) at a random moment of its
//                                     start-up (0-3 s) or after its first tenant page
//   belvanto_campaign concurrent [R]  R rounds (default 20): five shells for the same tenant at once
//   belvanto_campaign misbehave [all] every way the stand-in backend can fail its start ("all"
//                                     adds the cases that wait out the handshake's 30 seconds)
//
// A run holds when it ends as it must and nothing of it survives: this program is the child
// subreaper of everything it starts, so whatever a run leaves behind is handed to it and found
// by its parent, never by its name. Every JSON record the run wrote must parse. Each campaign
// prints "tried / held / lost" and exits 1 when one run was lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/ports.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_bin;
std::mt19937 g_random{std::random_device{}()};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = 0;
};

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    Proc p;
    p.pid = std::stoi(name);
    rest >> p.state >> p.ppid >> p.pgid >> p.sid;
    if (rest) out.push_back(p);
  }
  return out;
}

// Processes of a run that are still alive: children of this program (what the shell left behind
// was handed here), members of the shell's process group or session, and everything below them.
std::vector<Proc> survivors(const std::vector<pid_t>& shells) {
  const auto all = all_processes();
  const pid_t self = ::getpid();
  std::vector<pid_t> marked;
  std::vector<Proc> out;
  auto is_marked = [&](pid_t pid) { return std::find(marked.begin(), marked.end(), pid) != marked.end(); };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.state == 'Z' || p.state == 'X' || is_marked(p.pid)) continue;
      const bool of_a_shell = std::any_of(shells.begin(), shells.end(), [&](pid_t shell) {
        return p.pgid == shell || p.sid == shell || p.pid == shell;
      });
      if (p.ppid == self || of_a_shell || is_marked(p.ppid)) {
        marked.push_back(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// Reaps the ended children of this program except the shells: until their survivors are
// counted, the shells stay zombies, which keeps their numbers (and so those of their process
// groups and sessions) from being handed to processes of someone else, which the count would
// take for the run's and kill.
void reap_zombies(const std::vector<pid_t>& shells) {
  const pid_t self = ::getpid();
  for (const auto& p : all_processes()) {
    if (p.ppid == self && p.state == 'Z' && std::find(shells.begin(), shells.end(), p.pid) == shells.end()) {
      ::waitpid(p.pid, nullptr, WNOHANG);
    }
  }
}

// Waits up to the limit until nothing of the run lives; kills and reports what stayed. The
// shells have ended (not reaped yet); they are reaped once the survivors are counted.
std::vector<Proc> left_behind(const std::vector<pid_t>& shells, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<Proc> found;
  for (;;) {
    reap_zombies(shells);
    found = survivors(shells);
    if (found.empty()) break;
    if (Clock::now() >= end) {
      for (const auto& p : found) ::kill(p.pid, SIGKILL);
      std::this_thread::sleep_for(200ms);
      reap_zombies(shells);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  for (const pid_t shell : shells) ::waitpid(shell, nullptr, WNOHANG);
  return found;
}

std::string describe(const std::vector<Proc>& procs) {
  std::string out;
  for (const auto& p : procs) {
    std::string command = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    out += "  pid " + std::to_string(p.pid) + " ppid " + std::to_string(p.ppid) + " pgid " + std::to_string(p.pgid) +
           " sid " + std::to_string(p.sid) + ": " + command.substr(0, 100) + "\n";
  }
  return out;
}

// Every JSON record under the folder parses (a record is written whole or not at all).
std::optional<std::string> half_written_record(const fs::path& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || it->path().extension() != ".json") continue;
    const std::string text = read_file(it->path());
    if (!nlohmann::json::accept(text)) return it->path().string();
  }
  return std::nullopt;
}

// One run's folder and environment: the isolated launch context of the build tests.
struct Run {
  fs::path dir;
  std::map<std::string, std::string> env;
  fs::path home() const { return dir / "belvanto-buildtest" / "smoke-app-data"; }
  fs::path result() const { return home() / "instance-result.json"; }
  fs::path backend_log() const { return dir / "backend.log"; }

  explicit Run(const std::string& name, unsigned port, const std::string& instance) {
    dir = fs::temp_directory_path() / ("belvanto-campaign-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / "programdata");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    env["PROGRAMDATA"] = (dir / "programdata").string();
    env["XDG_DATA_HOME"] = (dir / "userdata").string();
    env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    env["BELVANTO_BROWSER_ARGS"] = "--headless=new";
    env["BELVANTO_HOME"] = home().string();
    env["BELVANTO_DESKTOP_PORT"] = std::to_string(port);
    env["BELVANTO_SINGLE_INSTANCE_ID"] = "Local\\Norvane.Belvanto.build-test." + instance;
    env["BELVANTO_WINDOW_TITLE"] = "Belvanto Buildtest (Kampagne)";
    env["BELVANTO_DOUBLE_REQUEST_LOG"] = backend_log().string();
  }
  ~Run() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the shell as the leader of a process group of its own; its standard error goes to a
  // file.
  pid_t start(const std::string& tag) const {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0 && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = (g_bin / "belvanto-desktop").string();
    const std::string err = (dir / ("stderr-" + tag + ".txt")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null_fd = ::open("/dev/null", O_RDWR);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
  }
  std::string errors(const std::string& tag) const { return read_file(dir / ("stderr-" + tag + ".txt")); }
};

std::string unique_id() { return std::to_string(::getpid()) + std::to_string(g_random() % 1000000000u); }

// The exit code (or 128 + signal) of a shell that has ended, which stays unreaped (see
// reap_zombies); nothing while it runs.
std::optional<int> ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Waits for the child's end; its exit code, 128 + signal, or nothing after the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (const auto code = ended(pid)) return code;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

struct Tally {
  const char* name;
  int tried = 0;
  int held = 0;
  void count(bool ok, const std::string& why) {
    ++tried;
    if (ok) {
      ++held;
    } else {
      std::cout << name << " run " << tried << " lost: " << why << std::endl;
    }
  }
  int report() const {
    std::cout << name << ": " << tried << " tried / " << held << " held / " << tried - held << " lost" << std::endl;
    return tried == held ? 0 : 1;
  }
};

int kills(int runs) {
  Tally tally{"kills"};
  for (int i = 0; i < runs; ++i) {
    Run run("kill" + std::to_string(i), belvanto::test::reserved_port(), unique_id());
    // The backend also starts a helper in a session of its own: it must end with the run too.
    run.env["BELVANTO_DOUBLE_MODE"] = "spawn-session-helper:" + (run.dir / "helper.pid").string();
    const bool after_page = i % 2 == 1;
    const bool whole_group = (i / 2) % 2 == 1;
    const pid_t shell = run.start("shell");
    std::string moment;
    if (after_page) {
      const bool reached = wait_until([&] { return fs::exists(run.result()); }, 40s);
      std::uniform_int_distribution<int> extra(0, 500);
      const int ms = extra(g_random);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      moment = reached ? "nach der ersten Seite +" + std::to_string(ms) + " ms" : "ohne erste Seite nach 40 s";
    } else {
      std::uniform_int_distribution<int> at(0, 3000);
      const int ms = at(g_random);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      moment = "beim Start nach " + std::to_string(ms) + " ms";
    }
    ::kill(whole_group ? -shell : shell, SIGKILL);
    (void)wait_exit(shell, 10s);
    const auto left = left_behind({shell}, 15s);
    const auto broken = half_written_record(run.dir);
    std::string why;
    if (!left.empty()) why += "Prozesse uebrig (" + moment + "):\n" + describe(left);
    if (broken) why += "halb geschriebener Datensatz: " + *broken;
    tally.count(why.empty(), why);
  }
  return tally.report();
}

int concurrent(int rounds) {
  Tally tally{"concurrent"};
  for (int round = 0; round < rounds; ++round) {
    Run run("same" + std::to_string(round), belvanto::test::reserved_port(), unique_id());
    std::vector<pid_t> shells;
    for (int i = 0; i < 5; ++i) shells.push_back(run.start("shell" + std::to_string(i)));
    std::string why;
    // Four hand over and end with exit code 0; one stays and runs the tenant.
    std::vector<pid_t> staying;
    const auto end = Clock::now() + 60s;
    std::map<pid_t, int> codes;
    while (Clock::now() < end && codes.size() < 4) {
      for (const pid_t pid : shells) {
        if (codes.count(pid) != 0) continue;
        if (const auto code = ended(pid)) codes[pid] = *code;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!wait_until([&] { return fs::exists(run.result()); }, 40s)) why += "keine erste Seite; ";
    for (std::size_t i = 0; i < shells.size(); ++i) {
      const auto code = codes.find(shells[i]);
      if (code == codes.end()) {
        staying.push_back(shells[i]);
      } else if (code->second != 0) {
        why += "Shell " + std::to_string(i) + " endete mit " + std::to_string(code->second) + ": " +
               run.errors("shell" + std::to_string(i)) + "; ";
      }
    }
    if (staying.size() != 1) why += std::to_string(staying.size()) + " Shells laufen weiter; ";
    int backends = 0;
    std::ifstream log(run.backend_log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("\"start\":true") != std::string::npos) ++backends;
    }
    if (backends != 1) why += std::to_string(backends) + " Backends gestartet; ";
    for (const pid_t pid : staying) {
      ::kill(pid, SIGTERM);
      if (!wait_exit(pid, 15s)) ::kill(-pid, SIGKILL);
    }
    const auto left = left_behind(shells, 15s);
    if (!left.empty()) why += "Prozesse uebrig:\n" + describe(left);
    tally.count(why.empty(), why);
  }
  return tally.report();
}

struct Misbehaviour {
  const char* mode;
  const char* text;  // in the start-failure message
  bool slow;         // waits out the handshake's limit
};

int misbehave(bool all) {
  const Misbehaviour cases[] = {
      {"exit-before-ready", "Backend", false},
      {"exit-before-ready:9", "Backend", false},
      {"bad-json", "kein gültiges JSON", false},
      {"oversized-line:100000", "Backend-Handshake", false},
      {"wrong-port", "Backendport weicht", false},
      {"health-fail", "Backend-Healthcheck", false},
      {"health-mismatch", "Backend-Healthcheck", false},
      {"random-ready", "Backend-Handshake", false},
      {"random-ready", "Backend-Handshake", false},
      {"random-ready", "Backend-Handshake", false},
      {"no-ready", "Zeitüberschreitung", true},
      {"late-ready:40000", "Zeitüberschreitung", true},
      {"chatter,no-ready", "Backend-Handshake", true},
  };
  Tally tally{"misbehave"};
  for (const auto& c : cases) {
    if (c.slow && !all) continue;
    Run run("bad" + std::to_string(tally.tried), belvanto::test::reserved_port(), unique_id());
    run.env["BELVANTO_DOUBLE_MODE"] = c.mode;
    const pid_t shell = run.start("shell");
    // The handshake gives up after 30 s; the health check and the start-failure box follow.
    const auto code = wait_exit(shell, 60s);
    std::string why;
    const std::string errors = run.errors("shell");
    if (!code) {
      why += "Shell nach 60 s nicht beendet; ";
      ::kill(-shell, SIGKILL);
      (void)wait_exit(shell, 5s);
    } else if (*code != 1) {
      why += "Exitcode " + std::to_string(*code) + "; ";
    }
    if (errors.find(c.text) == std::string::npos) why += "Meldung ohne \"" + std::string(c.text) + "\": " + errors;
    const auto left = left_behind({shell}, 15s);
    if (!left.empty()) why += "Prozesse uebrig:\n" + describe(left);
    tally.count(why.empty(), std::string(c.mode) + ": " + why);
  }
  return tally.report();
}

}  // namespace

int main(int argc, char** argv) {
  g_bin = fs::canonical("/proc/self/exe").parent_path();
  // Everything a run leaves behind is handed to this program, so it is found by its parent.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string count = argc > 2 ? argv[2] : "";
  if (what == "kills") return kills(count.empty() ? 100 : std::stoi(count));
  if (what == "concurrent") return concurrent(count.empty() ? 20 : std::stoi(count));
  if (what == "misbehave") return misbehave(count == "all");
  std::cerr << "Aufruf: belvanto_campaign kills [N] | concurrent [R] | misbehave [all]\n";
  return 2;
}
