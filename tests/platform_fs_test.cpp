// The platform's environment and file services, the same cases against both layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"
#include "support/ordinary_user.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace belvanto::platform {
namespace {

namespace fs = std::filesystem;
using NativeText = fs::path::string_type;
using test::TempDir;

// Every environment test uses this single variable name, and VarGuard clears it so that no value
// carries over between cases or between tests.
constexpr const char* kVar = "BELVANTO_PLATFORM_TEST_VALUE";

// Removes the test variable however a case ends.
struct VarGuard {
  // The variable is unset at construction, so a value left by an earlier case or an earlier run
  // cannot make env_get report it as set before the case writes it.
  VarGuard() { env_unset(kVar); }
  ~VarGuard() { env_unset(kVar); }
};

// The member native is written through env_set_native and must come back unchanged. On Windows it
// is a wide string; elsewhere it is bytes. The member utf8 is the decoded text that env_get is
// expected to give.
struct EnvCase {
  const char* name;
  NativeText native;
  std::optional<std::string> utf8;  // absent: not valid Unicode
};

// Each case writes a raw native value, then checks two things. The variable always counts as
// present, and the native text always comes back exactly. The utf8 member is filled only for valid
// Unicode, so a lone surrogate, a stray byte, an encoded surrogate or a cut-off sequence gives an
// absent utf8 but still a set variable. The empty case separates set-but-empty from unset. The
// long case covers a value of 5000 characters.
TEST(PlatformEnv, ValuesAsSystemStringsWithUnicodeDecidedStrictly) {
  const EnvCase cases[] = {
#ifdef _WIN32
      {"ASCII", L"abc", "abc"},
      {"empty", L"", ""},
      {"umlauts and euro", L"Gr\u00fc\u00dfe \u20ac", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"surrogate pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::wstring(1, wchar_t(0xD800)), std::nullopt},
      {"lone low surrogate after text", std::wstring(L"a") + wchar_t(0xDC00), std::nullopt},
      {"long value", std::wstring(5000, L'x'), std::string(5000, 'x')},
#else
      {"ASCII", "abc", "abc"},
      {"empty", "", ""},
      {"umlauts and euro", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid byte", "\xFF", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
      {"truncated sequence after text", "a\xC3", std::nullopt},
      {"long value", std::string(5000, 'x'), std::string(5000, 'x')},
#endif
  };
  for (const auto& c : cases) {
    // The guard sits inside the loop, so each case starts with the variable unset and leaves it
    // removed, even after a failed ASSERT.
    VarGuard guard;
    env_set_native(kVar, c.native);
    const auto value = env_get(kVar);
    ASSERT_TRUE(value.has_value()) << c.name << ": a set variable counts as set whatever its value";
    EXPECT_TRUE(value->native == c.native) << c.name;
    EXPECT_EQ(value->utf8, c.utf8) << c.name;
  }
}

// env_set takes UTF-8 text with a two-byte character. The test checks that it reads back as the
// same UTF-8, and that after env_unset, env_get reports absent again.
TEST(PlatformEnv, SetFromUtf8AndUnset) {
  VarGuard guard;
  EXPECT_EQ(env_get(kVar), std::nullopt);
  env_set(kVar, "B\xC3\xBCro");
  const auto value = env_get(kVar);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->utf8, "B\xC3\xBCro");
  env_unset(kVar);
  EXPECT_EQ(env_get(kVar), std::nullopt);
}

// Each test gets a fresh temporary folder, and paths are built under it with dir / name.
class PlatformFs : public ::testing::Test {
 protected:
  TempDir dir;
};

// For a plain file and a plain folder, following links changes nothing, so both lookups must agree
// on the type and report no link. A missing entry gives kErrorFileNotFound. When the parent is
// also missing, either of two codes is accepted.
TEST_F(PlatformFs, MetadataOfFilesFoldersAndMissingEntries) {
  test::write_file(dir / "datei", "x");
  fs::create_directory(dir / "ordner");
  // The loop runs over function pointers, so the same assertions check both lookup variants.
  for (auto* lookup : {&metadata_follow, &metadata_nofollow}) {
    const auto file = lookup(dir / "datei");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->type, EntryType::file);
    EXPECT_FALSE(file->is_link);
    const auto folder = lookup(dir / "ordner");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->type, EntryType::directory);
    EXPECT_FALSE(folder->is_link);
    EXPECT_EQ(lookup(dir / "fehlt").error().code, kErrorFileNotFound);
    // Windows says "path not found" for a missing parent, Linux only knows "not found".
    const auto deeper = lookup(dir / "fehlt" / "tiefer");
    ASSERT_FALSE(deeper.has_value());
    EXPECT_TRUE(deeper.error().code == kErrorFileNotFound || deeper.error().code == kErrorPathNotFound) << deeper.error().code;
  }
}

// metadata_nofollow sees the link itself: is_link is set and the type is EntryType::other.
// metadata_follow reports the target's type. final_path resolves the link and its target to the
// same path. The file-link half has its own skip, because some environments create folder links
// but not file links.
TEST_F(PlatformFs, LinksSeenByThemselvesAndFollowed) {
  fs::create_directory(dir / "ordner");
  test::write_file(dir / "datei", "x");
  if (!test::make_symlink(dir / "ordner", dir / "ordner-link", true)) {
    GTEST_SKIP() << "symbolic links cannot be created here (Wine creates none from Windows code)";
  }
  const auto folder_itself = metadata_nofollow(dir / "ordner-link");
  ASSERT_TRUE(folder_itself.has_value());
  EXPECT_TRUE(folder_itself->is_link);
  EXPECT_EQ(folder_itself->type, EntryType::other);
  const auto folder_followed = metadata_follow(dir / "ordner-link");
  ASSERT_TRUE(folder_followed.has_value());
  EXPECT_EQ(folder_followed->type, EntryType::directory);
  EXPECT_FALSE(folder_followed->is_link);
  EXPECT_EQ(final_path(dir / "ordner-link"), final_path(dir / "ordner"));

  if (!test::make_symlink(dir / "datei", dir / "datei-link", false)) {
    GTEST_SKIP() << "a link to a file is not seen as a link here (Wine shows only folder links)";
  }
  const auto file_itself = metadata_nofollow(dir / "datei-link");
  ASSERT_TRUE(file_itself.has_value());
  EXPECT_TRUE(file_itself->is_link);
  EXPECT_EQ(metadata_follow(dir / "datei-link")->type, EntryType::file);
  EXPECT_EQ(final_path(dir / "datei-link"), final_path(dir / "datei"));

  // Once the target file is deleted, the link dangles. The nofollow lookup still sees the link,
  // the follow lookup reports not found, and final_path fails.
  fs::remove(dir / "datei");
  EXPECT_TRUE(metadata_nofollow(dir / "datei-link")->is_link);
  EXPECT_EQ(metadata_follow(dir / "datei-link").error().code, kErrorFileNotFound);
  EXPECT_FALSE(final_path(dir / "datei-link").has_value());
}

// On Windows, final_path returns the extended form that starts with \\?\. Elsewhere it must equal
// std::filesystem::canonical. In both cases the result ends with the entry's own name, and a path
// through ".." resolves to the same result.
TEST_F(PlatformFs, FinalPathOfFilesAndFolders) {
  fs::create_directories(dir / "Ordner" / "Unter");
  test::write_file(dir / "Ordner" / "datei.txt", "x");
  for (const auto& p : {dir / "Ordner" / "Unter", dir / "Ordner" / "datei.txt"}) {
    const auto got = final_path(p);
    ASSERT_TRUE(got.has_value());
#ifdef _WIN32
    EXPECT_TRUE(got->starts_with("\\\\?\\")) << *got;
    // Feeding the prefixed result back in checks that this form is accepted as input and that it
    // resolves to itself.
    const auto again = final_path(path_from_utf8(*got));
    EXPECT_EQ(again, got);
#else
    EXPECT_EQ(*got, fs::canonical(p).native());
#endif
    EXPECT_TRUE(got->ends_with(path_to_utf8(p.filename()))) << *got;
  }
  // A path through ".." names the same entry.
  EXPECT_EQ(final_path(dir / "Ordner" / "Unter" / ".." / "datei.txt"), final_path(dir / "Ordner" / "datei.txt"));
  EXPECT_EQ(final_path(dir / "fehlt").error().code, kErrorFileNotFound);
}

TEST_F(PlatformFs, ReadFileWhole) {
  // The file is 200 KiB plus 7 bytes. Each byte is i*31 % 251, so chunks that were repeated or
  // joined out of order would not match. For example, byte 9 is 279 % 251 = 28.
  std::string large(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"with NUL and high bytes", std::string("a\0b\xFF\r\n", 6)},
      {"larger than one read", large},
  };
  for (const auto& [name, content] : cases) {
    test::write_file(dir / "datei", content);
    const auto got = read_file(dir / "datei");
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_TRUE(*got == content) << name;
  }
  EXPECT_EQ(read_file(dir / "fehlt").error().code, kErrorFileNotFound);
  fs::create_directory(dir / "ordner");
  // Reading a folder is reported as access denied, not as not found.
  EXPECT_EQ(read_file(dir / "ordner").error().code, kErrorAccessDenied);
}

TEST_F(PlatformFs, ReplaceExistingFile) {
  // The old content is longer than the replacement, so any old bytes left past the new end would
  // show up in the read below.
  test::write_file(dir / "ziel", "alt, laenger als neu");
  test::write_file(dir / "neu", "neu");
  // replace_existing_file puts the replacement's content in place of the target and removes the
  // replacement's own name.
  ASSERT_TRUE(replace_existing_file(dir / "neu", dir / "ziel").has_value());
  EXPECT_EQ(test::read_file(dir / "ziel"), "neu");
  EXPECT_FALSE(fs::exists(dir / "neu"));

  // The replacement missing: refused, the target stays.
  EXPECT_FALSE(replace_existing_file(dir / "neu", dir / "ziel").has_value());
  EXPECT_EQ(test::read_file(dir / "ziel"), "neu");

  // This check is skipped where running_under_wine reports true, because there, replacing onto an
  // empty folder succeeds.
  if (test::running_under_wine()) {
    GTEST_SKIP() << "Wine's ReplaceFileW replaces an empty folder, which Windows refuses";
  }
  // Onto a folder: refused, nothing moves.
  fs::create_directory(dir / "ordner");
  test::write_file(dir / "neu", "neu");
  const auto onto_folder = replace_existing_file(dir / "neu", dir / "ordner");
  ASSERT_FALSE(onto_folder.has_value());
  // Replacing onto a folder is refused with access denied. The folder stays, and the replacement
  // file keeps its content.
  EXPECT_EQ(onto_folder.error().code, kErrorAccessDenied);
  EXPECT_TRUE(fs::is_directory(dir / "ordner"));
  EXPECT_EQ(test::read_file(dir / "neu"), "neu");
}

// The sequence is as follows. A move creates a missing target. A second move overwrites the
// existing target. A move with no source fails with not found and leaves the target alone. A move
// onto a folder fails with access denied and leaves the source where it was.
TEST_F(PlatformFs, MoveFileReplacing) {
  test::write_file(dir / "neu", "eins");
  ASSERT_TRUE(move_file_replacing(dir / "neu", dir / "ziel").has_value());
  EXPECT_EQ(test::read_file(dir / "ziel"), "eins");
  EXPECT_FALSE(fs::exists(dir / "neu"));

  test::write_file(dir / "neu", "zwei");
  ASSERT_TRUE(move_file_replacing(dir / "neu", dir / "ziel").has_value());
  EXPECT_EQ(test::read_file(dir / "ziel"), "zwei");

  const auto missing = move_file_replacing(dir / "neu", dir / "ziel");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kErrorFileNotFound);
  EXPECT_EQ(test::read_file(dir / "ziel"), "zwei");

  fs::create_directory(dir / "ordner");
  test::write_file(dir / "neu", "drei");
  const auto onto_folder = move_file_replacing(dir / "neu", dir / "ordner");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().code, kErrorAccessDenied);
  EXPECT_EQ(test::read_file(dir / "neu"), "drei");
}

// A move that must not replace: what is there stays, whatever the order of events; with
// replacing allowed the file takes the target's place.
TEST_F(PlatformFs, MoveFileToReplacesOnlyWhenAllowed) {
  // A null target_content means no target exists before the move. The field moved is the expected
  // outcome.
  struct Case {
    const char* target_content;  // nullptr: no target yet
    bool replace;
    bool moved;
  };
  // With no target, both modes move. An existing target is refused with kErrorAlreadyExists only
  // when replace is false, and replaced when it is true.
  const Case cases[] = {{nullptr, false, true}, {nullptr, true, true}, {"vorher", false, false}, {"vorher", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target_content ? "existing " : "missing ") + (c.replace ? "replace" : "keep"));
    // This clears the previous case's target. fs::remove simply returns false when there is
    // nothing to remove.
    fs::remove(dir / "ziel.pdf");
    if (c.target_content) test::write_file(dir / "ziel.pdf", c.target_content);
    test::write_file(dir / "geladen", "neu");
    const auto moved = move_file_to(dir / "geladen", dir / "ziel.pdf", c.replace);
    EXPECT_EQ(moved.has_value(), c.moved);
    // The only case that does not move has an existing target, so target_content is never null
    // when it is used here.
    EXPECT_EQ(test::read_file(dir / "ziel.pdf"), c.moved ? std::string("neu") : std::string(c.target_content));
    EXPECT_EQ(fs::exists(dir / "geladen"), !c.moved);
    if (!c.moved) {
      EXPECT_EQ(moved.error().code, kErrorAlreadyExists);
    }
  }
}

#ifndef _WIN32
// From another file system the file is copied; an existing target is still never replaced.
TEST_F(PlatformFs, MoveFileToFromAnotherVolume) {
  // The test runs only when /dev/shm lies on a different device (st_dev) from the temporary
  // folder, so a move between them cannot be a plain rename.
  struct stat here {}, there {};
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system next to the temporary folder";
  }
  // The process id in the name keeps parallel test runs apart in the shared /dev/shm folder.
  const fs::path source = fs::path("/dev/shm") / ("belvanto-move-" + std::to_string(::getpid()));
  test::write_file(source, "neu");
  test::write_file(dir / "ziel", "vorher");
  // An existing target with replace set to false is refused. The target keeps its content, and no
  // file named "ziel.belvanto-part" is left next to it.
  const auto kept = move_file_to(source, dir / "ziel", false);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().code, kErrorAlreadyExists);
  EXPECT_EQ(test::read_file(dir / "ziel"), "vorher");
  EXPECT_FALSE(fs::exists(dir / "ziel.belvanto-part"));
  // Moving to a new name copies the content and then removes the source, so the end result matches
  // a move within one volume.
  ASSERT_TRUE(move_file_to(source, dir / "neu", false).has_value());
  EXPECT_EQ(test::read_file(dir / "neu"), "neu");
  EXPECT_FALSE(fs::exists(source));
  test::write_file(source, "zwei");
  ASSERT_TRUE(move_file_to(source, dir / "ziel", true).has_value());
  EXPECT_EQ(test::read_file(dir / "ziel"), "zwei");
  EXPECT_FALSE(fs::exists(source));
}
#endif

// A file the user chose is opened once: its size is the open file's, only a regular file is
// taken, and a file that changed after it was opened is not read as if it had not; a link
// counts as the file it leads to.
TEST_F(PlatformFs, AChosenFileIsOpenedOnceAndReadAsItWasThen) {
  // open_file_to_read records the size of the open file. Reading through the same handle twice
  // returns the whole content both times. After the file is rewritten with different size and
  // content, reading through the old handle fails with kErrorFileInvalid instead of returning the
  // new bytes.
  test::write_file(dir / "beleg", std::string(70000, 'b'));
  auto opened = open_file_to_read(dir / "beleg");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size, 70000u);
  EXPECT_EQ(read_opened_file(*opened), std::string(70000, 'b'));
  // Read again from its start, as a second part of the same file is.
  EXPECT_EQ(read_opened_file(*opened), std::string(70000, 'b'));
  test::write_file(dir / "beleg", std::string(70001, 'c'));
  EXPECT_EQ(read_opened_file(*opened).error().code, kErrorFileInvalid);

  fs::create_directory(dir / "ordner");
  EXPECT_EQ(open_file_to_read(dir / "ordner").error().code, kErrorAccessDenied);
  EXPECT_EQ(open_file_to_read(dir / "fehlt").error().code, kErrorFileNotFound);
#ifndef _WIN32
  // A pipe without a writer is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "rohr").c_str(), 0600), 0);
  EXPECT_EQ(open_file_to_read(dir / "rohr").error().code, kErrorAccessDenied);
#endif
}

// Opened through a file link, the size and content are the target's. The size is compared with the
// string's byte count, not its character count.
TEST_F(PlatformFs, ALinkChosenAsAFileIsTheFileItLeadsTo) {
  test::write_file(dir / "ziel", "zwölf Zeichen");
  if (!test::make_symlink(dir / "ziel", dir / "verweis", false)) {
    GTEST_SKIP() << "a link to a file cannot be made here (Wine makes none from Windows code)";
  }
  auto linked = open_file_to_read(dir / "verweis");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->size, std::string("zwölf Zeichen").size());
  EXPECT_EQ(read_opened_file(*linked), "zwölf Zeichen");
}

#ifdef _WIN32
// The Administrators group in the process token, asked independently of shell32.
bool token_in_administrators() {
  // This builds the SID of the built-in Administrators group from two sub-authorities,
  // SECURITY_BUILTIN_DOMAIN_RID and DOMAIN_ALIAS_RID_ADMINS.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    return false;
  }
  BOOL member = FALSE;
  // A null token asks about the calling thread's token. If the call itself fails, that counts as
  // not a member.
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  // The SID from AllocateAndInitializeSid must be freed with FreeSid. That happens here on every
  // path after a successful allocation.
  FreeSid(admins);
  return member != FALSE;
}

TEST(PlatformAdministrator, MatchesTheAdministratorsGroup) {
  EXPECT_EQ(is_administrator(), token_in_administrators());
}
#else
// Drops root before asking, so the check sees an ordinary user.
BELVANTO_TEST_HELPER(administrator_as_ordinary_user) {
  // Exit code 3 marks a failed drop of rights, so the parent, which expects 0, can tell it apart
  // from a "yes" answer, which returns 1.
  if (!test::become_ordinary_user()) return 3;
  return is_administrator() ? 1 : 0;
}

TEST(PlatformAdministrator, RootCountsOrdinaryUserDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root, where it can drop to an ordinary user";
  EXPECT_TRUE(is_administrator());
  // The check as an ordinary user runs in a child process, so the test process itself keeps its
  // root rights.
  auto child = test::Child::helper("administrator_as_ordinary_user");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}
#endif

}  // namespace
}  // namespace belvanto::platform
