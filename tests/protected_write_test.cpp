// Protected writing of the machine-wide state files, with real files under a temporary folder.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fixtures.h"
#include "tenant_creation/protected_write.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace belvanto {
namespace {

// write_protected_file builds its temporary file name from this id, in the form temp_file shows: a
// dot, the target name, the id, then ".tmp".
constexpr const char* kOperation = "0123456789ABCDEF0123456789ABCDEF";

// Members initialise in declaration order, so folder reads temp.path() only after temp exists, and
// target and temp_file are built from folder after that.
struct ProtectedWriteFixture : ::testing::Test {
  test::TempDir temp;
  fs::path folder = temp.path();
  fs::path target = folder / "mandanten.v1.json";
  fs::path temp_file = folder / ".mandanten.v1.json.0123456789ABCDEF0123456789ABCDEF.tmp";

  void SetUp() override {
    // The rights are set on the file's owner, which needs administrator rights.
    if (!platform::is_administrator()) GTEST_SKIP() << "protected writes need administrator rights";
  }
};

// Four contents are written in sequence, including a repeat and an empty one. After each write the
// target holds the content and no temporary file remains. On POSIX the mode is 0644 and the owner
// is uid 0.
TEST_F(ProtectedWriteFixture, WritesThroughTheTemporaryFileAndLeavesNoneBehind) {
  for (const std::string& content : {std::string("{\"revision\":1}"), std::string("{\"revision\":2}"),
                                    std::string("{\"revision\":2}"), std::string()}) {
    ASSERT_TRUE(write_protected_file(folder, "mandanten.v1.json", kOperation, content));
    EXPECT_EQ(test::read_file(target), content);
    EXPECT_FALSE(fs::exists(temp_file));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 keeps only the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
#endif
  }
}

// A left-over temporary file that already holds the exact content is taken over as the target. Its
// modification time, set 48 hours back, survives unchanged, which shows the content was not
// written again. The empty content is included.
TEST_F(ProtectedWriteFixture, TakesOverATemporaryFileOfTheSameContentUnwritten) {
  for (const std::string& content : {std::string("{\"a\":1}"), std::string()}) {
    test::write_file(temp_file, content);
    fs::last_write_time(temp_file, fs::file_time_type::clock::now() - std::chrono::hours(48));
    const auto old_time = fs::last_write_time(temp_file);
    ASSERT_TRUE(write_protected_file(folder, "mandanten.v1.json", kOperation, content));
    EXPECT_EQ(test::read_file(target), content);
    EXPECT_EQ(fs::last_write_time(target), old_time);  // the same file, never rewritten
    EXPECT_FALSE(fs::exists(temp_file));
  }
}

// The function arrange builds the left-over at the temporary file's path. The field text is the
// expected error text. The flag needs_link means the case depends on symbolic links.
struct LeftOver {
  const char* name;
  void (*arrange)(const fs::path& temp_file, const fs::path& folder);
  const char* text;
  bool needs_link;
};

class ProtectedWriteLeftOver : public ProtectedWriteFixture, public ::testing::WithParamInterface<LeftOver> {};

TEST_P(ProtectedWriteLeftOver, IsRefusedAndChangesNothing) {
  // This probes whether a folder link can be made, then removes the probe, so cases that need
  // links skip rather than fail where links cannot be made.
  if (GetParam().needs_link) {
    fs::create_directories(temp / "probe-target");
    if (!test::make_symlink(temp / "probe-target", temp / "probe", true)) GTEST_SKIP() << "no symbolic links here";
    fs::remove(temp / "probe");
    fs::remove(temp / "probe-target");
  }
  test::write_file(target, "old");
  GetParam().arrange(temp_file, folder);
  // The snapshot covers the whole folder, including the old target and the left-over, so that any
  // change made by the refused write would show.
  const std::string before = test::snapshot_tree(folder);
  const auto result = write_protected_file(folder, "mandanten.v1.json", kOperation, "new!");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, GetParam().text);
  EXPECT_EQ(test::snapshot_tree(folder), before);
}

// A left-over that is one byte longer, one byte shorter, differs in one byte, is a folder, or is a
// link to a file with the right content is refused with one error text. A dangling link is refused
// with the text that the temporary file cannot be created.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedWriteLeftOver,
    ::testing::Values(
        LeftOver{"OneByteLonger", [](const fs::path& t, const fs::path&) { test::write_file(t, "new!!"); },
                 "Geschuetzte Tempdatei widerspricht dem Vorgang", false},
        LeftOver{"OneByteShorter", [](const fs::path& t, const fs::path&) { test::write_file(t, "new"); },
                 "Geschuetzte Tempdatei widerspricht dem Vorgang", false},
        LeftOver{"SameLengthOtherByte", [](const fs::path& t, const fs::path&) { test::write_file(t, "new?"); },
                 "Geschuetzte Tempdatei widerspricht dem Vorgang", false},
        LeftOver{"Folder", [](const fs::path& t, const fs::path&) { fs::create_directories(t); },
                 "Geschuetzte Tempdatei widerspricht dem Vorgang", false},
        LeftOver{"LinkToSameContent",
                 [](const fs::path& t, const fs::path& f) {
                   // The link's target holds exactly "new!", the content being written. Even so, a
                   // link in the temporary file's place is refused.
                   test::write_file(f / "elsewhere", "new!");
                   test::make_symlink(f / "elsewhere", t, false);
                 },
                 "Geschuetzte Tempdatei widerspricht dem Vorgang", true},
        LeftOver{"DanglingLink", [](const fs::path& t, const fs::path& f) { test::make_symlink(f / "gone", t, false); },
                 "Geschuetzte Tempdatei kann nicht angelegt werden", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto
