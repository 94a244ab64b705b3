// The timing log and the start-failure report: line format, lines held until the log root is
// known, lines kept while the file cannot be opened, and what a failed start leaves behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "instance_control/startup_log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "platform/user_folders.h"
#include "records/backend_state.h"
#include "support/box_recorder.h"
#include "support/child.h"
#include "support/fake_app.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/ordinary_user.h"
#include "support/param_name.h"

namespace belvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Marks made before set_log_root have no file yet and must be held. The 30 ms sleeps give each
// held mark a measurably later elapsed time, so the test can tell a line's creation time from the
// time it was written.
BELVANTO_TEST_HELPER(timing_marks_held) {
  startup_trace("eins");
  std::this_thread::sleep_for(30ms);
  startup_trace("zwei mit  Leerzeichen");
  std::this_thread::sleep_for(30ms);
  // From the expected labels, set_log_root adds its own "log-root gesetzt" mark, which lands
  // between the held marks and "drei".
  set_log_root(args.at(0));
  startup_trace("drei");
  return 0;
}

// The expected file holds "log-root gesetzt", "a", "b", "c": all four lines made while the path is
// a folder must still be written, in order, once "c" finds the path free.
BELVANTO_TEST_HELPER(timing_file_unopenable) {
  // A folder in the file's place: the file cannot be opened until it is gone.
  const fs::path blocker = platform::path_from_utf8(args.at(0)) / "Logs" / kTimingLogName;
  // create_directories makes the whole chain, so Logs exists and only the file name itself is
  // occupied.
  fs::create_directories(blocker);
  set_log_root(args.at(0));
  startup_trace("a");
  startup_trace("b");
  fs::remove(blocker);
  startup_trace("c");
  return 0;
}

// Each root's file begins with its own "log-root gesetzt" line, and a mark goes only to the root
// set last, never to both.
BELVANTO_TEST_HELPER(timing_redirected) {
  set_log_root(args.at(0));
  startup_trace("erster Mandant");
  set_log_root(args.at(1));
  startup_trace("zweiter Mandant");
  return 0;
}

// Four threads write 200 marks each, so with the root mark the file must hold 801 lines. Labels
// carry the thread number and a per-thread counter so the test can check order within each thread.
BELVANTO_TEST_HELPER(timing_threads) {
  set_log_root(args.at(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) startup_trace("faden" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

// An application whose event loop has ended already: the exit request cannot be delivered.
class EndedApp : public webview::AppHandle {
 public:
  // Both calls report failure, so report_startup_failure cannot end the process through the event
  // loop and has to end it some other way.
  bool request_exit(int) override { return false; }
  bool post_to_ui(std::function<void()>) override { return false; }
  std::shared_ptr<webview::NativeWindow> native_window(const std::string&) override { return nullptr; }
};

// The hook answers the box at once so the helper never blocks on a dialog. The test expects exit
// code 1, so reaching return 7 would mean the report did not end the process.
BELVANTO_TEST_HELPER(failure_with_ended_loop) {
  platform::set_message_box_hook([](const std::string&, const std::string&, unsigned) { return platform::kIdOk; });
  EndedApp app;
  BackendState backend;
  report_startup_failure(app, backend, args.at(0), "Backend-Handshake", "Zeitüberschreitung nach 30 Sekunden");
  return 7;
}

#ifndef _WIN32
// args: tenant home, the user's data folder. As the ordinary user, reports a start
// failure before the application and prints the text of the box it showed.
BELVANTO_TEST_HELPER(failure_as_ordinary_user) {
  // 126 tells the parent that dropping privileges failed, as opposed to a failure of the report.
  if (!test::become_ordinary_user()) return 126;
  // Set after the switch, so the user's own failure log resolves under args[1], a folder the test
  // has given to that user.
  platform::env_set("XDG_DATA_HOME", args.at(1));
  std::string shown;
  platform::set_message_box_hook([&shown](const std::string&, const std::string& text, unsigned) {
    shown = text;
    return platform::kIdOk;
  });
  report_startup_failure_before_app(args.at(0), FailureHome::existing_only, "Instanzsperre", "Sperre belegt");
  // Printed so the parent test can compare the box text against the file the line really went to.
  std::fputs(shown.c_str(), stdout);
  return 0;
}
#endif

// Long enough that the child is still alive when the failure report has to stop it.
BELVANTO_TEST_HELPER(sleep_long) {
  std::this_thread::sleep_for(60s);
  return 0;
}

// One parsed line of the timing log: wall-clock milliseconds, milliseconds since start, and the
// free-form label.
struct TimingLine {
  std::uint64_t unix_ms;
  std::uint64_t elapsed_ms;
  std::string label;
};

// Every line of the file in the shell's format; a line that is not fails the test.
std::vector<TimingLine> timing_lines(const fs::path& file) {
  // Numbers without leading zeros, the literal " BD +", "ms", then everything else as the label,
  // so labels may hold spaces, including doubled or trailing ones.
  static const std::regex format("(0|[1-9][0-9]*) BD \\+(0|[1-9][0-9]*)ms (.*)");
  std::vector<TimingLine> lines;
  const std::string text = test::read_file(file);
  // Each line, the last one included, must end in a newline.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, format)) {
      lines.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    } else {
      ADD_FAILURE() << "not a timing line: " << line;
    }
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> labels(const std::vector<TimingLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.label);
  return out;
}

// Wall-clock milliseconds since 1970, taken around a helper run to bound the unix_ms of every line
// it writes.
std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Runs this test binary again as "--helper name args...", so each helper gets a fresh process and
// fresh log state. It fails the test on a timeout or on any stderr output, and returns the
// helper's exit code.
int run_helper(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--helper", name};
  all.insert(all.end(), args.begin(), args.end());
  const auto result = test::run_process(platform::executable_path(), all);
  EXPECT_FALSE(result.timed_out) << name;
  EXPECT_EQ(result.err, "") << name;
  return result.exit_code;
}

// since_epoch feeds the wall clock and elapsed the monotonic clock; expected is the exact line,
// including its newline.
struct LogLineCase {
  std::chrono::system_clock::duration since_epoch;
  std::chrono::steady_clock::duration elapsed;
  const char* label;
  const char* expected;
};

class TimingLineFormat : public ::testing::TestWithParam<LogLineCase> {};

TEST_P(TimingLineFormat, WritesUnixMillisecondsTagElapsedAndLabel) {
  const LogLineCase& c = GetParam();
  EXPECT_EQ(timing_line(std::chrono::system_clock::time_point(c.since_epoch), c.elapsed, c.label), c.expected);
}

using std::chrono::duration_cast;
using std::chrono::microseconds;
using SysDur = std::chrono::system_clock::duration;
using MonoDur = std::chrono::steady_clock::duration;

// Sub-millisecond parts are cut off, never rounded: 1700000000123 ms plus 999 µs prints
// 1700000000123, and 1999999 µs elapsed prints +1999ms.
INSTANTIATE_TEST_SUITE_P(
    Lines, TimingLineFormat,
    ::testing::Values(
        LogLineCase{duration_cast<SysDur>(1700000000123ms + 999us), MonoDur::zero(), "main:start",
                 "1700000000123 BD +0ms main:start\n"},
        LogLineCase{duration_cast<SysDur>(5s), duration_cast<MonoDur>(1999999us), "zwei  Worte ",
                 "5000 BD +1999ms zwei  Worte \n"},
        LogLineCase{SysDur::zero(), duration_cast<MonoDur>(12ms), "x", "0 BD +12ms x\n"},
        // A wall clock before 1970 gives 0; the elapsed field is unaffected.
        LogLineCase{duration_cast<SysDur>(-5s), duration_cast<MonoDur>(7ms), "vor 1970", "0 BD +7ms vor 1970\n"},
        LogLineCase{duration_cast<SysDur>(-1us), duration_cast<MonoDur>(999us), "knapp", "0 BD +0ms knapp\n"}),
    test::LabelName());

// Every line must fall between before and after, and elapsed times must never go down. Held lines
// keep the times they were made with.
TEST(TimingLog, MarksAreHeldUntilTheLogRootIsKnownThenWrittenInOrderWithTheirOwnTimes) {
  test::TempDir dir;
  const fs::path home = dir / "Belvanto";
  const std::uint64_t before = unix_ms_now();
  ASSERT_EQ(run_helper("timing_marks_held", {platform::path_to_utf8(home)}), 0);
  const std::uint64_t after = unix_ms_now();

  const auto lines = timing_lines(home / "Logs" / "startup-timing.log");
  ASSERT_EQ(labels(lines),
            (std::vector<std::string>{"eins", "zwei mit  Leerzeichen", "log-root gesetzt", "drei"}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].unix_ms, before);
    EXPECT_LE(lines[i].unix_ms, after);
    if (i > 0) {
      EXPECT_GE(lines[i].elapsed_ms, lines[i - 1].elapsed_ms);
    }
  }
  // Each held line carries the time it was made, not the time it was written.
  EXPECT_GE(lines[1].elapsed_ms, lines[0].elapsed_ms + 25);
  // lines[2] is the root mark, made after the second 30 ms sleep, so it too sits at least 25 ms
  // after "zwei".
  EXPECT_GE(lines[2].elapsed_ms, lines[1].elapsed_ms + 25);
}

TEST(TimingLog, LinesWaitWhileTheFileCannotBeOpenedAndFollowInOrder) {
  test::TempDir dir;
  const fs::path home = dir / "Belvanto_M2";
  ASSERT_EQ(run_helper("timing_file_unopenable", {platform::path_to_utf8(home)}), 0);
  // The root mark is the first line even though set_log_root ran while the file could not be
  // opened.
  EXPECT_EQ(labels(timing_lines(home / "Logs" / "startup-timing.log")),
            (std::vector<std::string>{"log-root gesetzt", "a", "b", "c"}));
}

TEST(TimingLog, ALaterLogRootTakesTheFollowingMarks) {
  test::TempDir dir;
  const fs::path first = dir / "Belvanto";
  const fs::path second = dir / "Belvanto_M3";
  ASSERT_EQ(run_helper("timing_redirected", {platform::path_to_utf8(first), platform::path_to_utf8(second)}), 0);
  EXPECT_EQ(labels(timing_lines(first / "Logs" / "startup-timing.log")),
            (std::vector<std::string>{"log-root gesetzt", "erster Mandant"}));
  EXPECT_EQ(labels(timing_lines(second / "Logs" / "startup-timing.log")),
            (std::vector<std::string>{"log-root gesetzt", "zweiter Mandant"}));
}

// The regex in timing_lines fails any line mixed from two marks. The loop starts at 1 to skip the
// root mark; label[5] is the thread digit after "faden", and substr(7) skips "fadenN " to get the
// counter, which must run 0, 1, 2 ... within each thread.
TEST(TimingLog, MarksOfSeveralThreadsNeverInterleave) {
  test::TempDir dir;
  const fs::path home = dir / "Belvanto";
  ASSERT_EQ(run_helper("timing_threads", {platform::path_to_utf8(home)}), 0);
  const auto lines = timing_lines(home / "Logs" / "startup-timing.log");
  ASSERT_EQ(lines.size(), 801u);
  std::vector<int> next(4, 0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& label = lines[i].label;
    ASSERT_EQ(label.rfind("faden", 0), 0u) << label;
    const int thread = label[5] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, 4);
    EXPECT_EQ(label.substr(7), std::to_string(next[thread]++));
  }
}

std::string separator() { return std::string(1, static_cast<char>(fs::path::preferred_separator)); }

// The user's own start-failure log, which takes a line that the tenant home refuses; emptied
// first. On Linux the test's folder stands in for the user's data folder.
fs::path fresh_user_failure_log(const test::TempDir& dir) {
#ifndef _WIN32
  // Pointing the user's data folder into the test's temporary folder keeps the user's real log
  // untouched.
  platform::env_set("XDG_DATA_HOME", platform::path_to_utf8(dir / "user-data"));
#endif
  const auto base = platform::roaming_app_data_folder();
  EXPECT_TRUE(base.has_value());
  // Falling back to the test folder keeps the path well-formed after the EXPECT above has already
  // failed.
  const fs::path log = (base ? *base : dir.path()) / "Belvanto" / "Logs" / "desktop-startup.log";
  std::error_code ignored;
  // Removed so that "not created" and exact-content checks do not see lines from earlier runs.
  fs::remove(log, ignored);
  return log;
}

// trailing_separator appends a separator to the home string; plain_file puts a file where the home
// folder should be, so no Logs folder can be made under it.
enum class HomeKind { folder, trailing_separator, plain_file };

struct LogFailureCase {
  const char* what;
  HomeKind home;
  const char* stage;
  const char* message;
  // When set, the new line must be appended after this text rather than replace it.
  const char* earlier_log;  // content already in desktop-startup.log
};

class StartFailure : public ::testing::TestWithParam<LogFailureCase> {};

TEST_P(StartFailure, WritesTheLineShowsTheBoxStopsTheBackendAndExitsWithOne) {
  const LogFailureCase& c = GetParam();
  test::TempDir dir;
  const fs::path home_path = dir / "Belvanto_M7";
  std::string home = platform::path_to_utf8(home_path);
  if (c.home == HomeKind::trailing_separator) home += separator();
  if (c.home == HomeKind::plain_file) test::write_file(home_path, "kein Ordner");
  const fs::path log = home_path / "Logs" / "desktop-startup.log";
  if (c.earlier_log != nullptr) test::write_file(log, c.earlier_log);
  const fs::path user_log = fresh_user_failure_log(dir);

  test::FakeApp app;
  BackendState state;
  BackendProcess* backend = &state.process;
  // The child is moved into the backend's child slot, so the report finds a live backend that it
  // must stop.
  auto child = platform::spawn_suspended({platform::executable_path(), {"--helper", "sleep_long"}, {}});
  ASSERT_TRUE(child.has_value());
  const std::uint32_t pid = child->pid;
  (void)backend->child.with([&](std::optional<platform::ChildProcess>& held) { held = std::move(*child); });
  // The pid is kept separately because the slot is expected to be empty afterwards.
  ASSERT_TRUE(platform::process_alive(pid));

  test::BoxRecorder recorder;
  report_startup_failure(app, state, home, c.stage, c.message);
  const auto boxes = recorder.shown();

  // The message goes into the line unchanged, so in the "line breaks" case the inner newline is
  // kept in both the file and the box.
  const std::string line = std::string("Start fehlgeschlagen (") + c.stage + "): " + c.message;
  // The box names the file that holds the line: the tenant home's, or the user's own where the
  // home refused it.
  std::string details = home + separator() + "Logs" + separator() + "desktop-startup.log";
  if (c.home == HomeKind::plain_file) {
    EXPECT_FALSE(fs::exists(home_path / "Logs"));
    EXPECT_EQ(test::read_file(user_log), line + "\n");
    details = platform::path_to_utf8(user_log);
  } else {
    // Earlier content stays in front, and the user's log must not be touched when the home
    // accepted the line.
    EXPECT_EQ(test::read_file(log), std::string(c.earlier_log ? c.earlier_log : "") + line + "\n");
    EXPECT_FALSE(fs::exists(user_log));
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Belvanto \xE2\x80\x93 Startfehler");
  EXPECT_EQ(boxes[0].text, "Belvanto konnte nicht gestartet werden.\n\n" + line + "\n\nDetails: " + details);
  EXPECT_EQ(boxes[0].flags, 0x10u);
  // The report must empty the child slot and also end the process it held.
  EXPECT_FALSE(backend->child.with([](auto& held) { return held.has_value(); }).value());
  EXPECT_FALSE(platform::process_alive(pid));
  // FakeApp records the exit code requested through it; a failed start must ask for 1.
  EXPECT_EQ(app.exit_code(), std::optional<int>(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        LogFailureCase{"handshake", HomeKind::folder, "Backend-Handshake", "Zeitüberschreitung nach 30 Sekunden", nullptr},
        LogFailureCase{"appended", HomeKind::folder, "Backend-Healthcheck",
                    "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit",
                    "Start fehlgeschlagen (Desktop-Fenster): Das Hauptfenster wurde nicht gefunden\n"},
        LogFailureCase{"line breaks", HomeKind::folder, "Mandantenvermittlung", "Zeile eins\nZeile zwei", nullptr},
        LogFailureCase{"trailing separator", HomeKind::trailing_separator, "Build-Smoke",
                    "Backendseite oder Backupnachweis konnte nicht bestätigt werden", nullptr},
        LogFailureCase{"home is a file", HomeKind::plain_file, "Backend-Navigation", "Navigation abgelehnt", nullptr}),
    [](const auto& info) { return test::param_name(info.param.what); });

TEST(StartFailure, EndsTheProcessWithOneWhenTheExitRequestCannotBeDelivered) {
  test::TempDir dir;
  const fs::path home = dir / "Belvanto";
  const auto result =
      test::run_process(platform::executable_path(), {"--helper", "failure_with_ended_loop", platform::path_to_utf8(home)});
  // 1, not the helper's 7: the report ended the process itself after the exit request was refused.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(test::read_file(home / "Logs" / "desktop-startup.log"),
            "Start fehlgeschlagen (Backend-Handshake): Zeitüberschreitung nach 30 Sekunden\n");
}

#ifndef _WIN32
// An ordinary user's shell under a data root that only the administrator may write: the line
// goes to the user's own log, and the box names that file instead of one without the line.
TEST(StartFailure, AnOrdinaryUserGetsTheLineInTheirOwnLogAndTheBoxNamesIt) {
  // Only root can hand the user-data folder to another user and then drop to that user.
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root, where it can drop to an ordinary user";
  test::TempDir dir;
  const fs::path home = dir / "Belvanto_M1";
  const fs::path user_data = dir / "user-data";
  fs::create_directories(home / "Logs");
  fs::create_directories(user_data);
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  // Mode 755 lets the ordinary user read the home and its Logs folder but not write to them, so
  // the report has to fall back.
  for (const auto& folder : {dir.path(), home, home / "Logs"}) fs::permissions(folder, readable);
  const auto user = test::ordinary_user();
  // Only user_data is handed to the ordinary user, making it the one place the line can be
  // written.
  ASSERT_EQ(::chown(user_data.c_str(), user.uid, user.gid), 0);

  const auto result = test::run_process(platform::executable_path(),
                                        {"--helper", "failure_as_ordinary_user", platform::path_to_utf8(home),
                                         platform::path_to_utf8(user_data)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path user_log = user_data / "Belvanto" / "Logs" / "desktop-startup.log";
  // The home must get no file at all, so the box cannot point at a file that lacks the line.
  EXPECT_FALSE(fs::exists(home / "Logs" / "desktop-startup.log"));
  EXPECT_EQ(test::read_file(user_log), "Start fehlgeschlagen (Instanzsperre): Sperre belegt\n");
  EXPECT_EQ(result.out, "Belvanto konnte nicht gestartet werden.\n\nStart fehlgeschlagen (Instanzsperre): Sperre "
                           "belegt\n\nDetails: " + platform::path_to_utf8(user_log));
}
#endif

}  // namespace
}  // namespace belvanto
