// The process entry: elevated-mode dispatch with its exit codes, the port and the title.
#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/switches.h"
#include "context/window_title.h"
#include "main/entry.h"
#include "platform/fs.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/ordinary_user.h"
#include "support/param_name.h"

namespace belvanto {
namespace {

using test::ScopedEnv;

struct PortCase {
  const char* label;
  const char* value;  // nullptr: variable not set
  std::uint16_t expected;
};

class DesktopPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(DesktopPort, ReadsTheVariableStrictly) {
  ScopedEnv env("BELVANTO_DESKTOP_PORT", GetParam().value);
  EXPECT_EQ(desktop_port(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, DesktopPort,
                         ::testing::Values(PortCase{"plain", "8080", 8080}, PortCase{"plus_sign", "+8080", 8080},
                                           PortCase{"leading_zero", "08080", 8080},
                                           PortCase{"largest", "65535", 65535}, PortCase{"zero", "0", 8765},
                                           PortCase{"too_large", "65536", 8765}, PortCase{"negative", "-1", 8765},
                                           PortCase{"leading_blank", " 8080", 8765},
                                           PortCase{"trailing_blank", "8080 ", 8765}, PortCase{"empty", "", 8765},
                                           PortCase{"plus_only", "+", 8765}, PortCase{"letters", "abc", 8765},
                                           PortCase{"far_too_large", "99999999999999999999999", 8765},
                                           PortCase{"unset", nullptr, 8765}),
                         test::LabelName());

TEST(WindowTitle, UsesTheVariableUnchangedUnlessBlank) {
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", nullptr);
    EXPECT_EQ(window_title(), "Belvanto");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "   ");
    EXPECT_EQ(window_title(), "Belvanto");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "  Mein Fenster  ");
    EXPECT_EQ(window_title(), "  Mein Fenster  ");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "Büro – Müller");
    EXPECT_EQ(window_title(), "Büro – Müller");
  }
}

TEST(ElevatedModes, ASwitchThatIsNotTheOnlyArgumentEndsWithCodeTwoAndNoOutput) {
  for (const char* mode : {"--prepare-coordination", "--tenant-create-prepare", "--tenant-create-publish"}) {
    const auto result = test::run_process(test::shell_executable(), {mode, "extra"});
    ASSERT_FALSE(result.timed_out) << mode;
    EXPECT_EQ(result.exit_code, 2) << mode;
    EXPECT_EQ(result.out, "") << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
}

TEST(ElevatedModes, OnlyTheFirstArgumentSelectsAMode) {
  EXPECT_FALSE(has_switch({"prog"}, "--neustart"));
  EXPECT_TRUE(has_switch({"prog", "x", "--neustart"}, "--neustart"));
  EXPECT_FALSE(has_switch({"--neustart"}, "--neustart"));  // the program path is no argument
  EXPECT_FALSE(has_switch({"prog", "--NEUSTART"}, "--neustart"));
}

#ifndef _WIN32
// Runs a program as a user the system does not know (no entry in the user database), without
// HOME and with TMPDIR naming the given folder: args are the user id, the folder and the
// program. Only root may switch. The test itself keeps its own environment, since it needs its
// temporary folder.
BELVANTO_TEST_HELPER(exec_as_unlisted_user) {
  if (args.size() != 3) return 125;
  const auto id = static_cast<uid_t>(std::stoul(args[0]));
  for (const char* name : {"HOME", "XDG_DATA_HOME", "TMP", "TEMP", "TEMPDIR"}) ::unsetenv(name);
  ::setenv("TMPDIR", args[1].c_str(), 1);
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 126;
  std::string program = args[2];
  char* argv[] = {program.data(), nullptr};
  ::execv(program.c_str(), argv);
  return 127;
}

// Runs a program with its arguments as another user, the environment kept: args are the user
// id, the program and its arguments. Only root may switch.
BELVANTO_TEST_HELPER(exec_as_user) {
  if (args.size() < 2) return 125;
  const auto id = static_cast<uid_t>(std::stoul(args[0]));
  const passwd* entry = ::getpwuid(id);
  const gid_t group = entry != nullptr ? entry->pw_gid : static_cast<gid_t>(id);
  if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(id) != 0) return 126;
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(words[0].c_str(), argv.data());
  return 127;
}

// The coordination step asked for by an ordinary user ends with code 5 and its one line before
// it looks at any data root. As root the shell runs as the ordinary user of the tests, from a
// copy that user can reach; run by an ordinary user, the test starts the shell as itself.
TEST(ElevatedModes, PrepareCoordinationWithoutAdministratorRightsEndsWithCodeFive) {
  test::TempDir temp;
  ScopedEnv program_data("PROGRAMDATA", platform::path_to_utf8(temp.path()).c_str());
  ScopedEnv elevated_program_data("BELVANTO_TEST_ELEVATED_PROGRAMDATA", platform::path_to_utf8(temp.path()).c_str());
  const std::string shell = platform::path_to_utf8(test::shell_executable());
  test::RunResult run;
  if (::geteuid() == 0) {
    const test::TempDir programs;
    const std::string copy = platform::path_to_utf8(test::shell_for_ordinary_user(programs.path()));
    run = test::run_process(platform::executable_path(), {"--helper", "exec_as_user", std::to_string(test::ordinary_user().uid),
                                                          copy, "--prepare-coordination"});
  } else {
    run = test::run_process(shell, {"--prepare-coordination"});
  }
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_EQ(run.err, "Administratorrechte erforderlich\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// An exception before the event loop is a fatal error of the process, never an abort: the
// user has no application-data folder (unknown to the user database, no HOME), so the web-view
// layer takes the temporary folder for its data, and TMPDIR names a folder that does not exist.
TEST(FatalError, AnExceptionBeforeTheEventLoopEndsWithCode101AndNamesWhatFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start the shell as a user the system does not know";
  uid_t unlisted = 4242;
  while (::getpwuid(unlisted) != nullptr) ++unlisted;
  test::TempDir temp;
  const auto runtime = temp / "runtime";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), unlisted, unlisted), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv program_data("PROGRAMDATA", (temp / "programdata").c_str());
  ScopedEnv isolated_home("BELVANTO_HOME", nullptr);
  ScopedEnv port("BELVANTO_DESKTOP_PORT", nullptr);
  ScopedEnv instance("BELVANTO_SINGLE_INSTANCE_ID", nullptr);
  ScopedEnv title("BELVANTO_WINDOW_TITLE", nullptr);

  const auto run = test::run_process(platform::executable_path(),
                                     {"--helper", "exec_as_unlisted_user", std::to_string(unlisted),
                                      platform::path_to_utf8(temp / "missing"),
                                      platform::path_to_utf8(test::shell_for_ordinary_user(temp.path()))});

  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  ASSERT_FALSE(run.err.empty());
  EXPECT_NE(run.err.find("temp_directory_path"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.back(), '\n') << run.err;
}
#endif

}  // namespace
}  // namespace belvanto
