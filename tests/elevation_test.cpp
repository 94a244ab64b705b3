// Elevated runs: the judgement of an outcome in the words of the messages, and real elevated
// runs of this test executable (Windows: "runas" through ShellExecuteExW, which Wine carries
// out without a prompt; Linux as root: the program started directly).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/fixtures.h"
#include "support/helpers.h"

namespace belvanto::test {
namespace {

using platform::ElevatedOutcome;
using platform::ElevatedRun;

// One judgement row: the outcome and exit code of a run, the purpose text, and the expected error
// text or nullptr.
struct JudgementCase {
  ElevatedRun run;
  const char* purpose;
  const char* expected_error;  // nullptr: success
};

TEST(ElevatedRuns, JudgementFollowsTheOutcomeAndTheExitCode) {
  // The rows show that exit code 5 gives the administrator text only for "Mandanten-Koordination".
  // For other purposes it reads like any other non-zero code, with the code printed in full as an
  // unsigned number. not_started ignores the purpose, while timed_out names it.
  const JudgementCase cases[] = {
      {{ElevatedOutcome::ended, 0}, "Mandanten-Vorbereitung", nullptr},
      {{ElevatedOutcome::not_started, 0}, "Mandanten-Koordination", "Administratorfreigabe wurde nicht erteilt"},
      {{ElevatedOutcome::timed_out, 0}, "Mandanten-Freigabe", "Mandanten-Freigabe hat das Zeitlimit ueberschritten"},
      {{ElevatedOutcome::status_unreadable, 0}, "Mandanten-Freigabe",
       "Der Status des Administrator-Helfers kann nicht gelesen werden"},
      {{ElevatedOutcome::ended, 5}, "Mandanten-Koordination",
       "Administratorrechte erforderlich: die Abfrage muss mit einem Administratorkonto bestaetigt werden"},
      {{ElevatedOutcome::ended, 5}, "Mandanten-Vorbereitung", "Mandanten-Vorbereitung wurde sicher abgebrochen (Helfer 5)"},
      {{ElevatedOutcome::ended, 2}, "Mandanten-Journalabschluss",
       "Mandanten-Journalabschluss wurde sicher abgebrochen (Helfer 2)"},
      {{ElevatedOutcome::ended, 3221225477u}, "Mandanten-Freigabe",
       "Mandanten-Freigabe wurde sicher abgebrochen (Helfer 3221225477)"},
  };
  for (const auto& c : cases) {
    // Purposes and codes repeat across rows, so the trace labels a failure with both.
    SCOPED_TRACE(c.purpose + std::string(" ") + std::to_string(c.run.exit_code));
    const Status judged = platform::judge_elevated_run(c.run, c.purpose);
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(judged.has_value());
    } else {
      ASSERT_FALSE(judged.has_value());
      EXPECT_EQ(judged.error().text, c.expected_error);
    }
  }
}

// The elevated copy: records its arguments, then exits with the code its one argument names
// ("--exit-<code>") or sleeps ("--sleep").
constexpr const char* kElevatedHelper = "elevated_copy";
// Carries the record file's path to the elevated copy, which reads it in the helper at the end of
// the file.
constexpr const char* kElevatedRecordVariable = "BELVANTO_TEST_ELEVATED_RECORD";

// Polls every 50 ms until the file exists or the deadline passes. The deadline is checked only
// after a miss, so a file that already exists returns true at once.
bool appears_within(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The argument count followed by each argument after a "|". For example, {"--exit-2"} gives
// "1|--exit-2", and no arguments give "0".
std::string argument_record(const std::vector<std::string>& args) {
  std::string record = std::to_string(args.size());
  for (const auto& arg : args) record += "|" + arg;
  return record;
}

// Members initialise in declaration order: record needs dir, and record_path needs record. The two
// ScopedEnv members set the helper selection and the record path for every test here.
class ElevatedCopy : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path record = dir / "arguments.txt";
  ScopedEnv helper{"BELVANTO_TEST_HELPER", kElevatedHelper};
  ScopedEnv record_path{kElevatedRecordVariable, platform::path_to_utf8(record).c_str()};
};

TEST_F(ElevatedCopy, ExitCodeComesBackAndTheSwitchArrivesAsTheOnlyArgument) {
  struct Case {
    const char* arguments;
    std::uint32_t exit_code;
  };
  const Case cases[] = {{"--exit-0", 0}, {"--exit-2", 2}, {"--exit-5", 5}, {"--exit-77", 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Clears the last case's record so the comparison reads what this run wrote.
    std::filesystem::remove(record);
    const ElevatedRun run = platform::run_elevated(platform::executable_path(), c.arguments, std::chrono::seconds(60));
    ASSERT_EQ(run.outcome, ElevatedOutcome::ended);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(read_file(record), "1|" + std::string(c.arguments));
  }
}

TEST_F(ElevatedCopy, TheShellsOwnFormJudgesItsOwnExecutable) {
  // This test executable is the running program, so the second form starts a copy of it.
  EXPECT_TRUE(platform::run_elevated("--exit-0", "Mandanten-Vorbereitung").has_value());
  // With this purpose, exit code 5 becomes the administrator message rather than a "sicher
  // abgebrochen" text.
  const Status refused = platform::run_elevated("--exit-5", "Mandanten-Koordination");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Administratorrechte erforderlich: die Abfrage muss mit einem Administratorkonto bestaetigt werden");
  const Status failed = platform::run_elevated("--exit-2", "Mandanten-Freigabe");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "Mandanten-Freigabe wurde sicher abgebrochen (Helfer 2)");
}

TEST_F(ElevatedCopy, AMissingProgramIsNotStarted) {
  // The path points into the fixture's empty temp folder, so nothing starts and no record is
  // written.
  const ElevatedRun run = platform::run_elevated(dir.path() / platform::executable_path().filename(), "--exit-0", std::chrono::seconds(10));
  EXPECT_EQ(run.outcome, ElevatedOutcome::not_started);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ElevatedCopy, ACopyStillRunningAtTheLimitIsLeftRunning) {
  // The limit is far below the helper's 2-second sleep, so the wait gives up first.
  const ElevatedRun run = platform::run_elevated(platform::executable_path(), "--sleep", std::chrono::milliseconds(200));
  EXPECT_EQ(run.outcome, ElevatedOutcome::timed_out);
  // It was not ended: it still writes its record after the wait gave up.
  EXPECT_TRUE(appears_within(record, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace belvanto::test

// With "--sleep" the record is written only after 2 seconds, which is what lets the timed-out test
// see it appear later. The record is written before the arguments are checked, so a malformed call
// still leaves one.
BELVANTO_TEST_HELPER(elevated_copy) {
  const auto path = belvanto::platform::env_get(belvanto::test::kElevatedRecordVariable);
  const bool sleeping = args.size() == 1 && args[0] == "--sleep";
  if (sleeping) std::this_thread::sleep_for(std::chrono::seconds(2));
  if (path) belvanto::test::write_file(std::filesystem::path(path->native), belvanto::test::argument_record(args));
  if (sleeping) return 0;
  // Anything other than exactly one argument starting with "--exit-" ends with code 2.
  if (args.size() != 1 || args[0].rfind("--exit-", 0) != 0) return 2;
  // Skips the 7 characters of "--exit-", so "--exit-77" returns 77.
  return std::atoi(args[0].c_str() + 7);
}
