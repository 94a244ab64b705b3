/*
 * Runs the desktop shell under test in a private environment, talks to it through files, and finds
 * the processes that carry the test's folder. ShellEnvironment creates its folders, points
 * environment variables at them and clears inherited ones, and the variables are undone when it is
 * destroyed. Each request is written to a staged file and renamed into the scripts folder. The
 * shell's answer is a JSON file of the same stem, which is read and removed. eval, inspect,
 * window, close_page and drop_page name each request by a running counter, the window's label and
 * a kind, and eval_until and inspect_until repeat such a request until it yields true. The free
 * functions scan /proc for processes whose environment or command line names the folder, and pick
 * browser, renderer or shell processes out of them.
 */
#include "shell_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/tcp.h"

namespace belvanto::test {

namespace fs = std::filesystem;

ShellEnvironment::ShellEnvironment() {
  // The folders are created before any variable that names them. PROGRAMDATA and the elevated
  // PROGRAMDATA point to the same folder.
  fs::create_directories(program_data());
  fs::create_directories(dir_ / "scripts");
  // The session folder of the named mutexes must be private to its owner.
  fs::create_directories(dir_ / "runtime");
  ::chmod((dir_ / "runtime").c_str(), 0700);
  set("PROGRAMDATA", program_data().c_str());
  set("BELVANTO_TEST_ELEVATED_PROGRAMDATA", program_data().c_str());
  set("XDG_DATA_HOME", (dir_ / "userdata").c_str());
  set("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str());
  set("BELVANTO_TEST_EVENT_LOG", (dir_ / "events.log").c_str());
  set("BELVANTO_TEST_SCRIPT_DIR", (dir_ / "scripts").c_str());
  set("BELVANTO_BROWSER_ARGS", "--headless=new");
  // Passing nullptr unsets these, so values from the runner's own environment, such as a display
  // or a fixed port, cannot reach the shell.
  for (const char* name : {"BELVANTO_HOME", "BELVANTO_DESKTOP_PORT", "BELVANTO_SINGLE_INSTANCE_ID",
                           "BELVANTO_WINDOW_TITLE", "BELVANTO_SCREENSHOT", "DISPLAY", "WAYLAND_DISPLAY"}) {
    set(name, nullptr);
  }
}

ShellEnvironment::~ShellEnvironment() {
  // Restored in the opposite order of setting.
  while (!env_.empty()) env_.pop_back();
}

void ShellEnvironment::set(const std::string& name, const char* value) {
  // Each call adds a new ScopedEnv, even for a name that is already set. Popping them in reverse
  // leaves a name set twice with the value it had before the first set.
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

Child ShellEnvironment::start(const std::vector<std::string>& args) { return Child::start(shell_executable(), args); }

nlohmann::json ShellEnvironment::request(const std::string& file_name, const std::string& body,
                                         std::chrono::milliseconds timeout, bool polled) {
  const fs::path folder = dir_ / "scripts";
  // The stem is the text before the first dot: for "r3.main.js" it is "r3", so the answer is
  // expected at scripts/r3.json.
  const std::string name = file_name.substr(0, file_name.find('.'));
  const fs::path staged = dir_ / (file_name + ".staged");
  // The body is written outside the scripts folder and then renamed into it, so the shell looking
  // into the folder finds either no request or a complete one.
  write_file(staged, body);
  fs::rename(staged, folder / file_name);
  const fs::path answer = folder / (name + ".json");
  // On timeout the request is taken back, so a shell that answers late does not act on it. Polled
  // requests skip the stack report, since a poll expects misses.
  if (!wait_until([&] { return fs::exists(answer); }, timeout)) {
    if (!polled) report_shell_stacks("no answer of the shell to " + file_name);
    std::error_code ignored;
    fs::remove(folder / file_name, ignored);
    throw std::runtime_error("keine Antwort der Shell auf " + file_name);
  }
  auto reply = nlohmann::json::parse(read_file(answer));
  // Removing the answer leaves only pending files in the folder.
  fs::remove(answer);
  return reply;
}

nlohmann::json ShellEnvironment::run_script(const std::string& kind, const std::string& label, const std::string& script,
                                            std::chrono::milliseconds timeout, bool polled) {
  // The counter makes every stem unique, so an answer can never be taken for that of an earlier
  // request.
  const std::string name = "r" + std::to_string(next_request_++);
  auto reply = request(name + "." + label + "." + kind, script, timeout, polled);
  // A reply without "ok": true throws with its error as JSON text. poll counts that as "not yet".
  if (!reply.value("ok", false)) throw std::runtime_error(reply["error"].dump());
  return reply["value"];
}

nlohmann::json ShellEnvironment::eval(const std::string& label, const std::string& script,
                                      std::chrono::milliseconds timeout) {
  return run_script("js", label, script, timeout);
}

nlohmann::json ShellEnvironment::inspect(const std::string& label, const std::string& script,
                                         std::chrono::milliseconds timeout) {
  return run_script("inspect", label, script, timeout);
}

std::optional<nlohmann::json> ShellEnvironment::window(const std::string& label) {
  const std::string name = "r" + std::to_string(next_request_++);
  auto reply = request(name + "." + label + ".window", "", std::chrono::seconds(20));
  // A refusal becomes nullopt; a shell that does not answer at all still throws from request.
  if (!reply.value("ok", false)) return std::nullopt;
  return reply["value"];
}

bool ShellEnvironment::close_page(const std::string& label) {
  const std::string name = "r" + std::to_string(next_request_++);
  const auto reply = request(name + "." + label + ".leave", "", std::chrono::seconds(20));
  // Why the shell refused it, for the test's failure.
  if (!reply.value("ok", false)) std::cerr << "[ CLOSE ] " << label << ": " << reply.value("error", std::string()) << std::endl;
  return reply.value("ok", false);
}

bool ShellEnvironment::drop_page(const std::string& label) {
  const std::string name = "r" + std::to_string(next_request_++);
  return request(name + "." + label + ".drop", "", std::chrono::seconds(20)).value("ok", false);
}

Waited ShellEnvironment::poll(const std::string& kind, const std::string& label, const std::string& script,
                              std::chrono::milliseconds timeout, std::source_location where) {
  // As often as the shell looks for requests: a page that gets there waits no longer.
  return wait_until(
      [&] {
        try {
          // Only a value equal to JSON true ends the wait; any other value or a throw means try
          // again. Each try has its own 10 s limit, and tries follow every 25 ms until the
          // timeout.
          return run_script(kind, label, script, std::chrono::seconds(10), true) == true;
        } catch (const std::runtime_error&) {
          return false;  // the window or its page is not there yet
        }
      },
      timeout, where, std::chrono::milliseconds(25));
}

Waited ShellEnvironment::eval_until(const std::string& label, const std::string& script,
                                    std::chrono::milliseconds timeout, std::source_location where) {
  return poll("js", label, script, timeout, where);
}

Waited ShellEnvironment::inspect_until(const std::string& label, const std::string& script,
                                       std::chrono::milliseconds timeout, std::source_location where) {
  return poll("inspect", label, script, timeout, where);
}

std::vector<std::string> ShellEnvironment::events() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "events.log");
  // A missing log opens no stream, so the result is an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Processes other than this one whose environment or command line names the folder: the
// shell, its backend and its browser all carry the test's temporary folder.
std::vector<std::string> processes_naming(const std::filesystem::path& folder) {
  // The trailing slash keeps a folder such as /tmp/abc from matching /tmp/abcd.
  const std::string needle = folder.string() + "/";
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  std::error_code error;
  // The error_code form ends the scan on a failing /proc read instead of throwing.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    // Only numeric /proc entries are processes. This process is skipped because the test itself
    // carries the folder too.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    std::string status = read_file(it->path() / "stat");
    // A zombie waits only for its parent's wait; it holds nothing.
    if (const auto close = status.rfind(')'); close != std::string::npos && status.size() > close + 2 &&
                                              status[close + 2] == 'Z') {
      continue;
    }
    for (const char* part : {"environ", "cmdline"}) {
      std::ifstream in(it->path() / part, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(needle) != std::string::npos) {
        // The program by its file name, so that a long folder cannot push it out of the line. A
        // process that wrote its command line as one text (the browser's helpers) keeps it.
        std::string command = read_file(it->path() / "cmdline");
        while (!command.empty() && command.back() == '\0') command.pop_back();
        if (const auto end_of_program = command.find('\0'); end_of_program != std::string::npos) {
          // For "/opt/x/belvanto-desktop\0--flag" the program is shortened to "belvanto-desktop",
          // and the NULs become spaces below. Trailing NULs are dropped first so no spaces trail.
          command = fs::path(command.substr(0, end_of_program)).filename().string() + command.substr(end_of_program);
        }
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(pid + " " + command.substr(0, 160));
        // A process that matches in both environ and cmdline is listed only once.
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> browser_processes(const fs::path& folder, Crash kind) {
  std::vector<pid_t> found;
  for (const auto& line : processes_naming(folder)) {
    // Each line of processes_naming begins with the pid, up to the first space.
    const auto pid = static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
    const std::string command = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    const bool renderer = command.find("--type=renderer") != std::string::npos;
    // The main browser process is the one with --remote-debugging-pipe and no --type=; its helpers
    // all carry a --type=.
    const bool browser = command.find("--remote-debugging-pipe") != std::string::npos &&
                         command.find("--type=") == std::string::npos;
    if (kind == Crash::renderer ? renderer : browser) found.push_back(pid);
  }
  return found;
}

bool kill_browser_processes(const fs::path& folder, Crash kind) {
  const auto pids = browser_processes(folder, kind);
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  // Reports whether any process was found, not whether each kill succeeded.
  return !pids.empty();
}

std::vector<ShellProcess> shell_processes(const fs::path& folder) {
  std::vector<ShellProcess> shells;
  for (const auto& line : processes_naming(folder)) {
    const auto pid = static_cast<pid_t>(std::stol(line.substr(0, line.find(' '))));
    const std::string command = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> argv;
    // Splits the command line at NULs into argv. A last piece with no NUL after it ends the loop
    // through the npos check.
    for (std::size_t start = 0; start < command.size();) {
      const auto end = command.find('\0', start);
      argv.push_back(command.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Shells are recognised only by argv[0]'s file name, and their arguments are kept without the
    // program.
    if (argv.empty() || fs::path(argv[0]).filename() != "belvanto-desktop") continue;
    shells.push_back({pid, std::vector<std::string>(argv.begin() + 1, argv.end())});
  }
  // A shell's guard is a copy of it and its child: it is no shell of its own.
  std::erase_if(shells, [&](const ShellProcess& candidate) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(candidate.pid) / "stat");
    const auto close = stat.rfind(')');
    // A stat with no ')' in it keeps the candidate.
    if (close == std::string::npos) return false;
    // After ')' come the state and then the parent's pid; a candidate whose parent is itself
    // listed as a shell is dropped.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::any_of(shells.begin(), shells.end(), [&](const ShellProcess& s) { return s.pid == parent; });
  });
  return shells;
}

}  // namespace belvanto::test
