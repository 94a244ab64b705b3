// Preparing the coordination folder through the built shell's elevated mode, and the access
// rights it sets.
#include <gtest/gtest.h>

#include "platform/access_rights.h"
#include "platform/fs.h"
#include "support/child.h"
#include "support/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace belvanto {
namespace {

using test::ScopedEnv;

// One zero byte, built with the length constructor so the byte is part of the string; it is what
// each lock file must hold after a fresh creation.
const std::string kZero(1, '\0');

// Members are initialised in declaration order, so temp exists before the paths and both
// environment entries are built from it; both entries point at temp/pd, which places the prepared
// folder at the fixture's folder path.
struct CoordinationFixture : ::testing::Test {
  test::TempDir temp;
  fs::path data_root = temp / "pd" / "Norvane";
  fs::path folder = data_root / "MultiMandant";
  ScopedEnv programdata{"PROGRAMDATA", platform::path_to_utf8(temp / "pd").c_str()};
  // The elevated copy never reads PROGRAMDATA; test builds redirect its data folder here.
  ScopedEnv elevated_programdata{"BELVANTO_TEST_ELEVATED_PROGRAMDATA", platform::path_to_utf8(temp / "pd").c_str()};

  // Only the data root is created, so the first prepare() must create the coordination folder
  // itself; without administrator rights every test here is skipped.
  void SetUp() override {
    if (!platform::is_administrator()) GTEST_SKIP() << "the elevated mode needs administrator rights";
    fs::create_directories(data_root);
  }

  // Runs the built shell as a child with the elevated flag and returns its exit code and captured
  // output streams.
  test::RunResult prepare() { return test::run_process(test::shell_executable(), {"--prepare-coordination"}); }
};

#ifndef _WIN32
std::string acl_of(const fs::path& path) {
  // Without the header, the listing holds only the entry lines followed by one empty line, which
  // is why the expected texts below end in two newlines.
  return test::run_process("/usr/bin/getfacl", {"--omit-header", "--absolute-names", platform::path_to_utf8(path)}).out;
}

// lstat is used so a link is reported as itself and not followed; masking with 07777 keeps setuid,
// setgid and sticky bits, so any of them makes the mode check fail.
void expect_restrictive(const fs::path& path, bool folder) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, 0u) << path;
  EXPECT_EQ(st.st_gid, 0u) << path;
  EXPECT_EQ(st.st_mode & 07777, folder ? 0755u : 0644u) << path;
  // Only the three base entries: no named users or groups, no mask, no default entries.
  const std::string expected =
      folder ? "user::rwx\ngroup::r-x\nother::r-x\n\n" : "user::rw-\ngroup::r--\nother::r--\n\n";
  EXPECT_EQ(acl_of(path), expected) << path;
}
#endif

TEST_F(CoordinationFixture, CreatesTheFolderItsLockFilesAndRightsAndRepeatsCleanly) {
  const auto first = prepare();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Both lock files must exist and hold exactly one zero byte after the first run.
  EXPECT_EQ(test::read_file(folder / "coordination.lock"), kZero);
  EXPECT_EQ(test::read_file(folder / "writers.lock"), kZero);
  EXPECT_FALSE(fs::exists(folder / "mandanten.v1.json"));  // never created here
#ifndef _WIN32
  expect_restrictive(folder, true);
  expect_restrictive(folder / "coordination.lock", false);
  expect_restrictive(folder / "writers.lock", false);
  // The data root itself must carry the sticky bit.
  struct stat root {};
  ASSERT_EQ(::stat(data_root.c_str(), &root), 0);
  EXPECT_TRUE(root.st_mode & S_ISVTX);
#endif

  // A second run rewrites nothing but sets every right again, also on an existing tenant list.
  test::write_file(folder / "writers.lock", "7");
  test::write_file(folder / "mandanten.v1.json", "{}");
#ifndef _WIN32
  // Adding a named user entry and widening the folder to 0777 spoils the rights, so the checks
  // after the second run only pass if prepare() sets them again.
  for (const auto& p : {folder, folder / "coordination.lock", folder / "mandanten.v1.json"}) {
    ASSERT_EQ(test::run_process("/usr/bin/setfacl", {"-m", "u:nobody:rwx", platform::path_to_utf8(p)}).exit_code, 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
#endif
  // The tree is compared before and after the second run to show that prepare() leaves file
  // contents as they are.
  const std::string before = test::snapshot_tree(data_root);
  const auto second = prepare();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(test::snapshot_tree(data_root), before);
#ifndef _WIN32
  expect_restrictive(folder, true);
  expect_restrictive(folder / "coordination.lock", false);
  expect_restrictive(folder / "mandanten.v1.json", false);
#endif
}

// name becomes the test suffix, arrange builds the broken layout under the data root, text is the
// exact line expected on standard error, and needs_link marks rows that create symbolic links.
struct BrokenCase {
  const char* name;
  void (*arrange)(const fs::path& data_root);
  const char* text;
  bool needs_link;
};

class CoordinationFailure : public CoordinationFixture, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(CoordinationFailure, EndsWithItsTextAndCodeTwo) {
  // A throwaway link is made first so rows that need links are skipped, not failed, where links
  // cannot be created.
  if (GetParam().needs_link) {
    const auto probe = temp / "probe";
    fs::create_directories(temp / "probe-target");
    if (!test::make_symlink(temp / "probe-target", probe, true)) GTEST_SKIP() << "no symbolic links here";
  }
  GetParam().arrange(data_root);
  const auto result = prepare();
  EXPECT_EQ(result.exit_code, 2);
  // Standard error is a text stream: Windows ends the line with "\r\n".
  std::string err = result.err;
  // Removing every carriage return lets a single expected line match on both platforms.
  std::erase(err, '\r');
  EXPECT_EQ(err, std::string(GetParam().text) + "\n");
}

// The name function turns each row's name into its parameter label, such as
// CoordinationFailure/FolderIsALink.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoordinationFailure,
    ::testing::Values(
        BrokenCase{"NoDataRoot", [](const fs::path& root) { fs::remove_all(root); },
                   "Installationskoordination kann nicht angelegt werden", false},
        BrokenCase{"FolderIsAFile", [](const fs::path& root) { test::write_file(root / "MultiMandant", "x"); },
                   "Installationskoordination ist ungueltig", false},
        BrokenCase{"FolderIsALink",
                   [](const fs::path& root) {
                     // The link target exists, so the only fault in this row is that MultiMandant
                     // is a link.
                     fs::create_directories(root / "elsewhere");
                     test::make_symlink(root / "elsewhere", root / "MultiMandant", true);
                   },
                   "Installationskoordination ist ungueltig", true},
        BrokenCase{"TwoByteLockFile",
                   [](const fs::path& root) { test::write_file(root / "MultiMandant" / "writers.lock", "00"); },
                   "Installationssperre ist ungueltig", false},
        BrokenCase{"LockFileIsAFolder",
                   [](const fs::path& root) { fs::create_directories(root / "MultiMandant" / "coordination.lock"); },
                   "Installationssperre ist ungueltig", false},
        BrokenCase{"LockFileIsALink",
                   [](const fs::path& root) {
                     // The target holds one byte, so the lock file would pass a size check; it is
                     // refused only because it is a link.
                     test::write_file(root / "one-byte", "x");
                     fs::create_directories(root / "MultiMandant");
                     test::make_symlink(root / "one-byte", root / "MultiMandant" / "writers.lock", false);
                   },
                   "Installationssperre ist ungueltig", true},
        BrokenCase{"TenantListIsAFolder",
                   [](const fs::path& root) { fs::create_directories(root / "MultiMandant" / "mandanten.v1.json"); },
                   "Mandantenliste ist kein regulaerer Dateibestand", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Created but never given its byte (power lost before the flush): completed, never a lasting
// refusal.
TEST_F(CoordinationFixture, AnEmptyLockFileIsCompleted) {
  test::write_file(folder / "coordination.lock", "");
  // The first run fills the empty file with its zero byte and the second run accepts the result,
  // so an empty lock file never leads to a lasting refusal.
  for (int run = 0; run < 2; ++run) {
    const auto result = prepare();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_EQ(test::read_file(folder / "coordination.lock"), kZero);
}

TEST_F(CoordinationFixture, AOneByteLockFileOfAnyValueIsAccepted) {
  // Only the length of a lock file is checked, not its value, so 0xff passes and is left as it is.
  test::write_file(folder / "coordination.lock", "\xff");
  const auto result = prepare();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(test::read_file(folder / "coordination.lock"), "\xff");
}

TEST(AccessRightCommands, AreTheToolRunsOfTheSystemFolder) {
  // The path contains a space; each command must pass it as one argument element.
  const fs::path target = platform::path_from_utf8("C:/Program Data/Norvane/MultiMandant");
  const auto restrictive = platform::restrictive_rights_commands(target);
  const auto deny = platform::child_deletion_denial_commands(target);
  const std::string path = platform::path_to_utf8(target);
#ifdef _WIN32
  // The first run replaces explicit grants because of /grant:r, and the second removes inherited
  // entries.
  ASSERT_EQ(restrictive.size(), 2u);
  for (const auto& run : restrictive) {
    EXPECT_TRUE(run.program.is_absolute());
    EXPECT_EQ(run.program.filename(), fs::path(L"icacls.exe"));
  }
  EXPECT_EQ(restrictive[0].arguments,
            (std::vector<std::string>{path, "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)", "*S-1-5-32-545:(R)"}));
  EXPECT_EQ(restrictive[1].arguments, (std::vector<std::string>{path, "/inheritance:r"}));
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_EQ(deny[0].program, restrictive[0].program);
  // The denial run uses the same program, adding a deny entry for the right named by DC.
  EXPECT_EQ(deny[0].arguments, (std::vector<std::string>{path, "/deny", "*S-1-5-32-545:(DC)"}));
  // The tool is the system folder's own, never found by a program search.
  wchar_t system_folder[MAX_PATH] = {};
  // The expected program is built from the system directory, so a same-named tool found earlier in
  // a program search would not match.
  GetSystemDirectoryW(system_folder, MAX_PATH);
  EXPECT_EQ(restrictive[0].program, fs::path(system_folder) / L"icacls.exe");
#else
  ASSERT_EQ(restrictive.size(), 1u);
  EXPECT_EQ(restrictive[0].program, fs::path("/usr/bin/setfacl"));
  // The double dash ends option parsing, so a path starting with '-' is not read as an option.
  EXPECT_EQ(restrictive[0].arguments, (std::vector<std::string>{"--remove-all", "--", path}));
  EXPECT_TRUE(deny.empty());
#endif
}

}  // namespace
}  // namespace belvanto
