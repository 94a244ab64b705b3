/*
 * Collects the thread stacks of the test's shell processes by scanning /proc and attaching gdb to
 * each of them in turn. ShellFolderNote objects register folders in a shared multiset guarded by
 * one mutex. shells_and_guards reads that set and maps every process to its parent. It keeps those
 * that run the shell's program and either descend from this test program or mention a noted
 * folder. shell_stacks shares one deadline across all gdb runs, and report_shell_stacks prints the
 * result to stderr once per test case unless `always` is set. On Windows nothing is collected.
 */
#include "support/shell_stacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "support/child.h"
#include "support/fixtures.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace belvanto::test {

namespace {

// Function-local statics are built on first use, so a ShellFolderNote created during static
// initialization still finds them.
std::mutex& notes_mutex() {
  static std::mutex mutex;
  return mutex;
}
// A multiset, so two notes of the same folder each count: ending one leaves the folder noted by
// the other.
std::multiset<fs::path>& noted_folders() {
  static std::multiset<fs::path> folders;
  return folders;
}

}  // namespace

ShellFolderNote::ShellFolderNote(fs::path folder) : folder_(std::move(folder)) {
  const std::lock_guard lock(notes_mutex());
  noted_folders().insert(folder_);
}

ShellFolderNote::~ShellFolderNote() {
  const std::lock_guard lock(notes_mutex());
  const auto at = noted_folders().find(folder_);
  // Erasing the found iterator removes one copy only; erase(folder_) would drop every note of that
  // folder at once.
  if (at != noted_folders().end()) noted_folders().erase(at);
}

#ifdef _WIN32

// Windows has no stacks to offer; the limit goes unused.
std::string shell_stacks(std::chrono::milliseconds) { return {}; }

#else

namespace {

constexpr const char* kGdb = "/usr/bin/gdb";

struct ShellProcessSeen {
  pid_t pid = 0;
  const char* role = "shell";
};

std::string proc_text(pid_t pid, const char* leaf) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / leaf, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that runs the shell's program (a copy of it in another folder too): the shell, or
// its guard, which is a fork of the shell that names itself "belvanto-guard".
bool runs_shell(pid_t pid) {
  std::error_code error;
  // The kernel appends " (deleted)" to the link of a program whose file was replaced while it
  // runs, so both forms count.
  const std::string exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename().string();
  return !error && (exe == "belvanto-desktop" || exe == "belvanto-desktop (deleted)");
}

// The shells and guards below this program, and those whose environment or command line names a
// noted folder.
std::vector<ShellProcessSeen> shells_and_guards() {
  std::vector<std::string> needles;
  {
    const std::lock_guard lock(notes_mutex());
    // The trailing slash makes "/tmp/a/" match paths inside /tmp/a but not "/tmp/ab". Needles are
    // copied so the lock is not held while /proc is read.
    for (const auto& folder : noted_folders()) needles.push_back(folder.string() + "/");
  }
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Skips entries of /proc that are not process ids, such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parents[pid] = parent_of(pid);
  }
  const pid_t self = ::getpid();
  const auto below_self = [&](pid_t pid) {
    // Climbs at most 64 ancestors and stops at pid 1, so a stale or cyclic snapshot cannot loop
    // forever. A pid absent from the map counts as not below. Example: self 100, process 300 with
    // parent 200, whose parent is 100: two steps reach 100, so the result is true.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      const auto at = parents.find(pid);
      if (at == parents.end()) return false;
      pid = at->second;
      if (pid == self) return true;
    }
    return false;
  };
  const auto names_folder = [&](pid_t pid) {
    for (const char* part : {"environ", "cmdline"}) {
      const std::string text = proc_text(pid, part);
      for (const auto& needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  };
  std::vector<ShellProcessSeen> found;
  for (const auto& [pid, parent] : parents) {
    // names_folder reads two /proc files, so it runs only when the ancestry check fails.
    if (pid == self || !runs_shell(pid) || !(below_self(pid) || names_folder(pid))) continue;
    std::string comm = proc_text(pid, "comm");
    // comm ends in a newline, which would spoil the comparison with "belvanto-guard".
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.push_back({pid, comm == "belvanto-guard" ? "guard" : "shell"});
  }
  return found;
}

// gdb's answer without its chatter: the thread headings and their frames.
std::string frames_only(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Thread ") || line.starts_with("#")) out += line + "\n";
  }
  return out;
}

}  // namespace

std::string shell_stacks(std::chrono::milliseconds limit) {
  const auto processes = shells_and_guards();
  if (processes.empty()) return {};
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (const auto& process : processes) {
    std::string command = proc_text(process.pid, "cmdline");
    // The kernel separates arguments in cmdline with NUL bytes.
    std::replace(command.begin(), command.end(), '\0', ' ');
    const std::string heading = "--- " + std::string(process.role) + " " + std::to_string(process.pid) + ": " +
                                command.substr(0, 200) + "\n";
    if (!fs::exists(kGdb)) {
      out += heading + "(no stacks: " + kGdb + " is missing; scripts/install-deps installs it)\n";
      continue;
    }
    // The time left is measured again before each process, so all gdb runs together stay within
    // `limit`. Example: with 8 s and a first gdb taking 7.6 s, 400 ms remain, so each later
    // process gets "no time left".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left < std::chrono::milliseconds(500)) {
      out += heading + "(no time left for its stacks)\n";
      continue;
    }
    // -nx skips gdb's init files, and debuginfod is off so gdb fetches no symbols over the
    // network. `left` bounds this one run.
    const auto run = run_process(kGdb, {"-batch", "-nx", "-p", std::to_string(process.pid), "-ex",
                                        "set debuginfod enabled off", "-ex", "set print frame-arguments none", "-ex",
                                        "set pagination off", "-ex", "thread apply all bt"},
                                 left);
    // Frames gathered before a timeout are kept, with the timeout noted after them.
    std::string frames = frames_only(run.out);
    if (run.timed_out) frames += "(gdb gave no answer in time)\n";
    // With no frames at all, the first line of gdb's error output says why.
    if (frames.empty()) frames = "(gdb found no stacks: " + first_line(run.err) + ")\n";
    out += heading + frames;
  }
  return out;
}

#endif

void report_shell_stacks(const std::string& why, bool always) {
  static std::mutex mutex;
  static std::string last_case;
  // A case is told apart from its own repetition (--gtest_repeat) by the moment it began.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // The key looks like "Suite.Name@<start ms>". Outside a test it is empty, and an empty key never
  // suppresses a report.
  const std::string current = info == nullptr ? std::string()
                                              : std::string(info->test_suite_name()) + "." + info->name() + "@" +
                                                    std::to_string(info->result()->start_timestamp());
  {
    const std::lock_guard lock(mutex);
    // last_case is updated even when `always` is set, so a later report in the same case is still
    // suppressed.
    if (!always && !current.empty() && current == last_case) return;
    last_case = current;
  }
  const std::string stacks = shell_stacks(std::chrono::seconds(8));
  // With no shells found, nothing is printed, not even the heading line.
  if (stacks.empty()) return;
  std::fprintf(stderr, "[ STACKS   ] %s: the threads of the test's shells and their guards\n%s", why.c_str(),
               stacks.c_str());
  std::fflush(stderr);
}

}  // namespace belvanto::test
